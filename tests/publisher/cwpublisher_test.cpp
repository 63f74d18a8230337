// The two metric sets against the recording putter: names, units, order, values, dimensions,
// timestamps, namespace and the lines of each outcome.
#include "publisher/cwpublisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "support/recording_putter.hpp"

namespace ovra::publisher {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

// The fixed start of the test clock; each timestamp in these tests is kT0 plus the number of
// earlier clock readings, in milliseconds.
const WallTime kT0 = WallTime(std::chrono::seconds(1714564800));
// Each request's deadline in SetsShareOneBudget must fall between the time PublishSets is called
// and its return plus this budget.
constexpr std::chrono::milliseconds kBudget{1500};
// These parts give the namespace "Halvorix/AwsCustomMetric/lambda": company, the fixed middle
// part, then the name.
const NamespaceParts kNs{"Halvorix", "lambda"};

class PublishTest : public ::testing::Test {
 protected:
  // config::C is global and one test overwrites its namespace, so SetUp sets it again before each
  // test.
  void SetUp() override {
    config::C.NameSpace = {.Company = "Halvorix", .Name = "lambda"};
    // A host with no environment variables, so namespace lookups fall back to the configuration.
    host_ = Host::withEnv({});
    // Each reading of the clock is one millisecond after the previous one.
    host_.now = [this] { return kT0 + std::chrono::milliseconds(clockReads_++); };
  }

  // "level: message" of every line.
  std::vector<std::string> lines() const {
    // The pkg suffix appears only when a line has a package; the expectations compare these
    // strings exactly.
    std::vector<std::string> out;
    for (const auto& l : logs_.lines())
      out.push_back(l.level + ": " + l.msg + (l.pkg.empty() ? "" : " pkg=" + l.pkg));
    return out;
  }

  // Keeps name and unit in datum order, so ElementsAre checks the order as well as the content.
  static std::vector<std::pair<std::string, std::string>> shape(const PutMetricDataInput& input) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : input.MetricData)
      out.emplace_back(d.MetricName, d.Unit);
    return out;
  }
  // A datum without a Value shows up as -1, which no expected list contains, so a missing value
  // fails the comparison.
  static std::vector<double> values(const PutMetricDataInput& input) {
    std::vector<double> out;
    for (const auto& d : input.MetricData)
      out.push_back(d.Value.value_or(-1));
    return out;
  }

  Host host_;
  const CancellationToken token_ = CancellationToken::background();
  // Counts calls to host_.now. A test resets it to 0 to restart timestamps at kT0.
  int clockReads_ = 0;
  // Records each PutMetricData call with its input, options and token, in order.
  test::RecordingPutter putter_;
  // Captures debug lines as well, since lines() expects the namespace debug line. Tests that want
  // only info and above make their own LogCapture at kInfo.
  test::LogCapture logs_;
  // Positional fields: memory 512, concurrency limit 25, then region, function name and account,
  // which become the three dimensions.
  const FunctionLevelMetrics fn_{512, 25, "eu-west-1", "my-function", "123456789012"};
};

// Distinct values let each expected value show its source field. For example, total_memory reads
// 1024 from here rather than fn_'s 512, and report duration 45.5 differs from the function
// duration 40.5.
TelemetryReportMetrics aggregate() {
  return {.DurationMs = 45.5,
          .BilledDurationMs = 46,
          .MemorySizeMB = 1024,
          .MaxMemoryUsedMB = 84,
          .InitDurationMs = 125.25,
          .FuncDurationMs = 40.5,
          .Timeout = 1,
          .MaxConcurrencyLimit = 25,
          .ExtensionOverhead = 3.5,
          .CpuMetrics = {.Cpucores = 2,
                         .CpuMinUtil = 10,
                         .CpuMaxUtil = 40,
                         .CpuTotalUtil = 25,
                         .CpuUserTimeMs = 600,
                         .CpuSystemTimeMs = 100,
                         .CpuTotalTimeMs = 700}};
}

