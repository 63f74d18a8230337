#pragma once

#include <chrono>
#include <cstdint>

#include "concurrency/cancellation.hpp"
#include "extension/client.hpp"
#include "processor/processor.hpp"

namespace ovra::lifecycle {

// How long before an invocation's deadline its window ends. 50 ms unless SAFETY_BUFFER_MS says
// otherwise; set once at start, before any other thread exists, and only read afterwards.
inline std::chrono::nanoseconds safetyBufferTimeout = std::chrono::milliseconds(50);

// The window's length: the time left until deadlineMs (milliseconds since the Unix epoch) less
// the safety buffer, and never below 0.
// now is the wall clock's reading.
std::chrono::nanoseconds calculateTimeout(std::int64_t deadlineMs,
                                          std::chrono::nanoseconds safetyBuffer,
                                          std::chrono::system_clock::time_point now);

// The invocation window of one INVOKE event, in this order:
//   1. a CPU sample ("Error getting start CPU stats: <error>" when it fails; the window goes on
//      without one);
//   2. a drain of what is already queued, without the sample;
//   3. a wait for one value of the runtime-done signal or for the end of the window token, a
//      child of token that ends at the deadline less the safety buffer (the clock is read after
//      the first drain). Neither has priority. A deadline gives a warning; a cancelled token
//      ends the wait without a line;
//   4. a drain with the start sample, then "Finished processing for invocation <id>".
// The window token is released when the window ends.
void handleInvoke(const CancellationToken& token, const extension::NextEventResponse& event,
                  processor::Processor& p);

// The shutdown sequence, in this order: "Handling shutdown...", a last drain without a CPU
// sample, close the runtime-done signal, drop the CloudWatch client, stop the listener (one
// second's grace), "Shutdown complete.". Telemetry queued after the last drain is not
// published. Teardown ends here: what the Processor still holds afterwards goes away without a
// line or a wait.
void handleShutdown(processor::Processor& p);

}  // namespace ovra::lifecycle
