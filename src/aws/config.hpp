#pragma once

#include <chrono>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aws/credentials.hpp"
#include "aws/retry.hpp"
#include "common/error.hpp"
#include "common/host.hpp"
#include "concurrency/cancellation.hpp"
#include "http/client.hpp"

namespace ovra::aws {

// Reads one environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment processEnvironment();

// What the configuration is loaded from. Empty members take the process defaults; tests put
// fakes here.
struct LoadOptions {
  Environment env{};
  std::shared_ptr<http::Client> httpClient{};
  WallClock clock{};
  RetryOptions retry{};
  // The longest one attempt of a request may take, from connecting to the last byte of the
  // answer. The extension's calls block the lifecycle loop, and with it the function's next
  // invocation, so a connection that went silent (a peer gone while the environment was
  // frozen) must end in a retry soon rather than when TCP gives up. 0: no limit.
  std::chrono::nanoseconds attemptTimeout = std::chrono::seconds(5);
};

// The shared configuration that service clients are made from.
struct Config {
  std::string region{};
  // Null when the environment names no credentials; requests then fail when they are signed.
  std::shared_ptr<CredentialsProvider> credentials{};
  std::shared_ptr<http::Client> httpClient{};
  Environment env{};  // for the endpoint variables of each service
  WallClock clock{};
  RetryOptions retry{};
  std::chrono::nanoseconds attemptTimeout{};  // see LoadOptions
};

// The standard configuration chain as it applies inside Lambda:
// - region: AWS_REGION, else AWS_DEFAULT_REGION; a missing or malformed region fails;
// - credentials: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else
//   the container endpoint AWS_CONTAINER_CREDENTIALS_FULL_URI with
//   AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN;
// - the standard retry mode.
// Nothing is fetched here; container credentials are fetched when the first request is signed.
Result<Config> loadDefaultConfig(const CancellationToken& token, LoadOptions options = {});

// The HTTPS client that service clients use when none is given.
std::shared_ptr<http::Client> defaultHttpClient();

}  // namespace ovra::aws
