// The per-invocation aggregation: CPU utilization between two samples, and drains of the event
// queue into at most one published metric set.
#include "dispatcher/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "config/config.hpp"
#include "proc/cpustats.hpp"
#include "support/fake_proc.hpp"
#include "support/log_capture.hpp"
#include "support/recording_putter.hpp"

namespace ovra::dispatcher {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// -- CPU utilization -------------------------------------------------------------------------

class CpuMetricsTest : public ::testing::Test {
 protected:
  // The end sample that PopulateCPUMetrics takes: per-core lines of (label, idle ticks).
  void setEnd(std::vector<std::pair<std::string, long>> cores, long totalIdle, double uptimeS) {
    std::string stat = "cpu 1060 0 210 " + std::to_string(totalIdle) + " 0 0 0 0 0 0\n";
    for (const auto& [label, idle] : cores)
      stat += label + " 0 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
    proc_.setStat(stat + "intr 1 2 3 4 5 6 7 8 9 10 11\n");
    proc_.setUptime(std::to_string(uptimeS) + " 0\n");
  }

  static CPUData start(std::map<std::string, double> cores, double totalIdleMs = 100000,
                       double uptimeMs = 60000) {
    return {.TotalUserTimeMs = 10000,
            .TotalSystemTimeMs = 2000,
            .TotalIdleTimeMs = totalIdleMs,
            .UpTime = uptimeMs,
            .IndividualCPUIdleTimes = std::move(cores)};
  }

  TelemetryReportMetrics populate(const CPUData& from, CpuMetric before = {}) {
    TelemetryReportMetrics metrics;
    metrics.CpuMetrics = before;
    PopulateCPUMetrics(from, metrics, proc_.host());
    return metrics;
  }

