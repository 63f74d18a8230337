#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/flavour.hpp"
#include "common/function_metrics.hpp"
#include "common/host.hpp"
#include "common/telemetry_records.hpp"
#include "concurrency/cancellation.hpp"
#include "concurrency/queue.hpp"
#include "concurrency/stop_deadline.hpp"
#include "config/config.hpp"
#include "dispatcher/fold.hpp"
#include "dispatcher/restore.hpp"
#include "extension/client.hpp"
#include "http/client.hpp"
#include "processor/function_metrics.hpp"
#include "publisher/putter.hpp"
#include "publisher/sink.hpp"
#include "telemetry/listener.hpp"

namespace ovra::processor {

// Every long-lived component of the extension. Created once by New and owned by the entry for
// the life of the process.
struct Processor {
  std::shared_ptr<extension::Client> ExtensionClient;
  std::shared_ptr<telemetry::TelemetryApiListener> TelemetryListener;
  std::shared_ptr<publisher::CloudWatchPutter> CloudWatchClient;  // emptied at shutdown
  // The function's metadata as it is known now; the background lookup completes what the
  // start-up left unknown.
  std::shared_ptr<FunctionMetadata> Metadata = std::make_shared<FunctionMetadata>();
  std::shared_ptr<BackgroundLookup> MetadataLookup;  // null when nothing was left unknown
  // Where finished metric sets go (publish.mode): published through CloudWatchClient, or
  // written as Embedded Metric Format lines. Emptied with it.
  std::shared_ptr<publisher::MetricSink> Sink;
  // What folding the telemetry carries from one drain to the next.
  dispatcher::FoldState Fold;
  // The machine the extension runs on (environment, clock, /proc), as the entry built it.
  Host host;
  // How Lambda runs this environment (AWS_LAMBDA_INITIALIZATION_TYPE).
  Flavour flavour = Flavour::kDefault;
  // When the process was restored from a SnapStart snapshot.
  dispatcher::RestoreWatch Restore;
  // How long the publications of one invocation window, or of the shutdown, may take together
  // (publish.budget_ms).
  std::chrono::nanoseconds PublishBudget{};
  // How long the shutdown waits for the reports still owed (shutdown.report_wait_ms).
  std::chrono::nanoseconds ReportWait{};
  // When the process has to be gone once it stops; set by a termination signal or SHUTDOWN.
  std::shared_ptr<StopDeadline> Stop = std::make_shared<StopDeadline>(kStopReserve);
  // How long before that deadline the publications still running are cut.
  static constexpr std::chrono::milliseconds kStopReserve{600};
};

// The Processor's sink for a CloudWatch client, by publish.mode: "sync" publishes every set at
// once, "deferred" sends an outbox in batches while the function runs (its requests under
// children of `publications`), "emf" writes Embedded Metric Format lines and calls nothing.
std::shared_ptr<publisher::MetricSink> newSink(
    std::shared_ptr<publisher::CloudWatchPutter> client, const FunctionLevelMetrics& funcMetrics,
    const Host& host, const CancellationToken& publications = CancellationToken::background());

// Replaceable providers of the two AWS-backed components. New always calls through these, so
// whatever they hold when New runs is used (tests swap them for fakes).
// Both take the host whose environment holds the AWS configuration, and the one HTTP client of
// the AWS calls, which New makes for both: one TLS context, one trust store and one pool of
// connections and sessions.
using AwsHttpClient = std::shared_ptr<http::Client>;
inline std::function<Result<std::shared_ptr<publisher::CloudWatchPutter>>(const Host&,
                                                                          AwsHttpClient)>
    NewCloudWatchClient = [](const Host& host, AwsHttpClient http) {
      return publisher::newCloudWatchClient(host, std::move(http));
    };
// The metadata lookup, started at the beginning of the start-up sequence and taken at its
// stage 5: the provider starts it and returns the function that waits for the start-up's part
// of it. What that part left unknown is looked up in the background by `lookup`.
struct StartedMetadata {
  std::shared_ptr<FunctionMetadata> metadata;
  std::shared_ptr<BackgroundLookup> lookup;  // null when nothing is left to look up

  // Metadata known in full, with nothing to look up (tests).
  static StartedMetadata known(FunctionLevelMetrics metrics) {
    return {.metadata = std::make_shared<FunctionMetadata>(std::move(metrics)), .lookup = {}};
  }
};
using PendingFunctionMetrics = std::function<Result<StartedMetadata>()>;
// The account named by the registration answer (see function_metrics.hpp).
using RegisteredAccount = std::shared_future<std::optional<std::string>>;
struct MetadataOptions {
  // startup.metadata_required: when false, a lookup refused for good is one warning line
  // naming the cause instead of a failed start-up, and the values it could not find are left
  // out of the metrics. A transient failure never fails the start-up.
  bool required = true;
  // startup.concurrency_lookup.
  bool concurrencyLookup = true;
};
PendingFunctionMetrics defaultGetFunctionMetrics(const CancellationToken& token, const Host& host,
                                                 std::shared_ptr<http::Client> httpClient,
                                                 RegisteredAccount account,
                                                 MetadataOptions options = {});
inline std::function<PendingFunctionMetrics(const CancellationToken&, const Host&, AwsHttpClient,
                                            RegisteredAccount)>
    getFunctionMetrics = [](const CancellationToken& token, const Host& host, AwsHttpClient http,
                            RegisteredAccount account) {
      return defaultGetFunctionMetrics(token, host, std::move(http), std::move(account),
                                       {.required = config::C.Startup.MetadataRequired,
                                        .concurrencyLookup = config::C.Startup.ConcurrencyLookup});
    };

// The start-up sequence: register, start the telemetry listener, subscribe it, create the
// CloudWatch client, look up the function's metadata, and assemble the Processor. The metadata
// lookup starts first and runs beside the other stages (it needs nothing from them but the
// account that registration may name); its outcome is taken at its own stage, so that lines
// and failures come in stage order. The first stage that fails ends the sequence with its
// error wrapped in the stage's words. Nothing an
// earlier stage set up is undone: the caller then ends the process, and until then the
// registration stays and the listener serves. `stop` is the process's stop deadline, which the
// termination signal sets (a new one when none is given).
Result<Processor> New(const CancellationToken& token, const std::string& extensionName,
                      const Host& host, std::shared_ptr<StopDeadline> stop = nullptr);

// The metadata record as the start-up line shows it: a JSON object in field order.
std::string functionMetricsJson(const FunctionLevelMetrics& metrics);

}  // namespace ovra::processor
