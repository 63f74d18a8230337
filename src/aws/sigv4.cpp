#include "aws/sigv4.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/strings.hpp"
#include "http/url.hpp"

namespace ovra::aws {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Headers that proxies and clients may change on the way and that the SDKs therefore never sign.
bool isUnsignedHeader(std::string_view lowerName) {
  return lowerName == "authorization" || lowerName == "user-agent" ||
         lowerName == "x-amzn-trace-id" || lowerName == "expect" ||
         lowerName == "transfer-encoding";
}

// Trims the value and turns every run of white space (folded lines included) into one blank.
void appendTrimmed(std::string& out, std::string_view value) {
  // Most values (a security token of a kilobyte among them) have no white space at all.
  if (value.find_first_of(" \t\r\n\v\f") == std::string_view::npos) {
    out.append(value);
    return;
  }
  bool pendingSpace = false;
  bool any = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      pendingSpace = any;
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    any = true;
    out.push_back(c);
  }
}

void removeHeader(std::vector<http::Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const http::Header& h) { return equalsIgnoreCase(h.name, name); });
}

std::string_view view(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

std::string canonicalPath(std::string_view path) {
  // Dot segments and empty segments are removed, as the services do before they verify.
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    appendPercentEncoded(out, segments[i]);
  }
  if (!segments.empty() && path.ends_with('/')) out.push_back('/');
  return out;
}

std::string canonicalQuery(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const auto key = pair.substr(0, eq);
      const auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      params.emplace_back(percentEncode(percentDecode(key)), percentEncode(percentDecode(value)));
    }
    start = end + 1;
  }
  std::ranges::sort(params);
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out.append(key).append("=").append(value);
  }
  return out;
}

Sha256Digest deriveSigningKey(std::string_view secretAccessKey, std::string_view day,
                              std::string_view region, std::string_view service) {
  std::string secret = "AWS4";
  secret.append(secretAccessKey);
  const auto kDate = hmacSha256(secret, day);
  const auto kRegion = hmacSha256(view(kDate), region);
  const auto kService = hmacSha256(view(kRegion), service);
  return hmacSha256(view(kService), "aws4_request");
}

Sha256Digest SigningKeyCache::get(std::string_view secretAccessKey, std::string_view day,
                                  std::string_view region, std::string_view service) {
  std::string scope;
  scope.append(day).append("/").append(region).append("/").append(service);
  std::lock_guard lock(mu_);
  if (!valid_ || scope != scope_ || secretAccessKey != secret_) {
    key_ = deriveSigningKey(secretAccessKey, day, region, service);
    secret_.assign(secretAccessKey);
    scope_ = std::move(scope);
    valid_ = true;
  }
  return key_;
}

SigningResult sign(SigningInput& input, const SigningParams& params) {
  const Credentials& credentials = *params.credentials;
  const std::string date = amzDate(params.time);
  const std::string_view day = std::string_view(date).substr(0, 8);
  const std::string payloadHash = sha256Hex(input.body);

  for (const auto* name :
       {"Authorization", "X-Amz-Date", "X-Amz-Security-Token", "X-Amz-Content-Sha256"}) {
    removeHeader(input.headers, name);
  }
  input.headers.push_back({"X-Amz-Date", date});
  if (!credentials.sessionToken.empty()) {
    input.headers.push_back({"X-Amz-Security-Token", credentials.sessionToken});
  }
  if (params.addPayloadHashHeader) input.headers.push_back({"X-Amz-Content-Sha256", payloadHash});

  // Lower-cased names in order of first appearance; repeated headers join with commas.
  std::vector<std::pair<std::string, std::string>> canonical;
  bool haveHost = false;
  for (const auto& header : input.headers) {
    std::string name = toLowerAscii(header.name);
    if (isUnsignedHeader(name)) continue;
    if (name == "host") {
      if (!input.host.empty()) continue;
      haveHost = true;
    }
    auto it = std::ranges::find(canonical, name, &std::pair<std::string, std::string>::first);
    if (it == canonical.end()) {
      canonical.emplace_back(std::move(name), std::string());
      it = std::prev(canonical.end());
    } else {
      it->second.push_back(',');
    }
    appendTrimmed(it->second, header.value);
  }
  if (!haveHost && !input.host.empty()) {
    canonical.emplace_back("host", std::string());
    appendTrimmed(canonical.back().second, input.host);
  }
  std::ranges::stable_sort(canonical, {}, &std::pair<std::string, std::string>::first);

  std::string signedHeaders;
  SigningResult result;
  std::string& cr = result.canonicalRequest;
  cr.reserve(256 + input.path.size() + input.query.size());
  cr.append(input.method).push_back('\n');
  cr.append(canonicalPath(input.path)).push_back('\n');
  cr.append(canonicalQuery(input.query)).push_back('\n');
  for (const auto& [name, value] : canonical) {
    cr.append(name).append(":").append(value).push_back('\n');
    if (!signedHeaders.empty()) signedHeaders.push_back(';');
    signedHeaders.append(name);
  }
  cr.push_back('\n');
  cr.append(signedHeaders).push_back('\n');
  cr.append(payloadHash);

  std::string scope;
  scope.append(day).append("/").append(params.region).append("/").append(params.service);
  scope.append("/aws4_request");

  std::string& sts = result.stringToSign;
  sts.append(kAlgorithm).append("\n").append(date).append("\n").append(scope).append("\n");
  sts.append(sha256Hex(cr));

  const auto kSigning =
      params.keyCache != nullptr
          ? params.keyCache->get(credentials.secretAccessKey, day, params.region, params.service)
          : deriveSigningKey(credentials.secretAccessKey, day, params.region, params.service);
  result.signature = hexEncode(hmacSha256(view(kSigning), sts));

  result.authorization.append(kAlgorithm).append(" Credential=").append(credentials.accessKeyId);
  result.authorization.append("/").append(scope).append(", SignedHeaders=").append(signedHeaders);
  result.authorization.append(", Signature=").append(result.signature);
  input.headers.push_back({"Authorization", result.authorization});
  return result;
}

std::string hostHeader(const http::Url& url) {
  std::string_view authority = url.authority;
  const std::string_view defaultPort = url.scheme == "https" ? ":443" : ":80";
  if (authority.ends_with(defaultPort)) authority.remove_suffix(defaultPort.size());
  return std::string(authority);
}

Status signRequest(http::Request& request, const SigningParams& params) {
  auto url = http::parseUrl(request.url);
  if (!url) return failWrap("cannot sign request", url.error());
  const std::string_view target = url->target;
  const auto question = target.find('?');
  // The Host header is set here so that the value signed is the value sent.
  removeHeader(request.headers, "Host");
  request.headers.push_back({"Host", hostHeader(*url)});
  SigningInput input{.method = request.method,
                     .path = std::string(target.substr(0, question)),
                     .query = question == std::string_view::npos
                                  ? std::string()
                                  : std::string(target.substr(question + 1)),
                     .headers = std::move(request.headers),
                     .body = request.body,
                     .host = {}};
  sign(input, params);
  request.headers = std::move(input.headers);
  return {};
}

}  // namespace ovra::aws
