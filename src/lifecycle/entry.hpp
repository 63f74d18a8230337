#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/host.hpp"

namespace ovra::lifecycle {

// The longest the start-up sequence may take, counted from the moment the entry starts: it then
// ends with success or its stage's fatal line, whatever the platform and the AWS endpoints do.
// Lambda gives the whole Init phase (every extension's start-up, the runtime's, the function's
// static code) 10 s; the start-up ends within 9 s of exec, which leaves a second of it for the
// rest. The entry starts a few milliseconds after exec, and a loaded machine writes the fatal
// line some milliseconds after the deadline: 100 ms of the 9 s are kept for both.
// https://docs.aws.amazon.com/lambda/latest/dg/lambda-runtime-environment.html
inline constexpr std::chrono::milliseconds kStartupBudget{8900};

// The test-only variable that shortens kStartupBudget (a count of milliseconds below it), so
// that the end-to-end tests of a start-up that runs out of time need not wait the whole budget. Any
// other value is ignored.
inline constexpr std::string_view kStartupBudgetTestVariable = "OVRA_TEST_STARTUP_BUDGET_MS";

// kStartupBudget, or the shorter budget that the test variable's value names.
std::chrono::nanoseconds startupBudget(const std::optional<std::string>& testValue);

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
