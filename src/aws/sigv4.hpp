#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials.hpp"
#include "aws/encoding.hpp"
#include "common/error.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace ovra::aws {

// The signing key of one credential scope (day, region, service) and secret key. It depends on
// nothing else, so it is derived once and reused until the day, the secret or the scope changes,
// as the AWS SDKs do; that saves four of the five HMACs of every signature. Safe for concurrent
// use.
class SigningKeyCache {
 public:
  Sha256Digest get(std::string_view secretAccessKey, std::string_view day, std::string_view region,
                   std::string_view service);

 private:
  std::mutex mu_;
  std::string secret_;
  std::string scope_;
  Sha256Digest key_{};
  bool valid_ = false;
};

// Derives the signing key: HMAC chain over "AWS4" + secret, day, region, service, "aws4_request".
Sha256Digest deriveSigningKey(std::string_view secretAccessKey, std::string_view day,
                              std::string_view region, std::string_view service);

// AWS Signature Version 4 in the Authorization header, as every AWS service but S3 expects it:
// the path is normalised (dot segments and empty segments removed) and its already
// percent-encoded form is encoded once more.
// https://docs.aws.amazon.com/IAM/latest/UserGuide/create-signed-request.html
struct SigningParams {
  std::string_view region{};
  std::string_view service{};  // the signing name, such as "monitoring"
  WallTime time{};
  const Credentials* credentials = nullptr;
  // Adds X-Amz-Content-Sha256 with the payload hash and signs it (needed by a few services only).
  bool addPayloadHashHeader = false;
  // Where the signing key is kept between requests; null derives it anew.
  SigningKeyCache* keyCache = nullptr;
};

// A request given by its parts, as it will go on the wire.
struct SigningInput {
  std::string method{};
  std::string path{};   // percent-encoded, as in the request line
  std::string query{};  // without '?'
  std::vector<http::Header> headers{};
  std::string_view body{};
  // The Host value to sign; empty to take it from a Host header in headers.
  std::string host{};
};

// The intermediate texts of a signature, for diagnostics and tests.
struct SigningResult {
  std::string canonicalRequest{};
  std::string stringToSign{};
  std::string signature{};
  std::string authorization{};  // the Authorization header value
};

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token), X-Amz-Content-Sha256 (when
// asked) and Authorization to input.headers, replacing earlier ones.
SigningResult sign(SigningInput& input, const SigningParams& params);

// Signs an HTTP request built for ovra::http::Client. It sets the Host header itself (the URL's
// host and port, without a default port) so that the value signed is the value sent.
Status signRequest(http::Request& request, const SigningParams& params);

// The Host header value for a URL: host and port as written, a default port left out.
std::string hostHeader(const http::Url& url);

// The canonical URI of a non-S3 request: normalised and encoded once more.
std::string canonicalPath(std::string_view path);
// The canonical query string: parameters decoded, encoded again and sorted.
std::string canonicalQuery(std::string_view query);

}  // namespace ovra::aws