// The runtime-done set is one request of twelve datums in a fixed order. It is preceded by one
// debug line naming the namespace, which ends in a space and a newline.
TEST_F(PublishTest, RunTimeDoneSet) {
  PublishRunTimeDoneMetrics(putter_, aggregate(), fn_, kNs, token_, host_);
  const auto calls = putter_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& input = calls[0].input;
  EXPECT_EQ(input.Namespace, "Halvorix/AwsCustomMetric/lambda");
  EXPECT_THAT(
      shape(input),
      ElementsAre(Pair("lambda.total_memory(mb)", "Megabytes"), Pair("lambda.timeOut", "Count"),
                  Pair("lambda.init_duration(ms)", "Milliseconds"),
                  Pair("lambda.function_invocation_duration(ms)", "Milliseconds"),
                  Pair("lambda.cpu_num_Cores", "Count"),
                  Pair("lambda.cpu_min_utilization(%)", "Percent"),
                  Pair("lambda.cpu_max_utilization(%)", "Percent"),
                  Pair("lambda.cpu_total_utilization(%)", "Percent"),
                  Pair("lambda.cpu_total_usertime(ms)", "Milliseconds"),
                  Pair("lambda.cpu_total_systemtime(ms)", "Milliseconds"),
                  Pair("lambda.cpu_total_time(ms)", "Milliseconds"),
                  Pair("lambda.max_concurrency_limit", "Count")));
  // Timeout 1 becomes lambda.timeOut and InitDurationMs 125.25 becomes init_duration, each in the
  // same position as its name in shape().
  EXPECT_THAT(values(input), ElementsAre(1024, 1, 125.25, 40.5, 2, 10, 40, 25, 600, 100, 700, 25));
  EXPECT_THAT(lines(), ElementsAre("debug: company : Halvorix name : lambda \n",
                                   "info: Successfully pushed 12 metrics to CloudWatch"));
}

// The report set is three datums: MaxMemoryUsedMB 84, DurationMs 45.5 and BilledDurationMs 46, in
// that order.
TEST_F(PublishTest, ReportSet) {
  PublishReportMetrics(putter_, aggregate(), fn_, kNs, token_, host_);
  const auto calls = putter_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(shape(calls[0].input),
              ElementsAre(Pair("lambda.memory_utilization(mb)", "Megabytes"),
                          Pair("lambda.duration(ms)", "Milliseconds"),
                          Pair("lambda.billed_duration(ms)", "Milliseconds")));
  EXPECT_THAT(values(calls[0].input), ElementsAre(84, 45.5, 46));
  EXPECT_THAT(lines(), ElementsAre("debug: company : Halvorix name : lambda \n",
                                   "info: Successfully pushed 3 metrics to CloudWatch"));
}

TEST_F(PublishTest, EveryDatumHasTheDimensionsAndItsOwnTimestamp) {
  // Runs with fn_ and with a default FunctionLevelMetrics, so the three dimensions are expected
  // even when they hold only the default field values.
  for (const auto& fn : {fn_, FunctionLevelMetrics{}}) {
    // Restarts timestamps at kT0 for each pass, since host_ is shared between passes.
    clockReads_ = 0;
    test::RecordingPutter putter;
    PublishRunTimeDoneMetrics(putter, aggregate(), fn, kNs, token_, host_);
    PublishReportMetrics(putter, aggregate(), fn, kNs, token_, host_);
    // Dimension order is function name, region, account, and vector equality checks that order.
    const std::vector<Dimension> dims = {{"AWS_FunctionName", fn.FuncName},
                                         {"AWS_Region", fn.Region},
                                         {"AWS_Account", fn.AccountID}};
    int reading = 0;
    for (const auto& call : putter.calls()) {
      for (const auto& datum : call.input.MetricData) {
        EXPECT_EQ(datum.Dimensions, dims) << datum.MetricName;
        // Readings run on across both sets: the 12 runtime-done datums get kT0+0..11 ms and the 3
        // report datums kT0+12..14 ms, so each datum reads the clock once, in order.
        EXPECT_EQ(datum.Timestamp, kT0 + std::chrono::milliseconds(reading++)) << datum.MetricName;
      }
    }
    // 12 runtime-done datums plus 3 report datums.
    EXPECT_EQ(reading, 15);
    EXPECT_EQ(clockReads_, 15) << "one clock reading per datum";
  }
}

// Memory and limit are set to 0 rather than left unknown, so all 12 + 3 datums are still sent,
// each with value 0. An unset field is left out instead, as the next test shows.
TEST_F(PublishTest, AZeroAggregateStillSendsTheWholeSet) {
  TelemetryReportMetrics zero;
  zero.MemorySizeMB = 0;
  zero.MaxConcurrencyLimit = 0;
  PublishRunTimeDoneMetrics(putter_, zero, {}, kNs, token_, host_);
  PublishReportMetrics(putter_, zero, {}, kNs, token_, host_);
  const auto calls = putter_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(values(calls[0].input), std::vector<double>(12, 0.0));
  EXPECT_EQ(values(calls[1].input), std::vector<double>(3, 0.0));
}

