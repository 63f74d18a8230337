#pragma once

#include <memory>
#include <vector>

#include "common/function_metrics.hpp"
#include "common/host.hpp"
#include "common/telemetry_records.hpp"
#include "publisher/cwpublisher.hpp"
#include "publisher/putter.hpp"

namespace ovra::publisher {

// Where finished metric sets go. The invocation window and the shutdown hand every set they
// finish to the sink, in order, together with the publishing budget of that stretch.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Accept(const std::vector<MetricSet>& sets, PublishBudget& budget) = 0;
  // The function's runtime runs from windowOpened (an INVOKE's window begins) until
  // windowClosed (its runtime is done, or the window's time is up); the next-event request
  // follows and the environment may be frozen after it.
  virtual void windowOpened() {}
  virtual void windowClosed() {}
  // At shutdown, the last sets, before finish.
  virtual void AcceptLast(const std::vector<MetricSet>& sets, PublishBudget& budget) {
    Accept(sets, budget);
  }
  // At shutdown, after the last sets were accepted: whatever the sink still holds is published
  // under the budget. Nothing is accepted afterwards.
  virtual void finish(PublishBudget& budget) { (void)budget; }
};

}  // namespace ovra::publisher
