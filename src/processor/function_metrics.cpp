#include "processor/function_metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "concurrency/task_group.hpp"
#include "logging/logger.hpp"
#include "processor/processor.hpp"

namespace ovra::processor {

namespace {

// Lambda's memory settings, in MB.
// https://docs.aws.amazon.com/lambda/latest/dg/configuration-memory.html
constexpr std::int32_t kMinMemoryMb = 128;
constexpr std::int32_t kMaxMemoryMb = 10240;

std::string_view describe(MetadataItem item) {
  switch (item) {
    case MetadataItem::kMemory: return "memory size";
    case MetadataItem::kConcurrency:
    case MetadataItem::kAccountSettings: return "concurrency limit";
    case MetadataItem::kAccount: return "account";
  }
  return "metadata";
}

}  // namespace

std::optional<std::int32_t> memorySizeFromEnvironment(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int32_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (value < kMinMemoryMb || value > kMaxMemoryMb) return std::nullopt;
  return value;
}

MetadataCalls::MetadataCalls(const aws::Config& config, std::string functionName)
    : lambda_(aws::lambda::Client::fromConfig(config)),
      sts_(aws::sts::Client::fromConfig(config)),
      functionName_(std::move(functionName)) {}

Result<std::int32_t> MetadataCalls::memorySize(const CancellationToken& token) const {
  auto config = lambda_.GetFunctionConfiguration(token, {.FunctionName = functionName_});
  if (!config) return failWrap("unable to get function configuration", config.error());
  if (!config->MemorySize) return fail("function memory size is not available in the API response");
  return *config->MemorySize;
}

Result<std::optional<std::int32_t>> MetadataCalls::reservedConcurrency(
    const CancellationToken& token) const {
  auto concurrency = lambda_.GetFunctionConcurrency(token, {.FunctionName = functionName_});
  if (!concurrency) return failWrap("failed to get concurrency", concurrency.error());
  return concurrency->ReservedConcurrentExecutions;
}

Result<std::optional<std::int32_t>> MetadataCalls::unreservedConcurrency(
    const CancellationToken& token) const {
  auto settings = lambda_.GetAccountSettings(token);
  if (!settings) return failWrap("failed to get account settings", settings.error());
  const auto& limit = settings->AccountLimit;
  if (limit && limit->UnreservedConcurrentExecutions) return limit->UnreservedConcurrentExecutions;
  return std::optional<std::int32_t>();
}

Result<std::string> MetadataCalls::account(const CancellationToken& token) const {
  auto identity = sts_.GetCallerIdentity(token);
  if (!identity) return failWrap("failed to get accountID", identity.error());
  if (!identity->Account || identity->Account->empty()) {
    return fail("failed to get accountID: the GetCallerIdentity response carries no Account");
  }
  return *identity->Account;
}

Result<FunctionMetricsLookup> lookUpFunctionMetrics(const CancellationToken& token,
                                                    aws::LoadOptions options,
                                                    const RegisteredAccount& account,
                                                    LookupSettings settings,
                                                    FunctionMetricsLookup* partial) {
  FunctionMetricsLookup out;
  auto& metrics = out.metrics;
  std::mutex unfinishedMu;  // the Lambda tasks add to out.unfinished side by side
  const auto leaveToBackground = [&](MetadataItem item, const Error& error) {
    std::lock_guard lock(unfinishedMu);
    out.unfinished.push_back({.item = item, .error = error, .attempts = 1});
  };
  // A failure hands on what was found before it (every lookup has ended by then).
  const auto failed = [&](Error error) -> Result<FunctionMetricsLookup> {
    if (partial != nullptr) *partial = out;
    return fail(std::move(error));
  };

  auto config = aws::loadDefaultConfig(token, std::move(options));
  if (!config) return failed(Error::wrap("unable to load SDK config", config.error()));
  // One attempt per call: retries are the background lookup's, on its own schedule.
  config->retry.maxAttempts = 1;
  metrics.Region = config->region;
  const std::string name = config->env("AWS_LAMBDA_FUNCTION_NAME").value_or("");
  // Known without asking anyone; still checked only after the account lookup.
  metrics.FuncName = name;
  metrics.Memoryallocated =
      memorySizeFromEnvironment(config->env("AWS_LAMBDA_FUNCTION_MEMORY_SIZE"));
  out.calls = std::make_shared<const MetadataCalls>(*config, name);
  const MetadataCalls& calls = *out.calls;

  // The Lambda calls start at once. They write different fields of metrics; wait() orders
  // both writes before the reads below. A permanent failure cancels the other lookup; a failed
  // account lookup cancels both. A transient one leaves its value to the background.
  const ScopedToken lambdaToken(token.child());
  std::optional<TaskGroup> group;
  if (!name.empty()) {
    group.emplace(lambdaToken.get());
    if (!metrics.Memoryallocated) {
      group->spawn([&](const CancellationToken& shared) -> Status {
        auto memory = calls.memorySize(shared);
        if (memory) {
          metrics.Memoryallocated = *memory;
        } else if (isTransient(memory.error())) {
          leaveToBackground(MetadataItem::kMemory, memory.error());
        } else {
          return fail(memory.error());
        }
        return {};
      });
    }
    if (settings.concurrency) {
      group->spawn([&](const CancellationToken& shared) -> Status {
        auto reserved = calls.reservedConcurrency(shared);
        if (!reserved) {
          if (!isTransient(reserved.error())) return fail(reserved.error());
          leaveToBackground(MetadataItem::kConcurrency, reserved.error());
          return {};
        }
        if (*reserved) {
          metrics.MaxConcurrencyLimit = **reserved;
          return {};
        }
        auto unreserved = calls.unreservedConcurrency(shared);
        if (!unreserved) {
          if (!isTransient(unreserved.error())) return fail(unreserved.error());
          leaveToBackground(MetadataItem::kAccountSettings, unreserved.error());
          return {};
        }
        metrics.MaxConcurrencyLimit = unreserved->value_or(0);
        out.limitUnknown = !unreserved->has_value();
        return {};
      });
    }
  }
  const auto abandon = [&] {
    lambdaToken.get().cancel();
    if (group) (void)group->wait();
  };

  // The account: from the registration answer when it named one (the Extensions API does so
  // when asked,
  // https://docs.aws.amazon.com/lambda/latest/dg/runtimes-extensions-api.html#extensions-registration-api-a),
  // else from STS.
  const auto registered = account.valid() ? account.get() : std::optional<std::string>("");
  if (!registered) {
    abandon();
    return failed(Error("registration failed"));
  }
  if (!registered->empty()) {
    metrics.AccountID = *registered;
  } else {
    // The account is asked for even when the start-up is being cancelled: the caller's
    // cancellation does not reach this call. Its deadline does, so that an STS that hangs
    // cannot hold the start-up past it.
    const auto deadline = token.deadline();
    const ScopedToken identityToken(
        deadline ? CancellationToken::background().childWithDeadline(*deadline)
                 : CancellationToken::background().child());
    auto identity = calls.account(identityToken.get());
    if (identity) {
      metrics.AccountID = *identity;
    } else if (isTransient(identity.error())) {
      leaveToBackground(MetadataItem::kAccount, identity.error());
    } else {
      abandon();
      return failed(identity.error());
    }
  }

  if (metrics.FuncName.empty()) {
    return failed(Error("AWS_LAMBDA_FUNCTION_NAME environment variable is not set"));
  }
  if (auto status = group->wait(); !status) return failed(status.error());
  return out;
}

Result<FunctionLevelMetrics> getFunctionMetricsWith(const CancellationToken& token,
                                                    aws::LoadOptions options,
                                                    LookupSettings settings) {
  auto found = lookUpFunctionMetrics(token, std::move(options), {}, settings);
  if (!found) return fail(found.error());
  if (found->limitUnknown) {
    logging::Logger.warn("Could not determine unreserved concurrent execution limit.");
  }
  return found->metrics;
}

std::chrono::nanoseconds LookupSchedule::backoff(int attempts, const Error& error) const {
  const auto base = error.is(Errc::kThrottled) ? throttledFirst : first;
  // min(cap, base * 2^(attempts-1)), without overflowing for large attempt counts.
  const int doublings = std::clamp(attempts - 1, 0, 30);
  const double window = std::min(static_cast<double>(cap.count()),
                                 std::ldexp(static_cast<double>(base.count()), doublings));
  double fraction = 0;
  if (random) {
    fraction = random();
  } else {
    std::random_device entropy;
    fraction = std::uniform_real_distribution<double>(0.0, 1.0)(entropy);
  }
  fraction = std::clamp(fraction, 0.0, 1.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(window * fraction));
}

BackgroundLookup::BackgroundLookup(std::shared_ptr<FunctionMetadata> metadata,
                                   std::shared_ptr<const MetadataCalls> calls,
                                   std::vector<UnfinishedItem> items, LookupSchedule schedule)
    : metadata_(std::move(metadata)),
      calls_(std::move(calls)),
      schedule_(std::move(schedule)),
      stop_(CancellationToken::create()) {
  std::promise<void> done;
  done_ = done.get_future().share();
  thread_ = std::thread([this, items = std::move(items), done = std::move(done)]() mutable {
    run(std::move(items));
    done.set_value();
  });
}

BackgroundLookup::~BackgroundLookup() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

bool BackgroundLookup::waitUntilDone(std::chrono::nanoseconds timeout) const {
  return done_.wait_for(timeout) == std::future_status::ready;
}

void BackgroundLookup::run(std::vector<UnfinishedItem> items) {
  using Clock = CancellationToken::Clock;
  const auto& log = logging::Logger;
  struct Due {
    UnfinishedItem item;
    Clock::time_point at;
  };
  std::vector<Due> due;
  const auto schedule = [&](UnfinishedItem item) {
    const auto wait = schedule_.backoff(item.attempts, item.error);
    due.push_back(
        {std::move(item), Clock::now() + std::chrono::duration_cast<Clock::duration>(wait)});
  };
  for (auto& item : items)
    schedule(std::move(item));

  while (!due.empty() && !stop_.isDone()) {
    const auto next = std::ranges::min_element(due, {}, &Due::at);
    Due current = std::move(*next);
    due.erase(next);
    if (!aws::sleepFor(current.at - Clock::now(), stop_)) return;

    UnfinishedItem& item = current.item;
    ++item.attempts;
    // What the attempt found, applied under the record's lock; or its failure.
    std::optional<Error> failure;
    std::function<void(FunctionLevelMetrics&)> found;
    bool limitUnknown = false;
    switch (item.item) {
      case MetadataItem::kMemory:
        if (auto memory = calls_->memorySize(stop_)) {
          found = [v = *memory](FunctionLevelMetrics& m) { m.Memoryallocated = v; };
        } else {
          failure = memory.error();
        }
        break;
      case MetadataItem::kConcurrency:
        if (auto reserved = calls_->reservedConcurrency(stop_); !reserved) {
          failure = reserved.error();
        } else if (*reserved) {
          found = [v = **reserved](FunctionLevelMetrics& m) { m.MaxConcurrencyLimit = v; };
        } else {
          // Nothing reserved: the account's unreserved limit is asked next, at once.
          due.push_back(
              {{.item = MetadataItem::kAccountSettings, .error = Error(""), .attempts = 0},
               Clock::now()});
          continue;
        }
        break;
      case MetadataItem::kAccountSettings:
        if (auto unreserved = calls_->unreservedConcurrency(stop_); !unreserved) {
          failure = unreserved.error();
        } else {
          limitUnknown = !unreserved->has_value();
          found = [v = unreserved->value_or(0)](FunctionLevelMetrics& m) {
            m.MaxConcurrencyLimit = v;
          };
        }
        break;
      case MetadataItem::kAccount:
        if (auto account = calls_->account(stop_)) {
          found = [v = *account](FunctionLevelMetrics& m) { m.AccountID = v; };
        } else {
          failure = account.error();
        }
        break;
    }
    if (stop_.isDone()) return;
    if (found) {
      if (limitUnknown) log.warn("Could not determine unreserved concurrent execution limit.");
      metadata_->update(found);
      log.withField("metrics", logging::RawJson{functionMetricsJson(metadata_->current())})
          .info("Fetched function configuration in the background");
      continue;
    }
    item.error = *failure;
    if (isTransient(item.error) && item.attempts < schedule_.maxAttempts) {
      schedule(std::move(item));
      continue;
    }
    log.warnf("Gave up looking up the function's %s after %d attempts: %v", describe(item.item),
              item.attempts, item.error);
  }
}

PendingFunctionMetrics defaultGetFunctionMetrics(const CancellationToken& token, const Host& host,
                                                 std::shared_ptr<http::Client> httpClient,
                                                 RegisteredAccount account,
                                                 MetadataOptions options) {
  // The lookup runs on a thread of its own; its state is shared with the thread, which may
  // outlive a start-up that failed at an earlier stage (the process then ends).
  struct Outcome {
    Result<FunctionMetricsLookup> result;
    FunctionMetricsLookup partial;  // what a failed lookup found before it failed
  };
  auto outcome = std::make_shared<std::promise<Outcome>>();
  auto result = outcome->get_future().share();
  std::thread([outcome, token, host, httpClient = std::move(httpClient),
               account = std::move(account), options]() mutable {
    FunctionMetricsLookup partial;
    auto looked = lookUpFunctionMetrics(
        token, {.env = host.env, .httpClient = std::move(httpClient), .clock = host.now}, account,
        {.concurrency = options.concurrencyLookup}, &partial);
    outcome->set_value(Outcome{.result = std::move(looked), .partial = std::move(partial)});
  }).detach();
  return [result, options]() -> Result<StartedMetadata> {
    const auto& outcome = result.get();
    const auto& found = outcome.result;
    const FunctionMetricsLookup* lookup = found ? &*found : &outcome.partial;
    if (!found) {
      if (options.required) return fail(found.error());
      // Without the metadata the metrics still flow: the values that could not be looked up
      // are left out of them.
      logging::Logger.warnf(
          "Failed to get function metrics, going on without them (startup.metadata_required is "
          "false): %v",
          found.error());
    } else if (found->limitUnknown) {
      logging::Logger.warn("Could not determine unreserved concurrent execution limit.");
    }
    StartedMetadata started{.metadata = std::make_shared<FunctionMetadata>(lookup->metrics),
                            .lookup = nullptr};
    if (!lookup->unfinished.empty() && lookup->calls) {
      logging::Logger.warnf(
          "Function metadata incomplete, looking up the rest in the background: %v",
          lookup->unfinished.front().error);
      started.lookup =
          std::make_shared<BackgroundLookup>(started.metadata, lookup->calls, lookup->unfinished);
    }
    return started;
  };
}

}  // namespace ovra::processor
