// The default CloudWatch client provider: configuration errors come back unchanged, and the
// client it makes publishes through the AWS client.

#include "publisher/cloudwatch_provider.hpp"

#include <gtest/gtest.h>

#include <map>

#include "http/beast_client.hpp"
#include "support/loopback_server.hpp"

namespace ovra::publisher {
namespace {

// Builds an aws::Environment from a fixed map, which the lambda owns by move. A name missing from
// the map yields nullopt, so envOf({}) acts as an environment with no variables set.
aws::Environment envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// With an empty environment, no region can be found. The factory's error is compared by exact
// message, so any wrapping or rewording of it would fail this test.
TEST(NewCloudWatchClient, ReturnsConfigurationErrorsUnchanged) {
  auto client =
      newCloudWatchClientWith({.env = envOf({}), .httpClient = {}, .clock = {}, .retry = {}});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "an AWS region is required, but was not found: set AWS_REGION or AWS_DEFAULT_REGION");
}

TEST(NewCloudWatchClient, PublishesThroughTheAwsClient) {
  test::LoopbackServer server;
  // The queued response's x-amzn-RequestId header is what should come back as out->RequestId.
  server.enqueue(
      {test::httpResponse(200, "OK", "<PutMetricDataResponse/>", {{"x-amzn-RequestId", "put-1"}})});
  // AWS_ENDPOINT_URL_CLOUDWATCH points the client at the loopback server, so the real request is
  // captured; the region and credentials come only from this map.
  auto client =
      newCloudWatchClientWith({.env = envOf({{"AWS_REGION", "eu-north-1"},
                                             {"AWS_ACCESS_KEY_ID", "AKID"},
                                             {"AWS_SECRET_ACCESS_KEY", "SECRET"},
                                             {"AWS_ENDPOINT_URL_CLOUDWATCH", server.url("")}}),
                               .httpClient = std::make_shared<http::BeastClient>(),
                               .clock = {},
                               .retry = {}});
  ASSERT_TRUE(client) << client.error().message();
  const PutMetricDataInput input{.Namespace = "Halvorix/AwsCustomMetric/lambda",
                                 .MetricData = {{.MetricName = "lambda.duration(ms)",
                                                 .Dimensions = {{"AWS_FunctionName", "f"}},
                                                 .Timestamp = std::chrono::system_clock::now(),
                                                 .Unit = "Milliseconds",
                                                 .Value = 1.5}}};
  auto out = (*client)->PutMetricData(CancellationToken::background(), input);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->RequestId, "put-1");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body is a form-encoded Query API request: "/" becomes %2F and "(" and ")" become %28 and
  // %29. Only the prefix is checked, so the order of the leading fields matters.
  EXPECT_TRUE(requests[0].body.starts_with(
      "Action=PutMetricData&Version=2010-08-01&Namespace=Halvorix%2FAwsCustomMetric%2Flambda"
      "&MetricData.member.1.MetricName=lambda.duration%28ms%29"))
      << requests[0].body;
  // The SigV4 credential scope names the region and the service "monitoring", which shows that the
  // request was signed with the region from AWS_REGION.
  EXPECT_NE(requests[0].header("Authorization")->find("/eu-north-1/monitoring/aws4_request"),
            std::string::npos);
}

}  // namespace
}  // namespace ovra::publisher
