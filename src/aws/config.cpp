#include "aws/config.hpp"

#include "aws/endpoints.hpp"
#include "http/beast_client.hpp"

namespace ovra::aws {

namespace {

std::optional<std::string> nonEmpty(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Environment processEnvironment() { return Host::process().env; }

std::shared_ptr<http::Client> defaultHttpClient(const Environment& env) {
  // Every request to an AWS endpoint goes on its one kept-alive connection: concurrent ones (the
  // start-up's Lambda reads, a publication beside a background lookup) take turns rather than
  // each paying a TLS handshake.
  return std::make_shared<http::BeastClient>(
      http::BeastClientOptions{.caFile = http::defaultCaFile(env), .oneConnectionPerServer = true});
}

Result<Config> loadDefaultConfig(const CancellationToken& /*token*/, LoadOptions options) {
  // Everything here comes from the environment; nothing waits, so the token is not consulted.
  Config config;
  config.env = options.env ? std::move(options.env) : processEnvironment();
  config.clock = options.clock ? std::move(options.clock)
                               : WallClock([] { return std::chrono::system_clock::now(); });
  config.retry = std::move(options.retry);
  config.attemptTimeout = options.attemptTimeout;
  const Environment& env = config.env;

  if (auto region = nonEmpty(env, "AWS_REGION")) {
    config.region = std::move(*region);
  } else if (auto fallback = nonEmpty(env, "AWS_DEFAULT_REGION")) {
    config.region = std::move(*fallback);
  } else {
    return fail(
        "an AWS region is required, but was not found: set AWS_REGION or AWS_DEFAULT_REGION");
  }
  if (!isValidRegion(config.region)) {
    return fail("invalid AWS region \"" + config.region + "\"");
  }

  config.httpClient =
      options.httpClient ? std::move(options.httpClient) : defaultHttpClient(config.env);

  auto accessKey = nonEmpty(env, "AWS_ACCESS_KEY_ID");
  auto secretKey = nonEmpty(env, "AWS_SECRET_ACCESS_KEY");
  if (accessKey && secretKey) {
    config.credentials = std::make_shared<StaticCredentialsProvider>(
        Credentials{.accessKeyId = std::move(*accessKey),
                    .secretAccessKey = std::move(*secretKey),
                    .sessionToken = env("AWS_SESSION_TOKEN").value_or(""),
                    .expires = std::nullopt});
  } else if (auto uri = nonEmpty(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    auto provider = ContainerCredentialsProvider::create(
        {.fullUri = std::move(*uri),
         .authorizationToken = env("AWS_CONTAINER_AUTHORIZATION_TOKEN").value_or(""),
         .authorizationTokenFile = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE").value_or(""),
         .httpClient = config.httpClient,
         .clock = config.clock});
    if (!provider) return fail(provider.error());
    config.credentials = std::move(*provider);
  }
  return config;
}

}  // namespace ovra::aws
