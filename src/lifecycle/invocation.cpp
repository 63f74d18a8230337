#include "lifecycle/invocation.hpp"

#include <limits>

#include "logging/logger.hpp"

namespace ovra::lifecycle {

namespace {

using std::chrono::nanoseconds;

// 128-bit arithmetic: a deadline far in the future (or past) must not wrap around.
__extension__ using Int128 = __int128;

// Empties the event queue without waiting. The events are dropped for now: folding them into
// metrics and publishing them is the dispatcher's job.
void drainEvents(processor::Processor& p) {
  auto& queue = *p.TelemetryListener->LogEvents();
  while (queue.tryTake()) {
  }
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

nanoseconds calculateTimeout(std::int64_t deadlineMs, nanoseconds safetyBuffer) {
  return calculateTimeout(deadlineMs, safetyBuffer, std::chrono::system_clock::now());
}

void handleInvoke(const CancellationToken& token, const extension::NextEventResponse& event,
                  processor::Processor& p) {
  const auto& log = logging::Logger;

  drainEvents(p);

  // The clock is read after the first drain, so the window ends at the deadline less the
  // safety buffer however long that drain took.
  const auto window =
      token.childWithTimeout(calculateTimeout(event.DeadlineMs, safetyBufferTimeout));
  auto outcome = p.RuntimeDoneChan->take(window);
  if (std::holds_alternative<bool>(outcome)) {
    log.debug("Runtime done signal received.");
  } else if (const auto* err = std::get_if<Error>(&outcome);
             err && err->is(Errc::kDeadlineExceeded)) {
    log.warn("Timeout detected before runtime done signal. The function may have timed out.");
  }

  drainEvents(p);
  log.infof("Finished processing for invocation %s", event.RequestID);
  window.release();
}

void handleShutdown(processor::Processor& p) {
  const auto& log = logging::Logger;
  log.info("Handling shutdown...");
  drainEvents(p);
  p.RuntimeDoneChan->close();
  p.CloudWatchClient.reset();
  p.TelemetryListener->Shutdown();
  log.info("Shutdown complete.");
}

}  // namespace ovra::lifecycle