  test::FakeProc proc_;
  test::LogCapture logs_{logging::Level::kInfo};
};

TEST_F(CpuMetricsTest, WorkedExample) {
  // Two processors, 100 ticks per second; both samples read from files.
  proc_.setStat(
      "cpu  1000 0 200 10000 0 0 0 0 0 0\ncpu0 530 0 100 5000 0 0 0 0 0 0\n"
      "cpu1 470 0 100 5000 0 0 0 0 0 0\nintr 1 2 3 4 5 6 7 8 9 10 11\n");
  proc_.setUptime("60.00 0.00\n");
  auto startSample = proc::GetCPUStats(proc_.host());
  ASSERT_TRUE(startSample) << startSample.error().message();
  EXPECT_EQ(*startSample, start({{"cpu0", 50000}, {"cpu1", 50000}}));

  proc_.setStat(
      "cpu  1060 0 210 10150 0 0 0 0 0 0\ncpu0 560 0 105 5090 0 0 0 0 0 0\n"
      "cpu1 500 0 105 5060 0 0 0 0 0 0\nintr 1 2 3 4 5 6 7 8 9 10 11\n");
  proc_.setUptime("61.00 0.00\n");
  const auto metrics = populate(*startSample);
  EXPECT_EQ(metrics.CpuMetrics, (CpuMetric{.Cpucores = 2,
                                           .CpuMinUtil = 10,
                                           .CpuMaxUtil = 40,
                                           .CpuTotalUtil = 25,
                                           .CpuUserTimeMs = 600,
                                           .CpuSystemTimeMs = 100,
                                           .CpuTotalTimeMs = 700}));
  EXPECT_THAT(logs_.raw(), IsEmpty());
  // Only the CPU part is written.
  auto rest = metrics;
  rest.CpuMetrics = {};
  EXPECT_EQ(rest, TelemetryReportMetrics{});
}

// Edge cases of the min and max rules and of the arithmetic; none is clamped.
TEST_F(CpuMetricsTest, UtilizationTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, long>> endCores;  // idle ticks
    CPUData start;
    double wantMin, wantMax, wantTotal;
  };
  const std::vector<Case> cases = {
      {"a core missing from the start counts its idle time since boot",
       {{"cpu0", 5090}, {"cpu9", 50}},
       start({{"cpu0", 50000}}),
       // cpu0 900, cpu9 500: min idle 500, max idle 900
       10,
       50,
       25},
      {"every difference negative: the most idle stays 0",
       {{"cpu0", 4990}, {"cpu1", 4980}},
       start({{"cpu0", 50000}, {"cpu1", 50000}}),
       100,
       120,
       25},
      {"equal differences",
       {{"cpu0", 5050}, {"cpu1", 5050}},
       start({{"cpu0", 50000}, {"cpu1", 50000}}),
       50,
       50,
       25},
      {"idle beyond the uptime gives negative values",
       {{"cpu0", 5200}, {"cpu1", 5300}},
       start({{"cpu0", 50000}, {"cpu1", 50000}}, 10000),
       -200,
       -100,
       -4475},
      {"a NaN difference changes neither bound",
       {{"cpu0", 5090}, {"cpu1", 5060}, {"cpu2", 5000}},
       start({{"cpu0", 50000}, {"cpu1", 50000}, {"cpu2", kNaN}}),
       10,
       40,
       (3000.0 - 1500) / 3000 * 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setEnd(c.endCores, 10150, 61.0);
    const auto m = populate(c.start).CpuMetrics;
    EXPECT_EQ(m.Cpucores, static_cast<double>(c.endCores.size()));
    EXPECT_DOUBLE_EQ(m.CpuMinUtil, c.wantMin);
    EXPECT_DOUBLE_EQ(m.CpuMaxUtil, c.wantMax);
    EXPECT_DOUBLE_EQ(m.CpuTotalUtil, c.wantTotal);
    EXPECT_EQ(m.CpuTotalTimeMs, 700);
  }
  EXPECT_THAT(logs_.raw(), IsEmpty());
}

TEST_F(CpuMetricsTest, MultipliesBeforeDividingForTheCoresAndAfterForTheTotal) {
  // An uptime difference of 17 ms and idle differences of 10 ms: the order shows in the last
  // bit (41.1764705882353 against 41.17647058823529).
  setEnd({{"cpu0", 1}}, 1, 60.017);
  const auto m = populate(start({{"cpu0", 0}}, 0, 60000)).CpuMetrics;
  const double uptime = 60.017 * 1000 - 60000;
  EXPECT_EQ(m.CpuMaxUtil, ((uptime - 10) * 100) / uptime);
  EXPECT_NE(m.CpuMaxUtil, ((uptime - 10) / uptime) * 100);
  EXPECT_EQ(m.CpuTotalUtil, ((1 * uptime - 10) / (1 * uptime)) * 100);
  EXPECT_NE(m.CpuTotalUtil, ((1 * uptime - 10) * 100) / (1 * uptime));
}

TEST_F(CpuMetricsTest, NonPositiveUptimeLeavesTheUtilizationsAlone) {
  const CpuMetric before{.CpuMinUtil = 7, .CpuMaxUtil = 8, .CpuTotalUtil = 9};
  for (double uptimeS : {60.0, 59.0}) {
    logs_.clear();
    setEnd({{"cpu0", 5090}, {"cpu1", 5060}}, 10150, uptimeS);
    const auto m = populate(start({{"cpu0", 50000}, {"cpu1", 50000}}), before).CpuMetrics;
    EXPECT_EQ(m, (CpuMetric{.Cpucores = 2,
                            .CpuMinUtil = 7,
                            .CpuMaxUtil = 8,
                            .CpuTotalUtil = 9,
                            .CpuUserTimeMs = 600,
                            .CpuSystemTimeMs = 100,
                            .CpuTotalTimeMs = 700}));
    ASSERT_EQ(logs_.lines().size(), 1u);
    EXPECT_EQ(logs_.lines()[0].level, "warning");
    EXPECT_EQ(logs_.lines()[0].msg,
              "Adjusted uptime is zero or negative, cannot calculate CPU utilization.");
    EXPECT_EQ(logs_.lines()[0].pkg, "");
  }
  // A NaN uptime difference is not "zero or negative": it goes on, without a line.
  logs_.clear();
  setEnd({{"cpu0", 5090}}, 10150, 61.0);
  const auto m = populate(start({{"cpu0", 50000}}, 100000, kNaN)).CpuMetrics;
  EXPECT_TRUE(std::isnan(m.CpuMaxUtil));
  EXPECT_THAT(logs_.raw(), IsEmpty());
}

TEST_F(CpuMetricsTest, FailedEndSampleChangesNothing) {
  proc_.setStat("cpu 1 0 1 1 0 0 0 0 0 0\nintr 1\n");  // no per-core line
  TelemetryReportMetrics metrics;
  metrics.CpuMetrics.CpuUserTimeMs = 3;
  const auto before = metrics;
  PopulateCPUMetrics(start({{"cpu0", 1}}), metrics, proc_.host());
  EXPECT_EQ(metrics, before);
  ASSERT_EQ(logs_.lines().size(), 1u);
  EXPECT_EQ(logs_.lines()[0].level, "error");
  EXPECT_EQ(logs_.lines()[0].msg,
            "unable to get cpu info, per-core CPU data not found in file " + proc_.statPath());
  EXPECT_EQ(logs_.lines()[0].pkg, "");
}

// -- Drains ------------------------------------------------------------------------------------

TelemetryEvent event(std::string type, std::string status = "", double durationMs = 0) {
  TelemetryEvent e;
  e.Type = std::move(type);
  e.Record.Status = std::move(status);
  e.Record.Metrics.DurationMs = durationMs;
  return e;
}
TelemetryEvent initReport(double durationMs) {
  return event("platform.initReport", "", durationMs);
}
TelemetryEvent runtimeDone(double durationMs, std::string status = "success") {
  return event("platform.runtimeDone", std::move(status), durationMs);
}
TelemetryEvent report(double durationMs, std::int64_t billed, std::int64_t maxMemory,
                      std::string status = "success", std::vector<TelemetrySpan> spans = {}) {
  auto e = event("platform.report", std::move(status), durationMs);
  e.Record.Metrics.BilledDurationMs = billed;
  e.Record.Metrics.MaxMemoryUsedMB = maxMemory;
  // Never read: the configured memory comes from the function's metadata.
  e.Record.Metrics.MemorySizeMB = 999;
  e.Record.Metrics.InitDurationMs = 999;
  e.Record.Spans = std::move(spans);
  return e;
}

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override { config::C.NameSpace = {.Company = "Halvorix", .Name = "lambda"}; }

