#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/function_metrics.hpp"
#include "common/telemetry_records.hpp"
#include "publisher/cwpublisher.hpp"
#include "publisher/sink.hpp"

namespace ovra::publisher {

// Holds finished sets while the function's account is not known (its lookup failed for now
// and goes on in the background): every datum carries the account as a dimension, and
// CloudWatch refuses an empty dimension value. Once the account is known, the sink that
// publishes is made with the metadata of that moment and receives the held sets first, in
// order. At most kMaxHeldSets are held; beyond that the oldest go, with the warning "publish
// outbox full: dropped the <s> oldest metric sets (<d> metrics)". At shutdown, sets still held
// are reported as not published.
class AccountWait : public MetricSink {
 public:
  using MakeSink = std::function<std::shared_ptr<MetricSink>(const FunctionLevelMetrics&)>;
  static constexpr std::size_t kMaxHeldSets = 1000;

  AccountWait(std::shared_ptr<const FunctionMetadata> metadata, MakeSink makeSink);

  void Accept(const std::vector<MetricSet>& sets, PublishBudget& budget) override;
  void AcceptLast(const std::vector<MetricSet>& sets, PublishBudget& budget) override;
  void windowOpened() override;
  void windowClosed() override;
  void finish(PublishBudget& budget) override;

  std::size_t heldSets() const { return held_.size(); }

 private:
  // The publishing sink, once the account is known.
  MetricSink* ready();
  // The same, once it has been handed the held sets, in order.
  MetricSink* readyWithHeldSets(PublishBudget& budget);

  std::shared_ptr<const FunctionMetadata> metadata_;
  MakeSink makeSink_;
  std::shared_ptr<MetricSink> sink_;
  std::vector<MetricSet> held_;
  bool open_ = false;
};

}  // namespace ovra::publisher
