#include "lifecycle/invocation.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "dispatcher/dispatcher.hpp"
#include "logging/logger.hpp"
#include "proc/cpustats.hpp"

namespace ovra::lifecycle {

namespace {

using std::chrono::nanoseconds;
using Clock = CancellationToken::Clock;

// 128-bit arithmetic: a deadline far in the future (or past) must not wrap around.
__extension__ using Int128 = __int128;

constexpr std::string_view kRuntimeDone = "platform.runtimeDone";

// Lambda's Shutdown phase lasts 2 s when external extensions are registered; SIGKILL follows.
// https://docs.aws.amazon.com/lambda/latest/dg/lambda-runtime-environment.html#runtimes-lifecycle-shutdown
constexpr std::chrono::seconds kShutdownPhase{2};
// Kept back from the stop's deadline for the last lines and the exit.
constexpr std::chrono::milliseconds kExitMargin{100};
// Kept back from the report wait for the last publications and the listener's stop, and from
// the last publications for the listener's stop.
constexpr std::chrono::milliseconds kAfterReportWait{600};
constexpr std::chrono::milliseconds kListenerReserve{200};

bool isOwnRuntimeDone(const TelemetryEvent& event, std::string_view requestId) {
  return event.Type == kRuntimeDone && event.Record.RequestID == requestId;
}

// After a SnapStart restore (dispatcher::RestoreWatch), before anything is sent: the AWS
// client's kept-alive connections and TLS sessions belong to the snapshot's time and to every
// copy of it, its TLS random generator is a clone, and the credentials it fetched from the
// container endpoint were the snapshot's. The window's CPU baseline needs nothing: its start
// sample is taken after the INVOKE, which comes after the restore.
// https://docs.aws.amazon.com/lambda/latest/dg/snapstart-uniqueness.html
void renewAfterRestore(processor::Processor& p) {
  logging::Logger.info(
      "Restored from a snapshot: connections, TLS sessions and credentials renewed");
  p.Fold.Restored = true;
  p.Fold.PendingInitDurationMs = 0;
  if (p.CloudWatchClient) p.CloudWatchClient->resetAfterRestore();
}

// Folds the events into sets and hands them to the sink, under the budget; restore events
// among them renew the clients first.
void publish(processor::Processor& p, std::vector<TelemetryEvent> events,
             publisher::PublishBudget& budget) {
  if (events.empty()) return;
  auto sets = dispatcher::FoldEvents(p.Fold, std::move(events), p.Metadata->current());
  if (p.Restore.afterFold(p.Fold)) renewAfterRestore(p);
  if (p.Sink && !sets.empty()) p.Sink->Accept(sets, budget);
}

// The SHUTDOWN event's deadline on the steady clock, within the Shutdown phase from now.
Clock::time_point shutdownDeadline(std::int64_t deadlineMs, WallTime wallNow) {
  const auto now = Clock::now();
  const auto phaseEnd = now + kShutdownPhase;
  if (deadlineMs <= 0) return phaseEnd;
  const auto left =
      std::chrono::milliseconds(deadlineMs) -
      std::chrono::duration_cast<std::chrono::milliseconds>(wallNow.time_since_epoch());
  if (left <= std::chrono::milliseconds(0)) return now;
  return std::min(phaseEnd, now + std::chrono::duration_cast<Clock::duration>(left));
}

}  // namespace

nanoseconds calculateTimeout(std::int64_t deadlineMs, nanoseconds safetyBuffer,
                             std::chrono::system_clock::time_point now) {
  const Int128 deadlineNs = static_cast<Int128>(deadlineMs) * 1'000'000;
  const Int128 nowNs = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const Int128 left = deadlineNs - nowNs - safetyBuffer.count();
  if (left <= 0) return nanoseconds(0);
  constexpr Int128 kMax = std::numeric_limits<nanoseconds::rep>::max();
  return nanoseconds(static_cast<nanoseconds::rep>(left > kMax ? kMax : left));
}

void handleInvoke(const CancellationToken& token, const extension::NextEventResponse& event,
                  processor::Processor& p) {
  const auto& log = logging::Logger;
  const std::string& requestId = event.RequestID;
  auto& queue = *p.TelemetryListener->LogEvents();
  if (p.Restore.atInvoke(p.host, p.flavour, p.Fold)) renewAfterRestore(p);

  // What was queued before the window (the previous invocation's report, most often), up to
  // this request's own runtimeDone if it is there already: a runtime that finished before the
  // extension got its INVOKE (the extension was still busy) has no window to measure, and its
  // set keeps zero CPU figures instead of those of a period after it ended.
  std::optional<TelemetryEvent> own;
  std::vector<TelemetryEvent> earlier;
  while (auto queued = queue.tryTake()) {
    if (isOwnRuntimeDone(*queued, requestId)) {
      own = std::move(*queued);
      break;
    }
    earlier.push_back(std::move(*queued));
  }
  std::optional<CPUData> start;
  if (own) {
    // No start sample: no CPU figures.
  } else if (auto sample = proc::GetCPUStats(p.host)) {
    start = std::move(*sample);
  } else {
    log.errorf("Error getting start CPU stats: %v", sample.error());
  }
  p.Fold.expectReport(requestId);
  // The function runs from here until its runtime is done: what publishing can do off the
  // billed time, it does now.
  if (p.Sink) p.Sink->windowOpened();
  // Every publication of this window, together, takes the budget at most. Those still running
  // when the process begins to stop are cut before its deadline.
  publisher::PublishBudget budget(p.PublishBudget, p.Stop->publications());

  // First drain: what was queued before the window.
  publish(p, std::move(earlier), budget);

  if (!own) {
    // The clock is read after the first drain, so the window ends at the deadline less the
    // safety buffer however long that drain took. The window token is released when this scope
    // ends, whichever way it ends.
    const ScopedToken window(token.childWithTimeout(
        calculateTimeout(event.DeadlineMs, safetyBufferTimeout, p.host.now())));
    // The wait takes every event as it comes: another request's sets are published while this
    // runtime runs (off the time after it), and a batch waiting for room in the queue never
    // holds back this request's runtimeDone. A runtimeDone of another request does not end the
    // window. An event and the token's end that are ready together may be taken in either order.
    for (;;) {
      auto outcome = queue.take(window.get());
      if (auto* taken = std::get_if<TelemetryEvent>(&outcome)) {
        if (isOwnRuntimeDone(*taken, requestId)) {
          own = std::move(*taken);
          break;
        }
        std::vector<TelemetryEvent> one;
        one.push_back(std::move(*taken));
        publish(p, std::move(one), budget);
        continue;
      }
      if (const auto* err = std::get_if<Error>(&outcome); err && err->is(Errc::kDeadlineExceeded)) {
        log.warn("Timeout detected before runtime done signal. The function may have timed out.");
      }
      break;
    }
  }
  if (p.Sink) p.Sink->windowClosed();
  if (own) log.debug("Runtime done signal received.");

  // Second drain: this request's runtimeDone and whatever came with it, with the window's CPU
  // figures, which go to this request's set alone.
  const dispatcher::DrainCpu cpu{.RequestID = requestId,
                                 .Start = start ? &*start : nullptr,
                                 .endSample = [&p, &log]() -> std::optional<CPUData> {
                                   auto sample = proc::GetCPUStats(p.host);
                                   if (sample) return std::move(*sample);
                                   log.errorf("unable to get cpu info, %v", sample.error());
                                   return std::nullopt;
                                 }};
  std::vector<TelemetryEvent> taken;
  if (own) taken.push_back(std::move(*own));
  dispatcher::ProcessTelemetryEvents(queue, std::move(taken), p.Fold, p.Metadata->current(), &cpu,
                                     p.Sink.get(), budget);
  p.Restore.windowEnded(p.Fold);
  log.infof("Finished processing for invocation %s", requestId);
}

void noteShutdownEvent(const extension::NextEventResponse& event, processor::Processor& p) {
  p.Stop->set(shutdownDeadline(event.DeadlineMs, p.host.now()));
}

void handleShutdown(processor::Processor& p) {
  const auto& log = logging::Logger;
  log.info("Handling shutdown...");
  // A failed next-event request gives no deadline: the Shutdown phase's own.
  p.Stop->set(Clock::now() + kShutdownPhase);
  const Clock::time_point end = *p.Stop->get() - kExitMargin;
  auto& queue = *p.TelemetryListener->LogEvents();

  // The platform sends an invocation's report once the next event has been asked for, so the
  // last invocation's report comes after SHUTDOWN: wait a little for every report still owed,
  // folding what arrives meanwhile.
  std::vector<MetricSet> sets;
  {
    const auto waitEnd =
        std::min(Clock::now() + std::chrono::duration_cast<Clock::duration>(p.ReportWait),
                 end - kAfterReportWait);
    const ScopedToken wait(CancellationToken::background().childWithDeadline(waitEnd));
    while (p.Fold.owesReports()) {
      auto outcome = queue.take(wait.get());
      auto* taken = std::get_if<TelemetryEvent>(&outcome);
      if (taken == nullptr) break;
      std::vector<TelemetryEvent> one;
      one.push_back(std::move(*taken));
      auto finished = dispatcher::FoldEvents(p.Fold, std::move(one), p.Metadata->current());
      std::move(finished.begin(), finished.end(), std::back_inserter(sets));
    }
  }

  // Final drain: everything queued now; telemetry that comes later is not published.
  auto rest = dispatcher::FoldEvents(p.Fold, dispatcher::takeQueued(queue), p.Metadata->current());
  std::move(rest.begin(), rest.end(), std::back_inserter(sets));
  if (p.Sink && !sets.empty()) {
    publisher::PublishBudget budget(p.PublishBudget, CancellationToken::background(),
                                    end - kListenerReserve);
    p.Sink->AcceptLast(sets, budget);
  }
  if (p.Sink) {
    publisher::PublishBudget budget(p.PublishBudget, CancellationToken::background(),
                                    end - kListenerReserve);
    p.Sink->finish(budget);
  }

  p.Sink.reset();
  p.CloudWatchClient.reset();
  p.TelemetryListener->Shutdown(std::max<nanoseconds>(nanoseconds(0), end - Clock::now()));
  log.info("Shutdown complete.");
}

}  // namespace ovra::lifecycle
