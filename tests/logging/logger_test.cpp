#include "logging/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace ovra::logging {
namespace {

using Fields = std::vector<std::pair<std::string, FieldValue>>;

TEST(LogLineTest, MatchesTheDocumentedLayout) {
  const std::int64_t t = 1714564800;  // 2024-05-01T12:00:00Z
  struct Case {
    const char* name;
    Level level;
    Fields fields;
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"base logger",
       Level::kInfo,
       {{"service", std::string("ovra-lambda-extension")}},
       "Waiting for next event...",
       R"({"level":"info","msg":"Waiting for next event...","service":"ovra-lambda-extension","time":"2024-05-01T12:00:00Z"})"},
      {"component field sorts between msg and service",
       Level::kDebug,
       {{"service", std::string("s")}, {"pkg", std::string("telemetryListener")}},
       "m",
       R"({"level":"debug","msg":"m","pkg":"telemetryListener","service":"s","time":"2024-05-01T12:00:00Z"})"},
      {"capitals sort before small letters",
       Level::kWarning,
       {{"b", std::int64_t{1}}, {"Z", true}, {"a", 2.5}},
       "",
       R"({"Z":true,"a":2.5,"b":1,"level":"warning","msg":"","time":"2024-05-01T12:00:00Z"})"},
      {"clashing fields move aside",
       Level::kError,
       {{"msg", std::string("mine")}, {"time", std::int64_t{3}}, {"level", std::string("x")}},
       "real",
       R"({"fields.level":"x","fields.msg":"mine","fields.time":3,"level":"error","msg":"real","time":"2024-05-01T12:00:00Z"})"},
      {"html-sensitive characters and controls are escaped",
       Level::kInfo,
       {},
       "a<b>&\"\\\n\t\x01",
       R"({"level":"info","msg":"a\u003cb\u003e\u0026\"\\\n\t\u0001","time":"2024-05-01T12:00:00Z"})"},
      {"plain runs between escapes; DEL is written as it is",
       Level::kInfo,
       {},
       "say \"hi\" to <all>, then\x7f stop",
       R"({"level":"info","msg":"say \"hi\" to \u003call\u003e, then)"
       "\x7f"
       R"( stop","time":"2024-05-01T12:00:00Z"})"},
      {"invalid UTF-8 is replaced, valid UTF-8 kept",
       Level::kInfo,
       {},
       "\xff\xc3\xa9\xe2\x80\xa8",
       R"({"level":"info","msg":"\ufffdé\u2028","time":"2024-05-01T12:00:00Z"})"},
      {"records are embedded as objects in field order",
       Level::kInfo,
       {{"metrics", RawJson{R"({"Memoryallocated":128,"Region":"eu-west-1"})"}}},
       "Fetched",
       R"({"level":"info","metrics":{"Memoryallocated":128,"Region":"eu-west-1"},"msg":"Fetched","time":"2024-05-01T12:00:00Z"})"},
      {"large and small numbers",
       Level::kInfo,
       {{"big", 1e21}, {"small", 1e-7}, {"n", -0.5}},
       "",
       R"({"big":1e+21,"level":"info","msg":"","n":-0.5,"small":1e-7,"time":"2024-05-01T12:00:00Z"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLine(c.level, c.fields, c.msg, t, 0), c.want + "\n") << c.name;
  }
}

TEST(LogLineTest, TimeIsRfc3339InTheLocalZone) {
  const std::int64_t t = 1714564800;
  EXPECT_EQ(formatTime(t, 0), "2024-05-01T12:00:00Z");
  EXPECT_EQ(formatTime(t, 2 * 3600), "2024-05-01T14:00:00+02:00");
  EXPECT_EQ(formatTime(t, -(5 * 3600 + 30 * 60)), "2024-05-01T06:30:00-05:30");
}

TEST(MessageTest, PlainCallsJoinWithABlankOnlyBetweenNonTexts) {
  EXPECT_EQ(join({"[client:Register] Registering using baseURL", "http://x"}),
            "[client:Register] Registering using baseURLhttp://x");
  EXPECT_EQ(join({"statusCode ", 403}), "statusCode 403");
  EXPECT_EQ(join({1, 2}), "1 2");
  EXPECT_EQ(join({1, "a", 2.5, true}), "1a2.5 true");
  EXPECT_EQ(join({1e21, 123456.0, 1234567.0, 0.0001, 0.00001}),
            "1e+21 123456 1.234567e+06 0.0001 1e-05");
}

