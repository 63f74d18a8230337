// AWS's own SigV4 test suite (Apache-2.0), run case by case: every case that applies to a
// header-signing client of a service other than S3.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "aws/sigv4.hpp"

namespace ovra::aws {
namespace {

namespace fs = std::filesystem;

// An empty path means the suite is absent: applicableCases then yields nothing and IsPresent
// fails.
fs::path suiteDir() {
  const fs::path dir = fs::path(OVRA_TESTDATA_DIR) / "sigv4";
  return fs::is_directory(dir) ? dir : fs::path();
}

// Binary mode keeps the stored bytes as they are, since the expected texts are compared byte for
// byte.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits request.txt: "METHOD TARGET HTTP/1.1", header lines (a line that starts with white
// space continues the previous value), a blank line and the body.
SigningInput parseRequest(const std::string& text) {
  SigningInput input;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  // Splitting at the first and the last space keeps a target that contains spaces whole.
  const auto firstSpace = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  input.method = line.substr(0, firstSpace);
  const std::string target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  // The query is everything after the first '?', unparsed; with no '?', substr(0, npos) takes the
  // whole target and the query is left unset.
  const auto question = target.find('?');
  input.path = target.substr(0, question);
  if (question != std::string::npos) input.query = target.substr(question + 1);
  // Stops at the first empty line; the body is read by the test itself.
  while (std::getline(in, line) && !line.empty()) {
    if (line.front() == ' ' || line.front() == '\t') {
      input.headers.back().value += "\n" + line;
      continue;
    }
    const auto colon = line.find(':');
    // The value keeps everything after the first colon untrimmed, so leading spaces reach sign()
    // as written.
    input.headers.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  return input;
}

struct SuiteCase {
  std::string name;
};

std::vector<std::string> applicableCases() {
  std::vector<std::string> names;
  const auto dir = suiteDir();
  if (dir.empty()) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_directory()) continue;
    // Every case directory must hold a context.json whose top level is an object.
    const auto context = boost::json::parse(readFile(entry.path() / "context.json")).as_object();
    // Unnormalised paths are S3's rule; an unsigned session token is IoT's. Neither applies.
    if (!context.at("normalize").as_bool()) continue;
    if (const auto* omit = context.if_contains("omit_session_token");
        omit != nullptr && omit->as_bool()) {
      continue;
    }
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the generated test names and their order stable.
  std::ranges::sort(names);
  return names;
}

class Sigv4Suite : public testing::TestWithParam<std::string> {};

TEST_P(Sigv4Suite, MatchesExpectedSignature) {
  const fs::path dir = suiteDir() / GetParam();
  const auto context = boost::json::parse(readFile(dir / "context.json")).as_object();
  const auto& creds = context.at("credentials").as_object();
  Credentials credentials{
      .accessKeyId = std::string(creds.at("access_key_id").as_string()),
      .secretAccessKey = std::string(creds.at("secret_access_key").as_string()),
      .sessionToken = creds.contains("token") ? std::string(creds.at("token").as_string()) : "",
      .expires = std::nullopt};
  const std::string region(context.at("region").as_string());
  const std::string service(context.at("service").as_string());
  const auto time = parseIso8601(std::string(context.at("timestamp").as_string()));
  ASSERT_TRUE(time);

  const std::string requestText = readFile(dir / "request.txt");
  SigningInput input = parseRequest(requestText);
  // The body starts after the first blank line; a request without one has an empty body.
  const auto bodyStart = requestText.find("\n\n");
  const std::string body = bodyStart == std::string::npos ? "" : requestText.substr(bodyStart + 2);
  input.body = body;

  // Copied before signing, so the cached run starts from the very same input.
  SigningInput again = input;
  const SigningResult result =
      sign(input, {.region = region,
                   .service = service,
                   .time = *time,
                   .credentials = &credentials,
                   .addPayloadHashHeader = context.at("sign_body").as_bool()});
  // The same with the signing key kept between requests (one cache for every case of the suite).
  static SigningKeyCache keys;
  const SigningResult cached =
      sign(again, {.region = region,
                   .service = service,
                   .time = *time,
                   .credentials = &credentials,
                   .addPayloadHashHeader = context.at("sign_body").as_bool(),
                   .keyCache = &keys});
  EXPECT_EQ(cached.authorization, result.authorization);
  EXPECT_EQ(result.canonicalRequest, readFile(dir / "header-canonical-request.txt"));
  EXPECT_EQ(result.stringToSign, readFile(dir / "header-string-to-sign.txt"));
  EXPECT_EQ(result.signature, readFile(dir / "header-signature.txt"));

  const std::string signedRequest = readFile(dir / "header-signed-request.txt");
  // Only the Authorization line of the expected signed request is compared; if it is the last
  // line, npos makes substr take the rest.
  const auto authLine = signedRequest.find("Authorization:");
  ASSERT_NE(authLine, std::string::npos);
  const auto authEnd = signedRequest.find('\n', authLine);
  EXPECT_EQ("Authorization:" + result.authorization,
            signedRequest.substr(authLine, authEnd - authLine));
}

// Hyphens are replaced because test names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AwsSuite, Sigv4Suite, testing::ValuesIn(applicableCases()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });
// Lets the run pass with zero cases when the data is absent, leaving that failure to IsPresent.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Sigv4Suite);

TEST(SigningKeyCacheTest, DerivesAgainWhenTheScopeOrTheSecretChanges) {
  SigningKeyCache cache;
  struct Scope {
    std::string secret, day, region, service;
  };
  const Scope scopes[] = {
      {"secret-a", "20240501", "eu-west-1", "monitoring"},
      {"secret-a", "20240501", "eu-west-1", "monitoring"},
      {"secret-b", "20240501", "eu-west-1", "monitoring"},  // rotated credentials
      {"secret-b", "20240502", "eu-west-1", "monitoring"},  // the next day
      {"secret-b", "20240502", "us-east-1", "monitoring"},
      {"secret-b", "20240502", "us-east-1", "sts"},
      {"secret-b", "20240502", "us-east-1", "st"},  // "s" moved from the service...
      {"secret-b", "20240502", "us-east-1s", "t"},  // ...to the region: another scope
  };
  // Each scope is asked in order, so a stale hit from the previous entry would show up as a
  // mismatch with a fresh derivation.
  for (const auto& s : scopes) {
    EXPECT_EQ(cache.get(s.secret, s.day, s.region, s.service),
              deriveSigningKey(s.secret, s.day, s.region, s.service))
        << s.secret << " " << s.day << " " << s.region << " " << s.service;
  }
}

TEST(Sigv4SuiteData, IsPresent) {
  // Without the suite every case above would silently vanish.
  ASSERT_FALSE(suiteDir().empty()) << "testdata/sigv4 not found";
  // A floor on the count catches the filter or the data dropping most of the cases.
  EXPECT_GE(applicableCases().size(), 30u);
}

}  // namespace
}  // namespace ovra::aws