// A memory size or concurrency limit that is not known is left out, never sent as 0; a value
// CloudWatch would refuse is left out with a warning, and the rest of the set still goes.
TEST_F(PublishTest, UnknownAndRefusedValuesAreLeftOut) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> memory;
    std::optional<std::int32_t> limit;
    double duration;
    std::vector<std::string> leftOut;
  };
  // The refused cases sit just past the bounds: 2^361 is about 4.7e108, above 1e100, and 2^-361 is
  // about 2.1e-109, a nonzero value below 1e-100.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"both known", 1024, 900, 12.5, {}},
      {"limit unknown", 1024, std::nullopt, 12.5, {"lambda.max_concurrency_limit"}},
      {"both unknown",
       std::nullopt,
       std::nullopt,
       12.5,
       {"lambda.total_memory(mb)", "lambda.max_concurrency_limit"}},
      {"NaN duration", 1024, 900, std::nan(""), {"lambda.function_invocation_duration(ms)"}},
      {"infinite duration", 1024, 900, inf, {"lambda.function_invocation_duration(ms)"}},
      {"beyond 2^360",
       1024,
       900,
       std::ldexp(1.0, 361),
       {"lambda.function_invocation_duration(ms)"}},
      {"below 2^-360",
       1024,
       900,
       std::ldexp(1.0, -361),
       {"lambda.function_invocation_duration(ms)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingPutter putter;
    // Starts from aggregate() so only memory, limit and function duration differ between cases.
    TelemetryReportMetrics m = aggregate();
    m.MemorySizeMB = c.memory;
    m.MaxConcurrencyLimit = c.limit;
    m.FuncDurationMs = c.duration;
    PublishRunTimeDoneMetrics(putter, m, fn_, kNs, token_, host_);
    const auto calls = putter.calls();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> names;
    for (const auto& d : calls[0].input.MetricData)
      names.push_back(d.MetricName);
    for (const auto& name : c.leftOut)
      EXPECT_THAT(names, ::testing::Not(::testing::Contains(name)));
    // For example, "both unknown" leaves out two names, so 10 of the 12 datums are sent.
    EXPECT_EQ(names.size(), 12 - c.leftOut.size());
    // Mirrors the refusal rule: not finite, above 1e100, or nonzero and below 1e-100. Unknown
    // memory or limit is left out without this line.
    const bool refused = !std::isfinite(c.duration) || c.duration > 1e100 ||
                         (c.duration != 0 && c.duration < 1e-100);
    EXPECT_EQ(logs_
                  .find("metric lambda.function_invocation_duration(ms) left out: CloudWatch "
                        "does not accept the value")
                  .size(),
              refused ? 1u : 0u);
    // Clears the capture so the next case counts only its own lines.
    logs_.clear();
  }
}

// Each set is one request under a token that ends with what is left of the budget; the
// publications of one budget share it, so a hanging CloudWatch holds them for it once.
TEST_F(PublishTest, SetsShareOneBudget) {
  // Report first, then runtime-done, so the calls come in that order with 3 and then 12 datums.
  const std::vector<MetricSet> sets = {
      {.Kind = SetKind::kReport, .RequestID = "r1", .Metrics = aggregate()},
      {.Kind = SetKind::kRuntimeDone, .RequestID = "r2", .Metrics = aggregate()}};
  {
    PublishBudget budget(kBudget);
    const auto before = CancellationToken::Clock::now();
    PublishSets(&putter_, sets, fn_, kNs, budget, host_);
    const auto after = CancellationToken::Clock::now();
    const auto calls = putter_.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The recording putter counts the options passed with a call; none are passed here.
    EXPECT_EQ(calls[0].options, 0u);
    EXPECT_EQ(calls[0].input.MetricData.size(), 3u);
    EXPECT_EQ(calls[1].input.MetricData.size(), 12u);
    for (const auto& call : calls) {
      ASSERT_TRUE(call.token.deadline().has_value());
      EXPECT_GE(*call.token.deadline(), before);
      // Each token's deadline comes from the shared budget at the moment its request starts, so it
      // lies inside the budget's span.
      EXPECT_LE(*call.token.deadline(), after + kBudget);
      // The token is finished by the time the call returns, even though both requests succeeded.
      EXPECT_TRUE(call.token.isDone()) << "the publication's token is released when it returns";
    }
  }

  // Captures only info and above, so the namespace debug lines drop out and just the error lines
  // remain.
  test::LogCapture info(logging::Level::kInfo);
  test::RecordingPutter hanging;
  // Both requests hang until their tokens end.
  hanging.hangNext();
  hanging.hangNext();
  // The first request uses up the 100 ms and the second starts with nothing left. The total stays
  // near 100 ms rather than 200, and left() ends at zero.
  PublishBudget budget(100ms);
  const auto start = std::chrono::steady_clock::now();
  PublishSets(&hanging, sets, fn_, kNs, budget, host_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1s) << "the second publication gets what is left, not a budget of its own";
  EXPECT_EQ(budget.left(), std::chrono::nanoseconds(0));
  std::vector<std::string> got;
  for (const auto& l : info.lines())
    got.push_back(l.level + ": " + l.msg);
  // StatusCode 0 and an empty RequestID: no response arrived before the deadline cancelled the
  // request.
  const std::string failed =
      "error: failed to put metric data: operation error CloudWatch: PutMetricData, https "
      "response error StatusCode: 0, RequestID: , canceled, context deadline exceeded";
  EXPECT_THAT(got, ElementsAre(failed, failed));

  // Without a client nothing is published.
  PublishSets(nullptr, sets, fn_, kNs, budget, host_);
  // Still two: the call with no client made no request.
  EXPECT_EQ(hanging.calls().size(), 2u);
}

