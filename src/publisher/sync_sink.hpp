#pragma once

#include <memory>
#include <vector>

#include "common/function_metrics.hpp"
#include "common/host.hpp"
#include "common/telemetry_records.hpp"
#include "concurrency/cancellation.hpp"
#include "publisher/cwpublisher.hpp"
#include "publisher/deferred_sink.hpp"
#include "publisher/putter.hpp"
#include "publisher/sink.hpp"

namespace ovra::publisher {

// Publishes each set at once, one PutMetricData request each, through the CloudWatch client,
// with the lines of PublishSets.
//
// A set whose request fails in a way a later attempt may cure (throttling, a 5xx answer, a
// time-out, a connection that failed, the budget or the process's stop cutting it) is not
// dropped: it is kept, with the line "kept <s> metric sets (<d> metrics) to send again"
// (warning), and sent again the way deferred publishing sends (deferred_sink.hpp: while the
// function runs, bounded, at the latest at shutdown). A request refused as invalid is not sent
// again. While sets are kept, new sets join them ("queued <s> metric sets (<d> metrics) behind
// those kept to send again", info) instead of a request each, so that a throttling CloudWatch
// gets fewer requests and the invocation does not wait on it; once they are sent, sets go out at
// once again. A set whose answer was lost after CloudWatch took it is sent twice (at least
// once, never lost).
class SyncSink : public MetricSink {
 public:
  SyncSink(std::shared_ptr<CloudWatchPutter> client, FunctionLevelMetrics funcMetrics,
           NamespaceParts ns, Host host, DeferredOptions retry = {},
           CancellationToken parent = CancellationToken::background());

  void Accept(const std::vector<MetricSet>& sets, PublishBudget& budget) override;
  // Once a set has been kept in this environment's life, the shutdown's last sets join the kept
  // ones, so that finish sends them together, one attempt at a time within the time left,
  // instead of spending that time on the client's back-off for a request of their own. Else they
  // are published at once, the client's back-off between attempts cut to 100 ms.
  void AcceptLast(const std::vector<MetricSet>& sets, PublishBudget& budget) override;
  void windowOpened() override;
  void windowClosed() override;
  void finish(PublishBudget& budget) override;

  // Sets kept to be sent again (tests).
  std::size_t pendingSets() const { return retry_ ? retry_->pendingSets() : 0; }

 private:
  // Publishes each set at once, keeping those that fail for now.
  void publish(const std::vector<MetricSet>& sets, PublishBudget& budget,
               const std::vector<OptionFn>& optFns);
  // A set and its datums, as the outbox of the sets to send again holds them.
  OutboxEntry entry(const MetricSet& set, std::vector<MetricDatum> data) const;

  std::shared_ptr<CloudWatchPutter> client_;
  FunctionLevelMetrics funcMetrics_;
  std::vector<Dimension> dimensions_;
  NamespaceParts ns_;
  std::string namespace_;  // the full namespace, for the size of kept sets' requests
  Host host_;
  DeferredOptions retryOptions_;
  CancellationToken parent_;
  bool open_ = false;
  // Made at the first set kept: most environments never need it, or its threads.
  std::unique_ptr<DeferredSink> retry_;
};

}  // namespace ovra::publisher
