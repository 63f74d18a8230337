#include "processor/processor.hpp"

#include <future>
#include <limits>

#include "aws/config.hpp"
#include "config/config.hpp"
#include "http/beast_client.hpp"
#include "logging/logger.hpp"
#include "publisher/account_wait.hpp"
#include "publisher/deferred_sink.hpp"
#include "publisher/emf.hpp"
#include "publisher/sync_sink.hpp"
#include "telemetry/client.hpp"

namespace ovra::processor {

std::string functionMetricsJson(const FunctionLevelMetrics& m) {
  // A value that is not known (yet) is null.
  const auto number = [](const std::optional<std::int32_t>& v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  std::string out = "{\"Memoryallocated\":" + number(m.Memoryallocated) +
                    ",\"MaxConcurrencyLimit\":" + number(m.MaxConcurrencyLimit) + ",\"Region\":";
  logging::appendJsonString(out, m.Region);
  out += ",\"FuncName\":";
  logging::appendJsonString(out, m.FuncName);
  out += ",\"AccountID\":";
  logging::appendJsonString(out, m.AccountID);
  out += "}";
  return out;
}

std::shared_ptr<publisher::MetricSink> newSink(std::shared_ptr<publisher::CloudWatchPutter> client,
                                               const FunctionLevelMetrics& funcMetrics,
                                               const Host& host,
                                               const CancellationToken& publications) {
  // The namespace is named once: the settings and the environment do not change while the
  // process runs.
  auto ns = publisher::namespaceParts(host);
  const auto& publish = config::C.Publish;
  if (publish.Mode == "deferred") {
    return std::make_shared<publisher::DeferredSink>(
        std::move(client), funcMetrics, std::move(ns), host,
        publisher::DeferredOptions{
            .FlushInterval = std::chrono::milliseconds(publish.FlushIntervalMs),
            // A Managed Instances environment is never frozen, so its sets go out at the interval
            // rather than pile up for the shutdown; a bound on their number would only multiply
            // the requests of its many overlapping requests.
            .MaxWaitingSets = flavourOf(host) == Flavour::kManagedInstances
                                  ? std::numeric_limits<std::size_t>::max()
                                  : publisher::DeferredOptions{}.MaxWaitingSets,
            .RequestBudget = std::chrono::milliseconds(publish.BudgetMs)},
        publications);
  }
  if (publish.Mode == "emf") {
    return std::make_shared<publisher::EmfSink>(funcMetrics, std::move(ns), host);
  }
  return std::make_shared<publisher::SyncSink>(
      std::move(client), funcMetrics, std::move(ns), host,
      publisher::DeferredOptions{.RequestBudget = std::chrono::milliseconds(publish.BudgetMs)},
      publications);
}

Result<Processor> New(const CancellationToken& token, const std::string& extensionName,
                      const Host& host, std::shared_ptr<StopDeadline> stop) {
  const auto& log = logging::Logger;

  // One HTTP client for the platform's two APIs; it keeps the connection to them alive.
  auto platformHttp = std::make_shared<http::BeastClient>();

  // The HTTP client of the AWS calls, for the metadata lookup and CloudWatch: one TLS context,
  // one trust store and one pool of connections and sessions. The metadata lookup starts now,
  // beside the stages below; it takes the account from the registration answer when that names
  // one. Its outcome is taken at stage 5.
  const AwsHttpClient awsHttp = aws::defaultHttpClient(host.env);
  std::promise<std::optional<std::string>> registeredAccount;
  const auto pendingMetrics =
      getFunctionMetrics(token, host, awsHttp, registeredAccount.get_future().share());

  // 1. Register with the Extensions API.
  auto extensionClient = extension::NewClient(platformHttp, host);
  auto extensionId = extensionClient->Register(token, extensionName);
  registeredAccount.set_value(extensionId ? std::optional(extensionClient->AccountID())
                                          : std::nullopt);
  if (!extensionId) return failWrap("failed to register extension", extensionId.error());
  log.withField("extensionID", *extensionId).info("Extension registration successful");

  // 2. The listener, which owns the event queue.
  auto listener =
      telemetry::NewTelemetryApiListener({.port = config::C.Listener.Port,
                                          .capacity = config::C.Telemetry.ChannelBufferSize,
                                          .localMode = host.env("AWS_SAM_LOCAL") == "true"});
  if (!listener) return failWrap("failed to start telemetry listener", listener.error());
  auto url = (*listener)->Start();
  if (!url) return failWrap("failed to start telemetry listener", url.error());
  log.withField("url", *url).info("Telemetry listener started");

  // 3. Subscribe the listener to the platform stream.
  auto telemetryClient = telemetry::NewClient(
      platformHttp, host, static_cast<std::uint32_t>(config::C.Telemetry.BufferTimeoutMs));
  auto subscribed = telemetryClient.Subscribe(token, *extensionId, *url);
  if (!subscribed) return failWrap("failed to subscribe to telemetry API", subscribed.error());
  log.info("Telemetry API subscription successful");

  // 4. The CloudWatch client, on the HTTP client that the metadata lookup uses too.
  auto cloudWatch = NewCloudWatchClient(host, awsHttp);
  if (!cloudWatch) return failWrap("failed to initialize CloudWatch client", cloudWatch.error());
  log.info("CloudWatch client initialized");

  // 5. The function's metadata.
  auto started = pendingMetrics();
  if (!started) return failWrap("failed to get function metrics", started.error());
  const auto metrics = started->metadata->current();
  log.withField("metrics", logging::RawJson{functionMetricsJson(metrics)})
      .info("Fetched function configuration");

  // 6. Assemble.
  if (!stop) stop = std::make_shared<StopDeadline>(Processor::kStopReserve);
  std::shared_ptr<publisher::MetricSink> sink;
  if (metrics.AccountID.empty()) {
    // Every datum carries the account: sets wait until the background lookup finds it.
    sink = std::make_shared<publisher::AccountWait>(
        started->metadata, [client = *cloudWatch, host, publications = stop->publications()](
                               const FunctionLevelMetrics& known) {
          return newSink(client, known, host, publications);
        });
  } else {
    sink = newSink(*cloudWatch, metrics, host, stop->publications());
  }
  const Flavour flavour = flavourOf(host);
  dispatcher::FoldState fold;
  fold.ManagedInstances = flavour == Flavour::kManagedInstances;
  // Every environment that invokes was restored from the snapshot: the init phase is not its own.
  fold.Restored = flavour == Flavour::kSnapStart;
  return Processor{.ExtensionClient = std::move(extensionClient),
                   .TelemetryListener = std::move(*listener),
                   .CloudWatchClient = std::move(*cloudWatch),
                   .Metadata = std::move(started->metadata),
                   .MetadataLookup = std::move(started->lookup),
                   .Sink = std::move(sink),
                   .Fold = std::move(fold),
                   .host = host,
                   .flavour = flavour,
                   .Restore = {},
                   .PublishBudget = std::chrono::milliseconds(config::C.Publish.BudgetMs),
                   .ReportWait = std::chrono::milliseconds(config::C.Shutdown.ReportWaitMs),
                   .Stop = std::move(stop)};
}

}  // namespace ovra::processor