TEST_F(PublishTest, NamespaceFromTheEnvironmentOrTheConfiguration) {
  // These are the fallbacks used when the environment lacks the NAMESPACE variables or leaves them
  // empty.
  config::C.NameSpace = {.Company = "Acme", .Name = "orders"};
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  // An empty variable counts as absent, as in the third case; a name containing "/" is used
  // unchanged, as in the fourth.
  const Case cases[] = {
      {{}, "Acme/AwsCustomMetric/orders"},
      {{{"NAMESPACE_NAME", "prod"}}, "Acme/AwsCustomMetric/prod"},
      {{{"NAMESPACE_COMPANY", ""}, {"NAMESPACE_NAME", ""}}, "Acme/AwsCustomMetric/orders"},
      {{{"NAMESPACE_COMPANY", "Initech"}, {"NAMESPACE_NAME", "a/b"}},
       "Initech/AwsCustomMetric/a/b"},
  };
  for (const auto& c : cases) {
    test::RecordingPutter putter;
    logs_.clear();
    Host host = Host::withEnv(c.env);
    // namespaceParts reads the environment through the host, so each case's map decides the
    // namespace.
    PublishReportMetrics(putter, aggregate(), fn_, namespaceParts(host), token_, host);
    EXPECT_EQ(putter.calls().at(0).input.Namespace, c.want);
    // "/AwsCustomMetric/" is 17 characters long. For "Acme/AwsCustomMetric/orders", slash is 4,
    // which gives company "Acme" and the name from index 21, "orders". find takes the first match,
    // so "a/b" survives whole.
    const auto slash = c.want.find("/AwsCustomMetric/");
    EXPECT_EQ(logs_.messages().at(0), "company : " + c.want.substr(0, slash) +
                                          " name : " + c.want.substr(slash + 17) + " \n");
  }
}

TEST_F(PublishTest, AFailureIsOneErrorLineAndTheNextCallPublishes) {
  // Only the next call fails; the second publication goes through, which shows that a failure
  // leaves no state behind.
  putter_.failNext(
      Error("operation error CloudWatch: PutMetricData, https response error StatusCode: 400, "
            "RequestID: r-1, api error Throttling: Rate exceeded"));
  test::LogCapture info(logging::Level::kInfo);
  PublishRunTimeDoneMetrics(putter_, aggregate(), fn_, kNs, token_, host_);
  PublishReportMetrics(putter_, aggregate(), fn_, kNs, token_, host_);
  EXPECT_EQ(putter_.calls().size(), 2u);
  std::vector<std::string> got;
  for (const auto& l : info.lines())
    got.push_back(l.level + ": " + l.msg + (l.pkg.empty() ? "" : " pkg=" + l.pkg));
  // The failed set gives one error line that carries the error's text unchanged, and no success
  // line; only the report set's 3 metrics are reported as pushed.
  EXPECT_THAT(got, ElementsAre("error: failed to put metric data: operation error CloudWatch: "
                               "PutMetricData, https response error StatusCode: 400, RequestID: "
                               "r-1, api error Throttling: Rate exceeded",
                               "info: Successfully pushed 3 metrics to CloudWatch"));
}

}  // namespace
}  // namespace ovra::publisher
