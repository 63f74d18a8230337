#include "publisher/sync_sink.hpp"

#include <utility>

#include "aws/retry.hpp"
#include "logging/logger.hpp"
#include "publisher/outbox.hpp"

namespace ovra::publisher {

SyncSink::SyncSink(std::shared_ptr<CloudWatchPutter> client, FunctionLevelMetrics funcMetrics,
                   NamespaceParts ns, Host host, DeferredOptions retry, CancellationToken parent)
    : client_(std::move(client)),
      funcMetrics_(std::move(funcMetrics)),
      dimensions_(metricDimensions(funcMetrics_)),
      ns_(std::move(ns)),
      namespace_(ns_.full()),
      host_(std::move(host)),
      retryOptions_(retry),
      parent_(std::move(parent)) {
  // Kept sets go out at the next window, and their request may take the publishing budget.
  retryOptions_.FlushInterval = std::chrono::nanoseconds(0);
}

OutboxEntry SyncSink::entry(const MetricSet& set, std::vector<MetricDatum> data) const {
  const auto bytes = requestBytes(data, namespace_);
  return {.Kind = set.Kind,
          .RequestID = set.RequestID,
          .Data = std::move(data),
          .Bytes = bytes,
          .Queued = std::chrono::steady_clock::now()};
}

void SyncSink::Accept(const std::vector<MetricSet>& sets, PublishBudget& budget) {
  publish(sets, budget, {});
}

void SyncSink::publish(const std::vector<MetricSet>& sets, PublishBudget& budget,
                       const std::vector<OptionFn>& optFns) {
  // Nothing can publish once the shutdown sequence has dropped the client.
  if (client_ == nullptr) return;
  const auto datumsOf = [](const std::vector<OutboxEntry>& entries) {
    std::size_t datums = 0;
    for (const auto& e : entries)
      datums += e.Data.size();
    return datums;
  };
  std::vector<OutboxEntry> kept;
  if (retry_ && retry_->pendingSets() > 0) {
    // CloudWatch is throttling or failing: a request of its own for each new set would only add
    // to it, and hold the invocation. The new sets join those waiting, and go with them, off the
    // time after the function's runtime, in as few requests as they fit.
    for (const auto& set : sets)
      kept.push_back(entry(set, metricData(set, dimensions_, host_)));
    logging::Logger.infof("queued %d metric sets (%d metrics) behind those kept to send again",
                          kept.size(), datumsOf(kept));
    retry_->Keep(std::move(kept), false);
    return;
  }
  for (const auto& set : sets) {
    auto data = metricData(set, dimensions_, host_);
    const std::size_t count = data.size();
    Status sent;
    budget.spend([&](const CancellationToken& token) {
      sent = publishData(*client_, data, count, ns_, token, optFns);
    });
    if (sent || !(isTransient(sent.error()) || sent.error().is(Errc::kCancelled))) continue;
    kept.push_back(entry(set, std::move(data)));
  }
  if (kept.empty()) return;
  logging::Logger.warnf("kept %d metric sets (%d metrics) to send again", kept.size(),
                        datumsOf(kept));
  if (!retry_) {
    retry_ =
        std::make_unique<DeferredSink>(client_, funcMetrics_, ns_, host_, retryOptions_, parent_);
    if (open_) retry_->windowOpened();
  }
  retry_->Keep(std::move(kept), true);
}

void SyncSink::AcceptLast(const std::vector<MetricSet>& sets, PublishBudget& budget) {
  if (!retry_ || client_ == nullptr) {
    // The client's back-off between attempts (up to seconds) is cut short: what is left of the
    // Shutdown phase is better spent on a kept set's attempts in finish than asleep.
    static const std::vector<OptionFn> shortBackoff = {[](aws::ClientOptions& o) {
      auto retry = o.retryer ? o.retryer->options() : aws::RetryOptions{};
      retry.maxBackoff = std::chrono::milliseconds(100);
      o.retryer = std::make_shared<aws::StandardRetryer>(retry);
    }};
    publish(sets, budget, shortBackoff);
    return;
  }
  std::vector<OutboxEntry> last;
  for (const auto& set : sets)
    last.push_back(entry(set, metricData(set, dimensions_, host_)));
  retry_->Keep(std::move(last), false);
}

void SyncSink::windowOpened() {
  open_ = true;
  if (retry_) retry_->windowOpened();
}

void SyncSink::windowClosed() {
  open_ = false;
  if (retry_) retry_->windowClosed();
}

void SyncSink::finish(PublishBudget& budget) {
  if (retry_) retry_->finish(budget);
}

}  // namespace ovra::publisher