  void drain(std::vector<TelemetryEvent> events, const CPUData* start = nullptr,
             FunctionLevelMetrics fn = {512, 25, "eu-west-1", "fn", "123456789012"}) {
    for (auto& e : events)
      ASSERT_EQ(queue_.post(std::move(e)), PostResult::kPosted);
    ProcessTelemetryEvents(queue_, start, std::move(fn), putter_.get(), 1500ms, proc_.host());
    EXPECT_EQ(queue_.size(), 0u);
  }

  // The values of each published request, in order.
  std::vector<std::vector<double>> published() const { return putter_->values(); }

  BoundedQueue<TelemetryEvent> queue_{100};
  std::shared_ptr<test::RecordingPutter> putter_ = std::make_shared<test::RecordingPutter>();
  test::FakeProc proc_;
  test::LogCapture logs_;
};

// Values of the runtime-done set without CPU figures: memory, timeout, init, duration, seven CPU
// figures, concurrency limit.
std::vector<double> runtimeDoneSet(double memory, double timeout, double init, double duration,
                                   double concurrency = 25) {
  return {memory, timeout, init, duration, 0, 0, 0, 0, 0, 0, 0, concurrency};
}

TEST_F(DrainTest, ChoiceOfTheSetTable) {
  using Sets = std::vector<std::vector<double>>;
  struct Case {
    std::string name;
    std::vector<TelemetryEvent> events;
    Sets want;
    FunctionLevelMetrics fn = {512, 25, "eu-west-1", "fn", "123456789012"};
  };
  const std::vector<Case> cases = {
      {"empty queue", {}, {}},
      {"init report alone", {initReport(125.5)}, {}},
      {"init report and runtime done",
       {initReport(125.5), runtimeDone(40)},
       {runtimeDoneSet(512, 0, 125.5, 40)}},
      {"runtime done and report: only the report set",
       {initReport(125.5), runtimeDone(40, "timeout"), report(45.5, 46, 84)},
       {{84, 45.5, 46}}},
      {"report without a duration next to a runtime done",
       {report(0, 46, 84), runtimeDone(40)},
       {runtimeDoneSet(512, 0, 0, 40)}},
      {"timed-out runtime done without a duration", {runtimeDone(0, "timeout")}, {}},
      {"timed-out runtime done", {runtimeDone(3000, "timeout")}, {runtimeDoneSet(512, 1, 0, 3000)}},
      {"negative runtime duration", {runtimeDone(-5)}, {}},
      {"negative runtime duration with a report",
       {runtimeDone(-5), report(45.5, 46, 84)},
       {{84, 45.5, 46}}},
      {"NaN report duration falls back to the runtime-done set",
       {runtimeDone(40), report(kNaN, 1, 1)},
       {runtimeDoneSet(512, 0, 0, 40)}},
      {"two reports: a later zero keeps the earlier value",
       {report(45.5, 46, 84), report(0, 0, 90)},
       {{90, 45.5, 46}}},
      {"two runtime dones: the last non-zero wins",
       {runtimeDone(40), runtimeDone(-0.0), runtimeDone(0)},
       {runtimeDoneSet(512, 0, 0, 40)}},
      {"timeout stays once set",
       {runtimeDone(40, "timeout"), runtimeDone(50, "success")},
       {runtimeDoneSet(512, 1, 0, 50)}},
      {"status compared exactly",
       {runtimeDone(40, "Timeout"), runtimeDone(40, "timeout ")},
       {runtimeDoneSet(512, 0, 0, 40)}},
      {"types compared exactly",
       {event("Platform.Report", "", 45.5), event("platform.start", "", 1), event("", "", 1),
        event("platform.runtimedone", "", 1)},
       {}},
      {"memory and limit of 0 leave the fields at 0",
       {runtimeDone(40)},
       {runtimeDoneSet(0, 0, 0, 40, 0)},
       {0, 0, "eu-west-1", "fn", "123456789012"}},
      {"negative memory and limit are taken",
       {runtimeDone(40)},
       {runtimeDoneSet(-1, 0, 0, 40, -2)},
       {-1, -2, "eu-west-1", "fn", "123456789012"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putter_ = std::make_shared<test::RecordingPutter>();
    drain(c.events, nullptr, c.fn);
    EXPECT_EQ(published(), c.want);
  }
}

TEST_F(DrainTest, EveryEventIsLoggedInQueueOrder) {
  drain({event("platform.start"), runtimeDone(40), event("Platform.Report"), initReport(1)});
  std::vector<std::string> dispatcherLines;
  for (const auto& line : logs_.lines()) {
    if (line.pkg == "dispatcher") dispatcherLines.push_back(line.level + ": " + line.msg);
  }
  EXPECT_THAT(dispatcherLines, ElementsAre("debug: received event type : platform.start",
                                           "debug: received event type : platform.runtimeDone",
                                           "debug: received event type : Platform.Report",
                                           "debug: received event type : platform.initReport"));
}

TEST_F(DrainTest, EmptyQueueWritesNothingAndPublishesNothing) {
  drain({});
  EXPECT_THAT(logs_.raw(), IsEmpty());
  EXPECT_THAT(putter_->calls(), IsEmpty());
}

TEST_F(DrainTest, OnlyTheFirstSpanOfAReportIsLookedAt) {
  const TelemetrySpan overhead{.Name = "extensionOverhead", .Start = "t", .DurationMs = 12.5};
  const TelemetrySpan latency{.Name = "responseLatency", .Start = "t", .DurationMs = 1.25};
  struct Case {
    std::vector<std::vector<TelemetrySpan>> reports;  // spans of each report in the drain
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{{overhead}}, {"Extension overhead: 12.500000ms"}},
      {{{}}, {}},
      {{{latency, overhead}}, {}},
      {{{{.Name = "extensionOverhead", .Start = "", .DurationMs = 0}}},
       {"Extension overhead: 0.000000ms"}},
      {{{overhead}, {latency}}, {"Extension overhead: 12.500000ms"}},
      {{{{.Name = "ExtensionOverhead", .Start = "", .DurationMs = 3}}}, {}},
  };
  for (const auto& c : cases) {
    logs_.clear();
    std::vector<TelemetryEvent> events;
    for (const auto& spans : c.reports)
      events.push_back(report(45.5, 46, 84, "success", spans));
    drain(std::move(events));
    std::vector<std::string> lines;
    for (const auto& line : logs_.lines()) {
      if (line.msg.starts_with("Extension")) {
        EXPECT_EQ(line.level, "debug");
        EXPECT_EQ(line.pkg, "");
        lines.push_back(line.msg);
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(DrainTest, StartSampleAddsTheCpuFiguresAfterTheQueueIsEmpty) {
  proc_.setStat(
      "cpu  1060 0 210 10150 0 0 0 0 0 0\ncpu0 560 0 105 5090 0 0 0 0 0 0\n"
      "cpu1 500 0 105 5060 0 0 0 0 0 0\nintr 1 2 3 4 5 6 7 8 9 10 11\n");
  proc_.setUptime("61.00 0.00\n");
  const CPUData start{.TotalUserTimeMs = 10000,
                      .TotalSystemTimeMs = 2000,
                      .TotalIdleTimeMs = 100000,
                      .UpTime = 60000,
                      .IndividualCPUIdleTimes = {{"cpu0", 50000}, {"cpu1", 50000}}};
  drain({initReport(125.5), runtimeDone(40)}, &start);
  EXPECT_EQ(
      published(),
      (std::vector<std::vector<double>>{{512, 0, 125.5, 40, 2, 10, 40, 25, 600, 100, 700, 25}}));
  // The end sample's lines come after the events' lines, before the publication's.
  std::vector<std::string> order;
  for (const auto& line : logs_.lines())
    order.push_back(line.pkg.empty() ? line.msg : line.pkg);
  EXPECT_THAT(order, ElementsAre("dispatcher", "dispatcher", "cpustat", "cpustat", "cpustat",
                                 "cpustat", "company : Halvorix name : lambda \n",
                                 "Successfully pushed 12 metrics to CloudWatch"));

  // An empty drain with a start sample still takes the end sample, and publishes nothing.
  logs_.clear();
  putter_ = std::make_shared<test::RecordingPutter>();
  drain({}, &start);
  EXPECT_EQ(logs_.lines().size(), 4u);
  EXPECT_THAT(putter_->calls(), IsEmpty());
}

TEST_F(DrainTest, WithoutAClientNothingIsPublished) {
  ASSERT_EQ(queue_.post(runtimeDone(40)), PostResult::kPosted);
  ProcessTelemetryEvents(queue_, nullptr, {}, nullptr, 1500ms, proc_.host());
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_THAT(logs_.messages(), ElementsAre("received event type : platform.runtimeDone"));
}

TEST_F(DrainTest, TakesAValueWhosePosterWaitsForRoom) {
  // A full queue: the listener's post waits for room, and the drain takes its event too.
  BoundedQueue<TelemetryEvent> queue(1);
  ASSERT_EQ(queue.post(initReport(125.5)), PostResult::kPosted);
  std::thread poster([&] { queue.post(runtimeDone(40)); });
  while (queue.size() < 2)
    std::this_thread::yield();
  ProcessTelemetryEvents(queue, nullptr, {512, 25, "r", "f", "a"}, putter_.get(), 1500ms,
                         proc_.host());
  poster.join();
  EXPECT_EQ(published(), (std::vector<std::vector<double>>{runtimeDoneSet(512, 0, 125.5, 40)}));
}

}  // namespace
}  // namespace ovra::dispatcher
