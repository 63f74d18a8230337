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
std::chrono::nanoseconds calculateTimeout(std::int64_t deadlineMs,
                                          std::chrono::nanoseconds safetyBuffer,
                                          std::chrono::system_clock::time_point now);
std::chrono::nanoseconds calculateTimeout(std::int64_t deadlineMs,
                                          std::chrono::nanoseconds safetyBuffer);

// The invocation window of one INVOKE event: drain what is queued, wait for the runtime-done
// signal or the deadline less the safety buffer, drain again.
void handleInvoke(const CancellationToken& token, const extension::NextEventResponse& event,
                  processor::Processor& p);

// The shutdown sequence: a last drain, close the runtime-done signal, drop the CloudWatch
// client, stop the listener.
void handleShutdown(processor::Processor& p);

}  // namespace ovra::lifecycle
