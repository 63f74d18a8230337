#include "publisher/cloudwatch_provider.hpp"

namespace ovra::publisher {

Result<std::shared_ptr<CloudWatchPutter>> newCloudWatchClientWith(aws::LoadOptions options) {
  // The configuration comes from the environment alone, so the token never needs to end.
  auto config = aws::loadDefaultConfig(CancellationToken::background(), std::move(options));
  if (!config) return fail(config.error());
  return std::make_shared<CloudWatchClient>(aws::cloudwatch::Client::fromConfig(*config));
}

Result<std::shared_ptr<CloudWatchPutter>> newCloudWatchClient(
    const Host& host, std::shared_ptr<http::Client> httpClient) {
  return newCloudWatchClientWith(
      {.env = host.env, .httpClient = std::move(httpClient), .clock = host.now});
}

}  // namespace ovra::publisher
