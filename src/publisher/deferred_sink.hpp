#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/function_metrics.hpp"
#include "common/host.hpp"
#include "concurrency/cancellation.hpp"
#include "publisher/outbox.hpp"
#include "publisher/sink.hpp"

// Deferred publishing: finished sets wait in a bounded outbox and are sent, in as few
// PutMetricData requests as the API allows, on a task of their own while the function runs.
//
// Lambda bills an invocation until every extension has asked for the next event, and freezes
// the whole execution environment right after; the environment may be thawed for the next
// invocation much later, or only to be shut down.
// https://docs.aws.amazon.com/lambda/latest/dg/lambda-runtime-environment.html
// So:
//   - a request is started only inside an invocation window, before the function's runtime is
//     done (windowOpened .. windowClosed), never between its end and the next-event request;
//     the window never waits for a request;
//   - a request still waiting for its answer when the window closes goes on waiting through
//     the freeze: its answer, when it comes after the thaw, counts as any other. Its time limit
//     (the publishing budget) counts only time inside windows, so the freeze itself never makes
//     it time out and never leads to sending again what CloudWatch may have taken already;
//   - a request that fails (an error answer, a connection that could not be made or was cut,
//     its time limit) gives its sets back to the outbox for the next window's send; a failed
//     send is not repeated in the same window;
//   - at shutdown, after the last reports, whatever is left is sent within the stop's deadline,
//     again after short pauses when a request fails in a way a later attempt may cure; what
//     cannot be sent by then is reported with its count.
//
// Log lines, one per request: "Successfully pushed <s> metric sets (<d> metrics) to CloudWatch"
// (info), or "failed to put metric data: <error> (<s> metric sets, <d> metrics kept for the next
// send)" (error); at shutdown the sets of a failed request are lost ("... not published").
// When the outbox is full, "publish outbox full: dropped the <s> oldest metric sets (<d>
// metrics)" (warning).
namespace ovra::publisher {

struct DeferredOptions {
  // The outbox's bound, in datums; the oldest sets go first.
  std::size_t MaxDatums = 20'000;
  // How long the oldest set may wait before the outbox is sent; 0: at every window.
  std::chrono::nanoseconds FlushInterval = std::chrono::seconds(10);
  // How many sets may wait, whatever the interval: what is still waiting at shutdown has only
  // what is left of the Shutdown phase, so an environment that lives a few seconds must not
  // leave every set to it. 20 sets are about ten invocations: at most one request for ten.
  std::size_t MaxWaitingSets = 20;
  // How long one request may take, counted inside windows only.
  std::chrono::nanoseconds RequestBudget = std::chrono::milliseconds(1500);
};

class DeferredSink : public MetricSink {
 public:
  // Requests run under children of `parent` (cancelled when the process begins to stop).
  DeferredSink(std::shared_ptr<CloudWatchPutter> client, FunctionLevelMetrics funcMetrics,
               NamespaceParts ns, Host host, DeferredOptions options,
               CancellationToken parent = CancellationToken::background());
  // Ends the sending task; a request still running is abandoned. No line is written.
  ~DeferredSink() override;

  // Turns each set into its datums, stamped now, and queues them; nothing is sent here.
  void Accept(const std::vector<MetricSet>& sets, PublishBudget& budget) override;
  // Queues sets already turned into their datums (sets that failed to publish elsewhere:
  // failedNow holds them back until the next window).
  void Keep(std::vector<OutboxEntry> entries, bool failedNow);
  void windowOpened() override;
  void windowClosed() override;
  // Waits for a request in flight (within the budget), ends the sending task, then sends the
  // rest of the outbox under the budget on the calling thread.
  void finish(PublishBudget& budget) override;

  // For tests and the demo: sets and datums waiting, and requests made.
  std::size_t pendingSets() const;
  std::uint64_t requests() const;

 private:
  using Clock = std::chrono::steady_clock;

  void sendLoop(std::stop_token stop);
  void watchLoop(std::stop_token stop);
  // Under mu_: whether the sending task should start a request now.
  bool dueLocked(Clock::time_point now) const;
  // Under mu_: how long the request in flight has run inside windows.
  std::chrono::nanoseconds inFlightSpentLocked(Clock::time_point now) const;
  Result<PutMetricDataOutput> put(const OutboxBatch& batch, const CancellationToken& token);
  void logDropped(const Dropped& dropped) const;

  const std::shared_ptr<CloudWatchPutter> client_;
  const std::vector<Dimension> dimensions_;
  const std::string namespace_;
  const Host host_;
  const DeferredOptions options_;
  const CancellationToken parent_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Outbox outbox_;
  bool open_ = false;
  bool finishing_ = false;
  std::uint64_t window_ = 0;                       // windows opened so far
  std::optional<std::uint64_t> lastFailedWindow_;  // the window of the last failed request
  std::uint64_t requests_ = 0;
  std::uint64_t changes_ = 0;  // counts every change the two tasks wait for
  // The request in flight: its token, its window time before the current stretch, and when the
  // current stretch inside a window began (when a window is open).
  std::optional<CancellationToken> inFlight_;
  std::chrono::nanoseconds inFlightSpent_{0};
  Clock::time_point inFlightResumed_{};

  std::jthread sender_;
  std::jthread watchdog_;
};

}  // namespace ovra::publisher
