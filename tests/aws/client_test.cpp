// The service clients over the real HTTP client against a loopback server: what goes on the
// wire, keep-alive, HTTPS, retries and cancellation.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "aws/cloudwatch.hpp"
#include "aws/lambda.hpp"
#include "aws/sigv4.hpp"
#include "aws/sts.hpp"
#include "http/beast_client.hpp"
#include "support/loopback_server.hpp"

namespace ovra::aws {
namespace {

using namespace std::chrono_literals;
using test::httpResponse;
using test::LoopbackServer;
using test::Reply;

const Credentials kCredentials{.accessKeyId = "ASIAEXAMPLE",
                               .secretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                               .sessionToken = "session/token+=",
                               .expires = {}};

Config configFor(const std::string& endpoint, std::shared_ptr<http::Client> client = nullptr) {
  Config config;
  config.region = "us-east-1";
  config.env = [endpoint](std::string_view name) -> std::optional<std::string> {
    if (name == "AWS_ENDPOINT_URL") return endpoint;
    return std::nullopt;
  };
  config.credentials = std::make_shared<StaticCredentialsProvider>(kCredentials);
  config.httpClient = client ? std::move(client) : std::make_shared<http::BeastClient>();
  config.clock = [] { return std::chrono::system_clock::now(); };
  config.retry.random = [] { return 0.0; };
  return config;
}

const std::string kIdentityAnswer = httpResponse(
    200, "OK",
    "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>"
    "</GetCallerIdentityResult><ResponseMetadata><RequestId>id-1</RequestId>"
    "</ResponseMetadata></GetCallerIdentityResponse>");

// Signs the request again from the bytes the server received: the signature must cover exactly
// what went on the wire (Host included).
void expectSignedAsReceived(const test::ReceivedRequest& received, const std::string& service,
                            const std::string& signedHeaders) {
  SigningInput input;
  input.method = received.method;
  const auto question = received.target.find('?');
  input.path = received.target.substr(0, question);
  if (question != std::string::npos) input.query = received.target.substr(question + 1);
  input.body = received.body;
  std::string date;
  for (const auto& [name, value] : received.headers) {
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "x-amz-date") date = value;
    // What the HTTP client adds after signing is not signed.
    if (lower == "content-length" || lower == "user-agent" || lower == "authorization" ||
        lower == "x-amz-date" || lower == "x-amz-security-token") {
      continue;
    }
    input.headers.push_back({name, value});
  }
  std::tm tm{};
  ASSERT_NE(strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm), nullptr) << date;
  const auto time = std::chrono::system_clock::from_time_t(timegm(&tm));
  const auto result = sign(input, {.region = "us-east-1",
                                   .service = service,
                                   .time = time,
                                   .credentials = &kCredentials,
                                   .addPayloadHashHeader = false});
  EXPECT_EQ(received.header("Authorization"), result.authorization);
  EXPECT_NE(result.authorization.find("SignedHeaders=" + signedHeaders + ","), std::string::npos)
      << result.authorization;
  EXPECT_EQ(received.header("X-Amz-Security-Token"), kCredentials.sessionToken);
}

TEST(Clients, SendWhatTheyHaveSigned) {
  LoopbackServer server;
  server.enqueue({httpResponse(200, "OK", "<PutMetricDataResponse/>")});
  server.enqueue({kIdentityAnswer});
  server.enqueue({httpResponse(200, "OK", R"({"MemorySize":512})")});
  const auto config = configFor(server.url("/"));
  const auto token = CancellationToken::background();

  ASSERT_TRUE(cloudwatch::Client::fromConfig(config).PutMetricData(
      token, {.Namespace = "ns",
              .MetricData = {{.MetricName = "m",
                              .Dimensions = {{"AWS_Region", "us-east-1"}},
                              .Timestamp = std::chrono::system_clock::now(),
                              .Unit = "Count",
                              .Value = 1.0}}}));
  auto identity = sts::Client::fromConfig(config).GetCallerIdentity(token);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->Account, "123456789012");
  auto memory = lambda::Client::fromConfig(config).GetFunctionConfiguration(
      token, {.FunctionName = "arn:aws:lambda:us-east-1:1:function:f"});
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_EQ(memory->MemorySize, 512);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].header("Host"), server.hostPort());
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(requests[0].body.starts_with("Action=PutMetricData&Version=2010-08-01&Namespace=ns"));
  expectSignedAsReceived(requests[0], "monitoring",
                         "content-type;host;x-amz-date;x-amz-security-token");
  EXPECT_EQ(requests[1].body, "Action=GetCallerIdentity&Version=2011-06-15");
  expectSignedAsReceived(requests[1], "sts", "content-type;host;x-amz-date;x-amz-security-token");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(
      requests[2].target,
      "/2015-03-31/functions/arn%3Aaws%3Alambda%3Aus-east-1%3A1%3Afunction%3Af/configuration");
  expectSignedAsReceived(requests[2], "lambda", "host;x-amz-date;x-amz-security-token");

  // One connection served all three, and a connection the server dropped meanwhile (as after
  // the platform froze the environment) is replaced without the caller noticing.
  EXPECT_EQ(server.connections(), 1);
  server.closeConnections();
  server.enqueue({kIdentityAnswer});
  EXPECT_TRUE(sts::Client::fromConfig(config).GetCallerIdentity(token));
}

