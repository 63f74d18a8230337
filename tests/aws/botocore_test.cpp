// Cross-checks the signer against botocore's SigV4Auth on the requests the clients really send.
// Needs /usr/bin/python3 with botocore (Debian's python3-botocore); skipped without it.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "aws/cloudwatch.hpp"
#include "aws/fake_http.hpp"
#include "aws/lambda.hpp"
#include "aws/sts.hpp"

namespace ovra::aws {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

struct Signed {
  http::Request request;
  ServiceInfo service;
  std::string region;
  Credentials credentials;
};

ClientOptions optionsFor(const ServiceInfo& service, std::string region, std::string endpoint,
                         Credentials credentials, std::shared_ptr<http::Client> client) {
  Config config;
  config.region = std::move(region);
  config.env = [endpoint, &service](std::string_view name) -> std::optional<std::string> {
    if (!endpoint.empty() && name == "AWS_ENDPOINT_URL_" + std::string(service.envSuffix)) {
      return endpoint;
    }
    return std::nullopt;
  };
  config.credentials = std::make_shared<StaticCredentialsProvider>(std::move(credentials));
  config.httpClient = std::move(client);
  // 2024-02-29T23:59:58Z: a leap day, just before midnight.
  config.clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1709251198));
  };
  return clientOptionsFromConfig(config, service);
}

void realRequests(std::vector<Signed>& out) {
  const Credentials lambdaKeys{.accessKeyId = "ASIAEXAMPLEKEYID",
                               .secretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                               .sessionToken = "IQoJb3JpZ2luX2VjEXAMPLE//////////+token/=",
                               .expires = std::nullopt};
  const Credentials longTermKeys{.accessKeyId = "AKIDEXAMPLE",
                                 .secretAccessKey = "secret+/=key",
                                 .sessionToken = "",
                                 .expires = std::nullopt};
  auto record = [&](const ServiceInfo& service, std::string region, const Credentials& creds,
                    const std::shared_ptr<test::FakeHttpClient>& client) {
    for (const auto& r : client->requests())
      out.push_back({r, service, region, creds});
  };

  {
    auto client =
        std::make_shared<test::FakeHttpClient>([](const http::Request&, const CancellationToken&) {
          return test::makeResponse(200, "<PutMetricDataResponse/>");
        });
    const cloudwatch::Client cw(
        optionsFor(cloudwatch::kService, "us-east-1", "", lambdaKeys, client));
    cloudwatch::PutMetricDataInput input{.Namespace = "Halvorix/AwsCustomMetric/lambda",
                                         .MetricData = {}};
    const std::vector<cloudwatch::Dimension> dims = {{"AWS_FunctionName", "my fn+ünï/code"},
                                                     {"AWS_Region", "us-east-1"},
                                                     {"AWS_Account", "123456789012"}};
    for (int i = 0; i < 12; ++i) {
      input.MetricData.push_back({.MetricName = "lambda.cpu_total_utilization(%)",
                                  .Dimensions = dims,
                                  .Timestamp = std::chrono::system_clock::time_point(
                                      std::chrono::milliseconds(1709251198123 + i)),
                                  .Unit = "Percent",
                                  .Value = 12.5 * i + 0.1});
    }
    ASSERT_TRUE(cw.PutMetricData(CancellationToken::background(), input)) << "PutMetricData";
    record(cloudwatch::kService, "us-east-1", lambdaKeys, client);
  }
  {
    auto client =
        std::make_shared<test::FakeHttpClient>([](const http::Request&, const CancellationToken&) {
          return test::makeResponse(
              200,
              "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>1</Account>"
              "</GetCallerIdentityResult></GetCallerIdentityResponse>");
        });
    const sts::Client stsClient(optionsFor(sts::kService, "eu-west-1", "", longTermKeys, client));
    ASSERT_TRUE(stsClient.GetCallerIdentity(CancellationToken::background()));
    const sts::Client cnClient(optionsFor(sts::kService, "cn-north-1", "", lambdaKeys, client));
    ASSERT_TRUE(cnClient.GetCallerIdentity(CancellationToken::background()));
    record(sts::kService, "eu-west-1", longTermKeys, client);
    out.back().region = "cn-north-1";
    out.back().credentials = lambdaKeys;
  }
  for (const std::string endpoint : {"", "http://127.0.0.1:4566", "http://localhost:8080/base/"}) {
    auto client =
        std::make_shared<test::FakeHttpClient>([](const http::Request&, const CancellationToken&) {
          return test::makeResponse(200, R"({"MemorySize":128})");
        });
    const lambda::Client fn(
        optionsFor(lambda::kService, "us-west-2", endpoint, lambdaKeys, client));
    const auto token = CancellationToken::background();
    for (const std::string name :
         {"my-function", "arn:aws:lambda:us-west-2:123456789012:function:my-function:prod",
          "odd name+%/?#", ".."}) {
      ASSERT_TRUE(fn.GetFunctionConfiguration(token, {.FunctionName = name}));
      ASSERT_TRUE(fn.GetFunctionConcurrency(token, {.FunctionName = name}));
    }
    ASSERT_TRUE(fn.GetAccountSettings(token));
    record(lambda::kService, "us-west-2", lambdaKeys, client);
  }
}

TEST(Botocore, SignsTheRealRequestsAlike) {
  if (!std::filesystem::exists(kPython) ||
      std::system("/usr/bin/python3 -c 'import botocore.auth' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "botocore is not available for /usr/bin/python3";
  }
  std::vector<Signed> requests;
  ASSERT_NO_FATAL_FAILURE(realRequests(requests));
  ASSERT_GE(requests.size(), 20u);

  boost::json::array cases;
  for (const auto& s : requests) {
    boost::json::array headers;
    for (const auto& h : s.request.headers)
      headers.push_back(boost::json::array{h.name, h.value});
    cases.push_back(boost::json::object{
        {"method", s.request.method},
        {"url", s.request.url},
        {"headers", headers},
        {"body", s.request.body},
        {"service", s.service.signingName},
        {"region", s.region},
        {"time", "20240229T235958Z"},
        {"access_key", s.credentials.accessKeyId},
        {"secret_key", s.credentials.secretAccessKey},
        {"token", s.credentials.sessionToken},
    });
  }
  const auto dir = std::filesystem::path(OVRA_BINARY_DIR) / "tests" / "aws";
  std::filesystem::create_directories(dir);
  const auto input = dir / "botocore_cases.json";
  std::ofstream(input) << boost::json::serialize(cases);

  const std::string command = std::string(kPython) + " " + OVRA_SOURCE_DIR +
                              "/tests/aws/botocore_sign.py " + input.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr)
    output += buf;
  const int status = pclose(pipe);
  ASSERT_EQ(status, 0) << output;

  std::istringstream lines(output);
  std::string line;
  std::size_t index = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(index, requests.size()) << output;
    EXPECT_EQ(line, "ok") << requests[index].request.method << " " << requests[index].request.url
                          << "\n"
                          << line;
    ++index;
  }
  EXPECT_EQ(index, requests.size()) << output;
}

}  // namespace
}  // namespace ovra::aws
