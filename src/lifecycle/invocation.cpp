#include "lifecycle/invocation.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "dispatcher/dispatcher.hpp"
#include "logging/logger.hpp"
#include "proc/cpustats.hpp"

namespace ovra::lifecycle {

namespace {

using std::chrono::nanoseconds;

// 128-bit arithmetic: a deadline far in the future (or past) must not wrap around.
__extension__ using Int128 = __int128;

// One drain of the event queue, with or without the window's start sample.
void drain(processor::Processor& p, const CPUData* cpuStatsStart) {
  dispatcher::ProcessTelemetryEvents(*p.TelemetryListener->LogEvents(), cpuStatsStart,
                                     p.FunctionMetrics, p.CloudWatchClient.get(), p.PublishBudget,
                                     p.host);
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

  std::optional<CPUData> start;
  if (auto sample = proc::GetCPUStats(p.host)) {
    start = std::move(*sample);
  } else {
    log.errorf("Error getting start CPU stats: %v", sample.error());
  }

  drain(p, nullptr);

  // The clock is read after the first drain, so the window ends at the deadline less the
  // safety buffer however long that drain took. The window token is released when this scope
  // ends, whichever way it ends.
  const ScopedToken window(token.childWithTimeout(
      calculateTimeout(event.DeadlineMs, safetyBufferTimeout, p.host.now())));
  // A value and the token's end that are ready together may be taken in either order.
  auto outcome = p.RuntimeDoneChan->take(window.get());
  if (std::holds_alternative<bool>(outcome)) {
    log.debug("Runtime done signal received.");
  } else if (const auto* err = std::get_if<Error>(&outcome);
             err && err->is(Errc::kDeadlineExceeded)) {
    log.warn("Timeout detected before runtime done signal. The function may have timed out.");
  }

  drain(p, start ? &*start : nullptr);
  log.infof("Finished processing for invocation %s", event.RequestID);
}

void handleShutdown(processor::Processor& p) {
  const auto& log = logging::Logger;
  log.info("Handling shutdown...");
  drain(p, nullptr);
  p.RuntimeDoneChan->close();
  p.CloudWatchClient.reset();
  p.TelemetryListener->Shutdown();
  log.info("Shutdown complete.");
}

}  // namespace ovra::lifecycle
