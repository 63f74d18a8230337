#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "concurrency/cancellation.hpp"

namespace ovra::aws {

// Waits for the given time or until the token is done; fails with the token's error then.
using Sleeper = std::function<Status(std::chrono::nanoseconds, const CancellationToken&)>;
// A uniformly distributed number in [0, 1).
using RandomSource = std::function<double()>;

Status sleepFor(std::chrono::nanoseconds duration, const CancellationToken& token);
RandomSource defaultRandomSource();

// The settings of the standard retry mode of the AWS SDKs.
// https://docs.aws.amazon.com/sdkref/latest/guide/feature-retry-behavior.html
struct RetryOptions {
  int maxAttempts = 3;
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(20);
  int bucketCapacity = 500;
  int retryCost = 5;
  int timeoutRetryCost = 10;
  int noRetryIncrement = 1;
  RandomSource random{};  // defaults to a seeded Mersenne Twister
  Sleeper sleep{};        // defaults to sleepFor
};

// The retry token bucket: a retry takes retryCost tokens (timeoutRetryCost after a time-out);
// when the bucket cannot pay, the client stops retrying. A retried request that then succeeds
// gives its cost back, and a request that succeeds on its first attempt adds noRetryIncrement.
class RetryTokenBucket {
 public:
  explicit RetryTokenBucket(int capacity) : capacity_(capacity), available_(capacity) {}
  bool acquire(int amount);
  void release(int amount);
  int available() const;

 private:
  const int capacity_;
  mutable std::mutex mu_;
  int available_;
};

// What one failed attempt was, for the retry decision.
struct AttemptFailure {
  int status = 0;           // 0 when no response arrived
  std::string_view code{};  // the API error code, when the service sent one
  bool transport = false;   // the connection failed or the response was cut short
  bool timeout = false;     // the transport failure was a time-out
};

// True for failures that the standard mode retries: HTTP 500, 502, 503 and 504, the throttling
// and transient error codes, and connection failures.
bool isRetryable(const AttemptFailure& failure);
bool isThrottlingCode(std::string_view code);

// The standard retry mode, shared by every call of one client.
class StandardRetryer {
 public:
  explicit StandardRetryer(RetryOptions options = {});

  const RetryOptions& options() const { return options_; }
  int maxAttempts() const { return options_.maxAttempts; }
  // The back-off before the next attempt after `attempt` attempts (1-based): a random fraction
  // of 2^attempt seconds, at most maxBackoff.
  std::chrono::nanoseconds backoff(int attempt) const;
  // Takes the cost of a retry from the bucket; nothing when the bucket cannot pay.
  std::optional<int> acquireRetryToken(bool timeout);
  // A request succeeded; retryCost is what its last retry took from the bucket, if any.
  void recordSuccess(std::optional<int> retryCost);
  Status sleep(std::chrono::nanoseconds duration, const CancellationToken& token) const;
  int availableTokens() const { return bucket_.available(); }

 private:
  RetryOptions options_;
  RetryTokenBucket bucket_;
};

}  // namespace ovra::aws
