#include "lifecycle/entry.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "lifecycle/invocation.hpp"

namespace ovra::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(SafetyBufferTest, ParsesOnlyPlainSignedDecimals) {
  const std::pair<std::string_view, std::optional<std::chrono::nanoseconds>> cases[] = {
      {"+200", 200ms},
      {"-100", -100ms},
      {"0", 0ms},
      {"0050", 50ms},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {" 10", std::nullopt},
      {"10ms", std::nullopt},
      {"+", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"9223372036854775808", std::nullopt},  // outside the signed 64-bit range
      // Inside the range but too many nanoseconds for 64 bits: clamped, never wrapped.
      {"9223372036854775807", std::chrono::nanoseconds::max()},
      {"-9223372036854775808", std::chrono::nanoseconds::min()},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parseSafetyBuffer(text), want) << text;
}

// The test variable can only shorten the start-up budget.
TEST(StartupBudgetTest, ItsFullLengthUnlessTheTestVariableNamesLess) {
  EXPECT_LT(kStartupBudget, 9s) << "the start-up must end within 9 s of exec";
  const std::pair<std::optional<std::string>, std::chrono::nanoseconds> cases[] = {
      {std::nullopt, kStartupBudget}, {"1500", 1500ms},          {"8899", 8899ms},
      {"8900", kStartupBudget},       {"60000", kStartupBudget}, {"0", kStartupBudget},
      {"-5", kStartupBudget},         {"", kStartupBudget},      {"1.5", kStartupBudget},
      {"1500ms", kStartupBudget},     {" 100", kStartupBudget},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(startupBudget(value), want) << value.value_or("<unset>");
  }
}

TEST(ExtensionNameTest, TakesTheLastPathElement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/extensions/ovra-lambda-extension", "ovra-lambda-extension"},
      {"ovra-lambda-extension", "ovra-lambda-extension"},
      {"/opt/extensions/ext/", "ext"},
      {"/opt/extensions/ext///", "ext"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"./x", "x"},
  };
  for (const auto& [argv0, want] : cases)
    EXPECT_EQ(extensionNameFromArgv0(argv0), want) << argv0;
}

TEST(CalculateTimeoutTest, DeadlineLessBufferNeverBelowZero) {
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  const std::int64_t nowMs = 1'700'000'000'000;
  struct Case {
    std::int64_t deadlineMs;
    std::chrono::nanoseconds buffer;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {nowMs + 3000, 50ms, 2950ms},
      {nowMs + 3000, -100ms, 3100ms},
      {nowMs + 3000, 0ms, 3000ms},
      {nowMs + 30, 50ms, 0ms},  // buffer larger than the time left
      {nowMs - 10, 0ms, 0ms},   // already past
      {0, 50ms, 0ms},           // absent deadline
      {std::numeric_limits<std::int64_t>::max(), std::chrono::nanoseconds::min(),
       std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculateTimeout(c.deadlineMs, c.buffer, now), c.want) << c.deadlineMs;
  }
}

}  // namespace
}  // namespace ovra::lifecycle