TEST(MessageTest, FormatVerbs) {
  const Error err = Error::wrap("outer", Error("inner"));
  struct Case {
    std::string_view fmt;
    std::vector<Arg> args;
    std::string want;
  };
  const Case cases[] = {
      {"id: %s", {"abc"}, "id: abc"},
      {"n=%d", {42}, "n=42"},
      {"%f ms", {12.5}, "12.500000 ms"},
      // The special values by name, as Go writes them, not printf's -nan and inf.
      {"%f %f %f",
       {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(), -0.0},
       "NaN NaN -0.000000"},
      {"%f %f",
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
       "+Inf -Inf"},
      {"%f", {1e20 / 3}, "33333333333333331968.000000"},
      {"err: %v / %w", {err, err}, "err: outer: inner / outer: inner"},
      {"100%% %s", {"done"}, "100% done"},
      {"missing %s", {}, "missing %!s(MISSING)"},
      {"wrong %d", {"text"}, "wrong %!d(string=text)"},
      {"company : %s name : %s \n", {"Halvorix", "lambda"}, "company : Halvorix name : lambda \n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format(c.fmt, c.args), c.want) << c.fmt;
}

TEST(LevelTest, ParsesLogLevel) {
  const std::pair<std::string_view, Level> cases[] = {
      {"", Level::kInfo},       {"verbose", Level::kInfo}, {"DEBUG", Level::kDebug},
      {"Debug", Level::kDebug}, {"WARN", Level::kWarning}, {"warning", Level::kWarning},
      {"panic", Level::kPanic}, {"fatal", Level::kFatal},  {"error", Level::kError},
      {"trace", Level::kTrace}, {"info", Level::kInfo},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parseLevel(text), want) << text;
}

class CapturedLoggerTest : public ::testing::Test {
 protected:
  void init(Level threshold) {
    InitWith(
        [this](std::string_view line) {
          lines_.emplace_back(line);
          return true;
        },
        threshold);
  }
  std::vector<std::string> lines_;
};

TEST_F(CapturedLoggerTest, ThresholdFiltersAndDerivedLoggersShareTheSink) {
  init(Level::kInfo);
  auto pkg = Logger.withField("pkg", "dispatcher");
  pkg.debugf("received event type : %s", "platform.report");
  pkg.info("a", "b");
  Logger.warn("w");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(
      lines_[0],
      ::testing::StartsWith(
          R"({"level":"info","msg":"ab","pkg":"dispatcher","service":"ovra-lambda-extension","time":")"));
  EXPECT_THAT(lines_[1],
              ::testing::StartsWith(
                  R"({"level":"warning","msg":"w","service":"ovra-lambda-extension","time":")"));
}

TEST_F(CapturedLoggerTest, ErrorFieldsAreWrittenAsTheirText) {
  init(Level::kInfo);
  Logger.withField("error", Error::wrap("a", Error("b"))).info("x");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], ::testing::StartsWith(R"({"error":"a: b","level":"info")"));
}

TEST_F(CapturedLoggerTest, UnencodableLineGoesToStandardError) {
  init(Level::kInfo);
  ::testing::internal::CaptureStderr();
  Logger.withField("v", std::numeric_limits<double>::quiet_NaN()).info("x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(
      err,
      "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: NaN\n");
}

TEST_F(CapturedLoggerTest, ConcurrentLinesNeverInterleave) {
  init(Level::kInfo);
  auto work = [](int id) {
    for (int i = 0; i < 200; ++i)
      Logger.infof("worker %d line %d", id, i);
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  ASSERT_EQ(lines_.size(), 400u);
  for (const auto& l : lines_) {
    EXPECT_EQ(l.front(), '{');
    EXPECT_EQ(l.substr(l.size() - 2), "}\n");
  }
}

TEST(FatalTest, EndsTheProcessWithStatusOneEvenWhenFiltered) {
  EXPECT_EXIT(
      {
        InitWith([](std::string_view) { return true; }, Level::kPanic);
        Logger.fatalf("Failed to load configuration: %v", Error("x"));
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        InitWith(
            [](std::string_view line) {
              std::fputs(std::string(line).c_str(), stderr);
              return true;
            },
            Level::kInfo);
        Logger.fatalf("Failed to setup extension: %v", Error("boom"));
      },
      ::testing::ExitedWithCode(1), R"("level":"fatal","msg":"Failed to setup extension: boom")");
}

}  // namespace
}  // namespace ovra::logging