TEST(Clients, ErrorAnswersAndRetriesOverTheWire) {
  LoopbackServer server;
  server.enqueue({httpResponse(503, "Service Unavailable",
                               "<ErrorResponse><Error><Code>ServiceUnavailable</Code><Message>"
                               "busy</Message></Error><RequestId>r1</RequestId></ErrorResponse>")});
  server.enqueue(
      {httpResponse(200, "OK", "<PutMetricDataResponse/>", {{"x-amzn-RequestId", "ok-2"}})});
  server.enqueue(
      {httpResponse(404, "Not Found", R"({"Type":"User","message":"Function not found: f"})",
                    {{"x-amzn-RequestId", "rid-404"},
                     {"X-Amzn-ErrorType", "ResourceNotFoundException:http://x/"}})});
  const auto config = configFor(server.url(""));
  const auto token = CancellationToken::background();

  auto put = cloudwatch::Client::fromConfig(config).PutMetricData(
      token, {.Namespace = "n", .MetricData = {}});
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->RequestId, "ok-2");

  auto missing =
      lambda::Client::fromConfig(config).GetFunctionConcurrency(token, {.FunctionName = "f"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "operation error Lambda: GetFunctionConcurrency, https response error StatusCode: 404, "
            "RequestID: rid-404, api error ResourceNotFoundException: Function not found: f");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(Clients, ConnectionFailuresAreRetriedAndReported) {
  std::uint16_t port = 0;
  {
    LoopbackServer gone;
    port = gone.port();
  }
  const auto config = configFor("http://127.0.0.1:" + std::to_string(port));
  auto out = sts::Client::fromConfig(config).GetCallerIdentity(CancellationToken::background());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(Errc::kTransport));
  EXPECT_TRUE(out.error().message().starts_with(
      "operation error STS: GetCallerIdentity, exceeded maximum number of attempts, 3, https "
      "response error StatusCode: 0, RequestID: , request send failed, Post "
      "\"http://127.0.0.1:" +
      std::to_string(port) + "/\": dial tcp"))
      << out.error().message();
}

TEST(Clients, AnAttemptThatGoesSilentIsCutOffAndRetried) {
  LoopbackServer server;
  // The first answer never comes (a peer gone while the environment was frozen).
  server.enqueue({.raw = kIdentityAnswer, .hold = true});
  server.enqueue({kIdentityAnswer});
  auto config = configFor(server.url(""));
  config.attemptTimeout = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto out = sts::Client::fromConfig(config).GetCallerIdentity(CancellationToken::background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(server.requests().size(), 2u);
  server.releaseHeld();
}

TEST(Clients, HttpsVerifiesTheServer) {
  LoopbackServer server({.tls = true});
  server.setHandler([](const test::ReceivedRequest&) { return Reply{kIdentityAnswer}; });
  const std::string endpoint = "https://localhost:" + std::to_string(server.port());

  auto trusted = sts::Client::fromConfig(configFor(
      endpoint,
      std::make_shared<http::BeastClient>(http::BeastClientOptions{.caFile = server.caFile()})));
  auto ok = trusted.GetCallerIdentity(CancellationToken::background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Account, "123456789012");

  // A certificate that does not verify fails at once; another attempt would not help.
  LoopbackServer stranger({.tls = true});
  const auto before = server.connections();
  auto untrusted = sts::Client::fromConfig(configFor(
      endpoint,
      std::make_shared<http::BeastClient>(http::BeastClientOptions{.caFile = stranger.caFile()})));
  auto bad = untrusted.GetCallerIdentity(CancellationToken::background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("exceeded maximum number of attempts"), std::string::npos)
      << bad.error().message();
  EXPECT_NE(bad.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << bad.error().message();
  EXPECT_EQ(server.connections() - before, 1);
}

TEST(Clients, CancellationAbandonsARequestInFlight) {
  LoopbackServer server;
  server.setHandler([](const test::ReceivedRequest&) {
    return Reply{.raw = httpResponse(200, "OK", "{}"), .hold = true, .close = false};
  });
  const auto token = CancellationToken::create();
  std::thread canceller([&] {
    server.waitForRequests(1);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = lambda::Client::fromConfig(configFor(server.url(""))).GetAccountSettings(token);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(Errc::kCancelled));
  EXPECT_EQ(out.error().message(),
            "operation error Lambda: GetAccountSettings, https response error StatusCode: 0, "
            "RequestID: , canceled, context canceled");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace ovra::aws
