#include "publisher/sync_sink.hpp"

#include <utility>

#include "logging/logger.hpp"
#include "publisher/outbox.hpp"

namespace ovra::publisher {

SyncSink::SyncSink(std::shared_ptr<CloudWatchPutter> client, FunctionLevelMetrics funcMetrics,
                   NamespaceParts ns, Host host, DeferredOptions retry, CancellationToken parent)
    : client_(std::move(client)),
      funcMetrics_(std::move(funcMetrics)),
      dimensions_(metricDimensions(funcMetrics_)),
      ns_(std::move(ns)),
      host_(std::move(host)),
      retryOptions_(retry),
      parent_(std::move(parent)) {
  // Kept sets go out at the next window, and their request may take the publishing budget.
  retryOptions_.FlushInterval = std::chrono::nanoseconds(0);
}

void SyncSink::Accept(const std::vector<MetricSet>& sets, PublishBudget& budget) {
  // Nothing can publish once the shutdown sequence has dropped the client.
  if (client_ == nullptr) return;
  std::vector<OutboxEntry> kept;
  for (const auto& set : sets) {
    auto data = metricData(set, dimensions_, host_);
    const std::size_t count = data.size();
    Status sent;
    budget.spend([&](const CancellationToken& token) {
      sent = publishData(*client_, data, count, ns_, token);
    });
    if (sent || !(isTransient(sent.error()) || sent.error().is(Errc::kCancelled))) continue;
    const std::string ns = ns_.company + "/AwsCustomMetric/" + ns_.name;
    const auto bytes = requestBytes(data, ns);
    kept.push_back({.Kind = set.Kind,
                    .RequestID = set.RequestID,
                    .Data = std::move(data),
                    .Bytes = bytes,
                    .Queued = std::chrono::steady_clock::now()});
  }
  if (kept.empty()) return;
  std::size_t datums = 0;
  for (const auto& entry : kept)
    datums += entry.Data.size();
  logging::Logger.warnf("kept %d metric sets (%d metrics) to send again", kept.size(), datums);
  if (!retry_) {
    retry_ =
        std::make_unique<DeferredSink>(client_, funcMetrics_, ns_, host_, retryOptions_, parent_);
    if (open_) retry_->windowOpened();
  }
  retry_->Keep(std::move(kept));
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
