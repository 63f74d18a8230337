#include "publisher/account_wait.hpp"

#include <iterator>
#include <utility>

#include "logging/logger.hpp"

namespace ovra::publisher {

namespace {

// The datums a set becomes: its metrics, less those left out while unknown.
std::size_t datumsOf(const MetricSet& set) {
  switch (set.Kind) {
    case SetKind::kReport: return 3;
    case SetKind::kRequest: return 2;
    case SetKind::kEnvironmentCpu: return 7;
    case SetKind::kRuntimeDone: break;
  }
  return 10 + (set.Metrics.MemorySizeMB ? 1 : 0) + (set.Metrics.MaxConcurrencyLimit ? 1 : 0) +
         (set.Metrics.RestoreDurationMs > 0 ? 1 : 0);
}

std::size_t datumsOf(const std::vector<MetricSet>& sets) {
  std::size_t n = 0;
  for (const auto& set : sets)
    n += datumsOf(set);
  return n;
}

}  // namespace

AccountWait::AccountWait(std::shared_ptr<const FunctionMetadata> metadata, MakeSink makeSink)
    : metadata_(std::move(metadata)), makeSink_(std::move(makeSink)) {}

MetricSink* AccountWait::ready() {
  if (sink_) return sink_.get();
  const auto current = metadata_->current();
  if (current.AccountID.empty()) return nullptr;
  sink_ = makeSink_(current);
  if (open_) sink_->windowOpened();
  return sink_.get();
}

MetricSink* AccountWait::readyWithHeldSets(PublishBudget& budget) {
  auto* sink = ready();
  if (sink != nullptr && !held_.empty()) sink->Accept(std::exchange(held_, {}), budget);
  return sink;
}

void AccountWait::Accept(const std::vector<MetricSet>& sets, PublishBudget& budget) {
  if (auto* sink = readyWithHeldSets(budget)) {
    sink->Accept(sets, budget);
    return;
  }
  held_.insert(held_.end(), sets.begin(), sets.end());
  if (held_.size() <= kMaxHeldSets) return;
  const auto excess = static_cast<std::ptrdiff_t>(held_.size() - kMaxHeldSets);
  const std::vector<MetricSet> dropped(held_.begin(), held_.begin() + excess);
  held_.erase(held_.begin(), held_.begin() + excess);
  logging::Logger.warnf("publish outbox full: dropped the %d oldest metric sets (%d metrics)",
                        dropped.size(), datumsOf(dropped));
}

void AccountWait::AcceptLast(const std::vector<MetricSet>& sets, PublishBudget& budget) {
  if (auto* sink = readyWithHeldSets(budget)) {
    sink->AcceptLast(sets, budget);
    return;
  }
  Accept(sets, budget);
}

void AccountWait::windowOpened() {
  open_ = true;
  if (sink_) sink_->windowOpened();
}

void AccountWait::windowClosed() {
  open_ = false;
  if (sink_) sink_->windowClosed();
}

void AccountWait::finish(PublishBudget& budget) {
  if (auto* sink = readyWithHeldSets(budget)) {
    sink->finish(budget);
    return;
  }
  if (held_.empty()) return;
  logging::Logger.errorf(
      "failed to put metric data: the function's account is not known (%d metric sets, %d "
      "metrics not published)",
      held_.size(), datumsOf(held_));
}

}  // namespace ovra::publisher
