#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ovra::lifecycle {

// full, or the shorter duration that a test-only variable's value names (a count of
// milliseconds, at least 1); any other value, or a longer one, is ignored: such variables can
// only shorten what the process waits for.
inline std::chrono::nanoseconds shortenedForTests(const std::optional<std::string>& testValue,
                                                  std::chrono::nanoseconds full) {
  if (!testValue) return full;
  std::int64_t ms = 0;
  const char* end = testValue->data() + testValue->size();
  const auto [at, ec] = std::from_chars(testValue->data(), end, ms);
  if (ec != std::errc() || at != end || ms <= 0 || std::chrono::milliseconds(ms) > full) {
    return full;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace ovra::lifecycle
