#include "aws/retry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <random>

namespace ovra::aws {

namespace {

// https://docs.aws.amazon.com/sdkref/latest/guide/feature-retry-behavior.html
constexpr std::array<std::string_view, 14> kThrottlingCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

constexpr std::array<std::string_view, 2> kTransientCodes = {"RequestTimeout",
                                                             "RequestTimeoutException"};

}  // namespace

Status sleepFor(std::chrono::nanoseconds duration, const CancellationToken& token) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  auto registration = token.onCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  auto until = CancellationToken::Clock::now() +
               std::chrono::duration_cast<CancellationToken::Clock::duration>(duration);
  if (const auto deadline = token.deadline(); deadline && *deadline < until) until = *deadline;
  {
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [&] { return cancelled; });
  }
  registration.reset();
  if (auto error = token.error()) return std::unexpected(*error);
  return {};
}

RandomSource defaultRandomSource() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [engine, mu] {
    std::lock_guard lock(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
  };
}

bool RetryTokenBucket::acquire(int amount) {
  std::lock_guard lock(mu_);
  if (available_ < amount) return false;
  available_ -= amount;
  return true;
}

void RetryTokenBucket::release(int amount) {
  std::lock_guard lock(mu_);
  available_ = std::min(capacity_, available_ + amount);
}

int RetryTokenBucket::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

bool isThrottlingCode(std::string_view code) {
  return std::ranges::find(kThrottlingCodes, code) != kThrottlingCodes.end();
}

bool isRetryable(const AttemptFailure& failure) {
  if (failure.transport) return true;
  if (!failure.code.empty() &&
      (isThrottlingCode(failure.code) ||
       std::ranges::find(kTransientCodes, failure.code) != kTransientCodes.end())) {
    return true;
  }
  switch (failure.status) {
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
  }
}

StandardRetryer::StandardRetryer(RetryOptions options)
    : options_(std::move(options)), bucket_(options_.bucketCapacity) {
  if (!options_.random) options_.random = defaultRandomSource();
  if (!options_.sleep) options_.sleep = sleepFor;
}

std::chrono::nanoseconds StandardRetryer::backoff(int attempt) const {
  using namespace std::chrono;
  const double fraction = std::clamp(options_.random(), 0.0, 1.0);
  const double ceiling = std::ldexp(1.0, std::clamp(attempt, 0, 62));
  const auto max = duration<double>(options_.maxBackoff).count();
  const double seconds = std::min(fraction * ceiling, max);
  return duration_cast<nanoseconds>(duration<double>(seconds));
}

std::optional<int> StandardRetryer::acquireRetryToken(bool timeout) {
  const int cost = timeout ? options_.timeoutRetryCost : options_.retryCost;
  if (!bucket_.acquire(cost)) return std::nullopt;
  return cost;
}

void StandardRetryer::recordSuccess(std::optional<int> retryCost) {
  bucket_.release(retryCost ? *retryCost : options_.noRetryIncrement);
}

Status StandardRetryer::sleep(std::chrono::nanoseconds duration,
                              const CancellationToken& token) const {
  return options_.sleep(duration, token);
}

}  // namespace ovra::aws
