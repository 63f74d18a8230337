#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aws/config.hpp"
#include "aws/lambda.hpp"
#include "aws/sts.hpp"
#include "common/error.hpp"
#include "common/function_metrics.hpp"
#include "common/host.hpp"
#include "concurrency/cancellation.hpp"

// The lookup of the function's metadata: region and name from the environment, the memory
// size from AWS_LAMBDA_FUNCTION_MEMORY_SIZE (GetFunctionConfiguration only when Lambda did not
// set it), the concurrency limit from GetFunctionConcurrency (and GetAccountSettings when
// nothing is reserved), the account from the registration answer or else STS.
//
// Lambda's control-plane reads share one pool of 15 requests per second per account, which
// cannot be raised and which every copy of the function starting at the same moment draws on
// (up to 1,000 every 10 seconds), deployments too. So the start-up makes one attempt of each
// call and never fails on a transient answer (throttling, 5xx, a time-out, a connection that
// failed): what such an answer leaves unknown is looked up in the background, with back-offs
// drawn at random over windows that grow, so that a burst of copies spreads its retries out
// instead of retrying in step. A value that is not known is left out of the metrics.
// https://docs.aws.amazon.com/lambda/latest/dg/gettingstarted-limits.html
// https://docs.aws.amazon.com/lambda/latest/dg/configuration-envvars.html#configuration-envvars-runtime
namespace ovra::processor {

// The account named by the registration answer, once registration has ended: empty when the
// answer named none, nullopt when registration failed (the start-up then ends at stage 1).
using RegisteredAccount = std::shared_future<std::optional<std::string>>;

// What the lookup asks for.
enum class MetadataItem {
  kMemory,           // GetFunctionConfiguration
  kConcurrency,      // GetFunctionConcurrency
  kAccountSettings,  // GetAccountSettings, when nothing is reserved
  kAccount,          // STS GetCallerIdentity
};

// A value that a transient failure left unknown, with that failure and the attempts made.
struct UnfinishedItem {
  MetadataItem item = MetadataItem::kMemory;
  Error error{""};
  int attempts = 1;
};

// The calls of the lookup, each made once per call of these functions (their clients retry
// nothing). Their errors read as the lookup reports them ("failed to get concurrency: ...").
class MetadataCalls {
 public:
  MetadataCalls(const aws::Config& config, std::string functionName);

  Result<std::int32_t> memorySize(const CancellationToken& token) const;
  // The reserved concurrency, if any: presence decides, so a reservation of 0 is the limit 0.
  Result<std::optional<std::int32_t>> reservedConcurrency(const CancellationToken& token) const;
  // The account's unreserved concurrency, if the answer carries one.
  Result<std::optional<std::int32_t>> unreservedConcurrency(const CancellationToken& token) const;
  Result<std::string> account(const CancellationToken& token) const;

 private:
  aws::lambda::Client lambda_;
  aws::sts::Client sts_;
  std::string functionName_;
};

// What the start-up's part of the lookup found.
struct FunctionMetricsLookup {
  FunctionLevelMetrics metrics;
  // Neither a reserved nor an unreserved limit in the answers: the limit is 0, and the caller
  // warns when it takes the record, so that the warning keeps its place among the start-up
  // lines.
  bool limitUnknown = false;
  // What is left to the background, in the order it was found missing.
  std::vector<UnfinishedItem> unfinished;
  // The calls, for the background lookup (null when the configuration could not be loaded).
  std::shared_ptr<const MetadataCalls> calls;
};

struct LookupSettings {
  // startup.concurrency_lookup: false asks for no concurrency limit at all.
  bool concurrency = true;
};

// The memory size that Lambda gives every execution environment, when the text is a whole
// number of megabytes that Lambda allows (128 to 10,240).
// https://docs.aws.amazon.com/lambda/latest/dg/configuration-memory.html
std::optional<std::int32_t> memorySizeFromEnvironment(const std::optional<std::string>& text);

// The start-up's part: one attempt of each call that is needed. The Lambda calls start at once,
// side by side with the wait for the registration and with the STS call; GetAccountSettings
// follows GetFunctionConcurrency only when nothing is reserved, so that a cold start spends no
// read of the account's pool it does not need.
// A permanent failure fails the lookup, and the outcome is the one the calls made in the order
// above would give: a configuration that cannot be loaded, then a failed STS call, then a
// missing function name, then the first failed Lambda call. A transient failure leaves its
// value unknown and adds it to `unfinished`. The STS call runs under a token that no
// cancellation reaches but that ends at token's deadline, if it has one; the Lambda calls under
// one derived from token. When it fails and `partial` is given, *partial receives what was
// found before the failure (values, what was left unfinished, the calls).
Result<FunctionMetricsLookup> lookUpFunctionMetrics(const CancellationToken& token,
                                                    aws::LoadOptions options,
                                                    const RegisteredAccount& account,
                                                    LookupSettings settings = {},
                                                    FunctionMetricsLookup* partial = nullptr);

// The same with the configuration (and AWS_LAMBDA_FUNCTION_NAME) read from the given sources
// and no account from a registration (tests); the warning is logged here.
Result<FunctionLevelMetrics> getFunctionMetricsWith(const CancellationToken& token,
                                                    aws::LoadOptions options,
                                                    LookupSettings settings = {});

// How the background lookup spaces its attempts: before attempt n+1 (after n attempts) it waits
// a random fraction of min(cap, first * 2^(n-1)) ("full jitter"), where first is throttledFirst
// after a throttling answer (the pool is shared by every copy of the function, so a throttled
// copy waits long enough for the others to get through) and first otherwise. After maxAttempts
// attempts, or a permanent failure, the value stays unknown with one warning.
struct LookupSchedule {
  int maxAttempts = 6;
  std::chrono::nanoseconds first = std::chrono::seconds(1);
  std::chrono::nanoseconds throttledFirst = std::chrono::seconds(20);
  std::chrono::nanoseconds cap = std::chrono::seconds(120);
  // A uniformly distributed number in [0, 1); by default drawn from the system's entropy at
  // every draw, so that copies restored from one snapshot do not draw alike.
  std::function<double()> random{};

  // The wait after `attempts` attempts, the last of which failed as `error` did.
  std::chrono::nanoseconds backoff(int attempts, const Error& error) const;
};

// Looks up, on a thread of its own, what the start-up left unknown, and writes each value into
// metadata as it is found, with the line "Fetched function configuration in the background"
// (info, the whole record as its field "metrics"); a value given up on gets one warning, "Gave
// up looking up the function's <memory size|concurrency limit|account> after <n> attempts:
// <error>". Destroying it stops the lookup.
class BackgroundLookup {
 public:
  BackgroundLookup(std::shared_ptr<FunctionMetadata> metadata,
                   std::shared_ptr<const MetadataCalls> calls, std::vector<UnfinishedItem> items,
                   LookupSchedule schedule = {});
  ~BackgroundLookup();
  BackgroundLookup(const BackgroundLookup&) = delete;
  BackgroundLookup& operator=(const BackgroundLookup&) = delete;

  // Waits until nothing is left to look up, or the timeout (tests).
  bool waitUntilDone(std::chrono::nanoseconds timeout) const;

 private:
  void run(std::vector<UnfinishedItem> items);

  std::shared_ptr<FunctionMetadata> metadata_;
  std::shared_ptr<const MetadataCalls> calls_;
  LookupSchedule schedule_;
  CancellationToken stop_;
  std::shared_future<void> done_;
  std::thread thread_;
};

}  // namespace ovra::processor
