#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/host.hpp"

namespace ovra::lifecycle {

// The process entry: brings the process up, runs the start-up sequence and the lifecycle loop,
// and returns the exit status (0 after a normal stop). A start-up failure ends the process with
// status 1 from inside.
int runMain(int argc, char** argv, const Host& host);

// SAFETY_BUFFER_MS: an optional sign and decimal digits within the signed 64-bit range, in
// milliseconds. Anything else gives nullopt (the caller keeps its default). A value whose count
// of nanoseconds does not fit 64 bits is clamped to the largest representable duration.
std::optional<std::chrono::nanoseconds> parseSafetyBuffer(std::string_view text);

// The last element of argv[0] read as a '/'-separated path, trailing '/' removed first;
// "" gives "." and a path of only '/' gives "/".
std::string extensionNameFromArgv0(std::string_view argv0);

}  // namespace ovra::lifecycle
