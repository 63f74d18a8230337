// The per-invocation aggregation: CPU utilization between two samples, and drains of the event
// queue into at most one published metric set.
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "config/config.hpp"
#include "proc/cpustats.hpp"
#include "publisher/sync_sink.hpp"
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

  // The figures between `from` and an end sample read from the fake /proc.
  TelemetryReportMetrics populate(const CPUData& from, CpuMetric before = {}) {
    TelemetryReportMetrics metrics;
    metrics.CpuMetrics = before;
    auto end = proc::GetCPUStats(proc_.host());
    EXPECT_TRUE(end) << end.error().message();
    if (end) PopulateCPUMetrics(from, *end, metrics);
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

// The environment's figures: the cgroup's own times, limit and utilization where both samples
// have them, the machine's otherwise; the busiest and least busy CPU always the machine's.
TEST_F(CpuMetricsTest, EnvironmentFigures) {
  EnvironmentCPUData a{.Machine = start({{"cpu0", 1000}, {"cpu1", 1000}}, 10000, 2000)};
  EnvironmentCPUData b{.Machine = start({{"cpu0", 1500}, {"cpu1", 1800}}, 11000, 3000)};
  a.Machine.TotalUserTimeMs = 100;
  b.Machine.TotalUserTimeMs = 700;
  const CpuMetric machine = EnvironmentCpuFigures(a, b);
  EXPECT_EQ(machine.CpuUserTimeMs, 600);
  EXPECT_EQ(machine.Cpucores, 2);

  a.HasCgroup = b.HasCgroup = true;
  a.CgroupUserTimeMs = 50;
  b.CgroupUserTimeMs = 350;
  a.CgroupSystemTimeMs = 10;
  b.CgroupSystemTimeMs = 110;
  const CpuMetric unlimited = EnvironmentCpuFigures(a, b);
  EXPECT_EQ(unlimited.CpuUserTimeMs, 300);
  EXPECT_EQ(unlimited.CpuSystemTimeMs, 100);
  EXPECT_EQ(unlimited.CpuTotalTimeMs, 400);
  EXPECT_EQ(unlimited.Cpucores, 2);
  EXPECT_DOUBLE_EQ(unlimited.CpuTotalUtil, 400.0 * 100 / (2 * 1000));
  EXPECT_EQ(unlimited.CpuMaxUtil, machine.CpuMaxUtil);
  EXPECT_EQ(unlimited.CpuMinUtil, machine.CpuMinUtil);

  b.CgroupCpus = 0.5;
  const CpuMetric limited = EnvironmentCpuFigures(a, b);
  EXPECT_EQ(limited.Cpucores, 0.5);
  EXPECT_DOUBLE_EQ(limited.CpuTotalUtil, 80);
  // One sample without the cgroup's times: the machine's figures.
  a.HasCgroup = false;
  EXPECT_EQ(EnvironmentCpuFigures(a, b), machine);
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

TelemetryEvent forRequest(std::string requestId, TelemetryEvent e) {
  e.Record.RequestID = std::move(requestId);
  return e;
}

// What a sequence of drains finishes: the kind and request of each set, in order, and the
// values that its publication carries.
struct Finished {
  std::vector<std::string> sets;  // "runtimeDone r1", "report r1", ...
  std::vector<std::vector<double>> values;
};

class FoldTest : public ::testing::Test {
 protected:
  void SetUp() override { config::C.NameSpace = {.Company = "Halvorix", .Name = "lambda"}; }

  // Folds each drain's events in turn (the CPU window, when given, goes with the last drain)
  // and publishes what they finish.
  Finished fold(std::vector<std::vector<TelemetryEvent>> drains, const WindowCpu* cpu = nullptr,
                FunctionLevelMetrics fn = {512, 25, "eu-west-1", "fn", "123456789012"}) {
    auto putter = std::make_shared<test::RecordingPutter>();
    publisher::SyncSink sink(putter, fn, {"Halvorix", "lambda"}, proc_.host());
    publisher::PublishBudget budget(1500ms);
    Finished out;
    for (std::size_t i = 0; i < drains.size(); ++i) {
      auto sets = FoldEvents(state_, std::move(drains[i]), fn);
      if (cpu != nullptr && i + 1 == drains.size()) AddWindowCpu(sets, *cpu);
      for (const auto& set : sets) {
        const char* kind = set.Kind == SetKind::kReport    ? "report "
                           : set.Kind == SetKind::kRequest ? "request "
                                                           : "runtimeDone ";
        out.sets.push_back(kind + set.RequestID);
      }
      sink.Accept(sets, budget);
    }
    out.values = putter->values();
    return out;
  }

  FoldState state_;
  test::FakeProc proc_;
  test::LogCapture logs_;
};

// Values of the runtime-done set without CPU figures: memory, timeout, init, duration, seven CPU
// figures, concurrency limit.
std::vector<double> runtimeDoneSet(double memory, double timeout, double init, double duration,
                                   double concurrency = 25) {
  return {memory, timeout, init, duration, 0, 0, 0, 0, 0, 0, 0, concurrency};
}

// Each request gets its own sets, whatever drain or batch its events come in, each once.
TEST_F(FoldTest, SetsPerRequestTable) {
  using Values = std::vector<std::vector<double>>;
  using Events = std::vector<TelemetryEvent>;
  struct Case {
    std::string name;
    std::vector<Events> drains;
    std::vector<std::string> sets;
    Values values;
    FunctionLevelMetrics fn = {512, 25, "eu-west-1", "fn", "123456789012"};
  };
  const std::vector<Case> cases = {
      {"nothing", {{}}, {}, {}},
      {"init report alone waits for the next runtime done",
       {{initReport(125.5)}, {}, {forRequest("r1", runtimeDone(40))}},
       {"runtimeDone r1"},
       {runtimeDoneSet(512, 0, 125.5, 40)}},
      {"the init duration goes to the first runtime-done set only",
       {{initReport(125.5), forRequest("r1", runtimeDone(40)), forRequest("r2", runtimeDone(50))}},
       {"runtimeDone r1", "runtimeDone r2"},
       {runtimeDoneSet(512, 0, 125.5, 40), runtimeDoneSet(512, 0, 0, 50)}},
      {"the previous report, then this request's runtime done, in one batch",
       {{forRequest("r1", report(45.5, 46, 84)), forRequest("r2", event("platform.start")),
         forRequest("r2", runtimeDone(40))}},
       {"report r1", "runtimeDone r2"},
       {{84, 45.5, 46}, runtimeDoneSet(512, 0, 0, 40)}},
      {"runtime done and report of one request: both sets",
       {{forRequest("r1", runtimeDone(40, "timeout")), forRequest("r1", report(45.5, 46, 84))}},
       {"runtimeDone r1", "report r1"},
       {runtimeDoneSet(512, 1, 0, 40), {84, 45.5, 46}}},
      {"a late runtime done after the next request's runtime done",
       {{forRequest("r2", runtimeDone(50))}, {forRequest("r1", runtimeDone(3000, "timeout"))}},
       {"runtimeDone r2", "runtimeDone r1"},
       {runtimeDoneSet(512, 0, 0, 50), runtimeDoneSet(512, 1, 0, 3000)}},
      {"a batch delivered again publishes nothing twice",
       {{forRequest("r1", runtimeDone(40)), forRequest("r1", report(45.5, 46, 84))},
        {forRequest("r1", runtimeDone(40)), forRequest("r1", report(45.5, 46, 84))}},
       {"runtimeDone r1", "report r1"},
       {runtimeDoneSet(512, 0, 0, 40), {84, 45.5, 46}}},
      {"records without a request id are never taken for repeats",
       {{runtimeDone(40), runtimeDone(50)}},
       {"runtimeDone ", "runtimeDone "},
       {runtimeDoneSet(512, 0, 0, 40), runtimeDoneSet(512, 0, 0, 50)}},
      {"report without a duration publishes nothing",
       {{forRequest("r1", report(0, 46, 84)), forRequest("r1", runtimeDone(40))}},
       {"runtimeDone r1"},
       {runtimeDoneSet(512, 0, 0, 40)}},
      {"timed-out runtime done without a duration", {{runtimeDone(0, "timeout")}}, {}, {}},
      {"negative and NaN durations publish nothing",
       {{forRequest("r1", runtimeDone(-5)), forRequest("r1", report(kNaN, 1, 1))}},
       {},
       {}},
      {"a report's zero fields stay zero",
       {{forRequest("r1", report(45.5, 0, 0, "timeout"))}},
       {"report r1"},
       {{0, 45.5, 0}}},
      {"status compared exactly",
       {{forRequest("r1", runtimeDone(40, "Timeout")),
         forRequest("r2", runtimeDone(40, "timeout "))}},
       {"runtimeDone r1", "runtimeDone r2"},
       {runtimeDoneSet(512, 0, 0, 40), runtimeDoneSet(512, 0, 0, 40)}},
      {"types compared exactly",
       {{event("Platform.Report", "", 45.5), event("platform.start", "", 1), event("", "", 1),
         event("platform.runtimedone", "", 1)}},
       {},
       {}},
      {"memory and limit of 0 leave the fields at 0",
       {{runtimeDone(40)}},
       {"runtimeDone "},
       {runtimeDoneSet(0, 0, 0, 40, 0)},
       {0, 0, "eu-west-1", "fn", "123456789012"}},
      {"negative memory and limit are taken",
       {{runtimeDone(40)}},
       {"runtimeDone "},
       {runtimeDoneSet(-1, 0, 0, 40, -2)},
       {-1, -2, "eu-west-1", "fn", "123456789012"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = {};
    const auto got = fold(c.drains, nullptr, c.fn);
    EXPECT_EQ(got.sets, c.sets);
    EXPECT_EQ(got.values, c.values);
  }
}

// Lambda Managed Instances (a request set per report) and SnapStart (the restore's duration
// in the next runtime-done set, the snapshot's init duration never).
TEST_F(FoldTest, FlavoursTable) {
  using Values = std::vector<std::vector<double>>;
  using Events = std::vector<TelemetryEvent>;
  const auto restoreReport = [](double ms) {
    return event("platform.restoreReport", "success", ms);
  };
  const auto withRestore = [](std::vector<double> set, double restore) {
    set.push_back(restore);
    return set;
  };
  struct Case {
    std::string name;
    bool managed = false;
    bool restored = false;
    std::vector<Events> drains;
    std::vector<std::string> sets;
    Values values;
    unsigned restores = 0;
  };
  const std::vector<Case> cases = {
      {"managed: each report finishes its own request set, in arrival order",
       true,
       false,
       {{forRequest("r1", event("platform.start")), forRequest("r2", event("platform.start")),
         forRequest("r2", event("platform.report", "success", 95.5)),
         forRequest("r1", event("platform.report", "timeout", 420.25))},
        {forRequest("r2", event("platform.report", "success", 95.5))}},
       {"request r2", "request r1"},
       {{95.5, 0}, {420.25, 1}}},
      {"managed: a report without a duration publishes nothing",
       true,
       false,
       {{forRequest("r1", event("platform.report", "success", 0))}},
       {},
       {}},
      {"the restore's duration goes to the next runtime-done set, once",
       false,
       false,
       {{initReport(125.5), event("platform.restoreStart"), event("platform.restoreRuntimeDone"),
         restoreReport(183.5), forRequest("r1", runtimeDone(40)),
         forRequest("r2", runtimeDone(50))}},
       {"runtimeDone r1", "runtimeDone r2"},
       {withRestore(runtimeDoneSet(512, 0, 0, 40), 183.5), runtimeDoneSet(512, 0, 0, 50)},
       1},
      {"an init report after the restore is the snapshot's",
       false,
       false,
       {{restoreReport(10)}, {initReport(125.5), forRequest("r1", runtimeDone(40))}},
       {"runtimeDone r1"},
       {withRestore(runtimeDoneSet(512, 0, 0, 40), 10)},
       1},
      {"restored from the start (snap-start): no init duration",
       false,
       true,
       {{initReport(125.5), forRequest("r1", runtimeDone(40))}},
       {"runtimeDone r1"},
       {runtimeDoneSet(512, 0, 0, 40)}},
      {"two restores count twice, each whichever of its events come",
       false,
       false,
       {{event("platform.restoreStart"), restoreReport(5)},
        {event("platform.restoreRuntimeDone"), restoreReport(0)}},
       {},
       {},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = {};
    state_.ManagedInstances = c.managed;
    state_.Restored = c.restored;
    const auto got = fold(c.drains);
    EXPECT_EQ(got.sets, c.sets);
    EXPECT_EQ(got.values, c.values);
    EXPECT_EQ(state_.RestoresSeen, c.restores);
  }
}

// On Managed Instances a request's platform.start makes its report owed, for the shutdown.
TEST_F(FoldTest, ManagedStartsOweReports) {
  state_.ManagedInstances = true;
  fold({{forRequest("r1", event("platform.start")), forRequest("r2", event("platform.start")),
         forRequest("r1", event("platform.report", "success", 5))}});
  EXPECT_TRUE(state_.owesReports());
  fold({{forRequest("r2", event("platform.report", "success", 5))}});
  EXPECT_FALSE(state_.owesReports());
}

// The window's CPU figures go to its own request's runtime-done set, and to no other.
TEST_F(FoldTest, CpuFiguresGoToTheWindowsOwnRequest) {
  const CPUData start{.TotalUserTimeMs = 10000,
                      .TotalSystemTimeMs = 2000,
                      .TotalIdleTimeMs = 100000,
                      .UpTime = 60000,
                      .IndividualCPUIdleTimes = {{"cpu0", 50000}, {"cpu1", 50000}}};
  const CPUData end{.TotalUserTimeMs = 10600,
                    .TotalSystemTimeMs = 2100,
                    .TotalIdleTimeMs = 101500,
                    .UpTime = 61000,
                    .IndividualCPUIdleTimes = {{"cpu0", 50900}, {"cpu1", 50600}}};
  const WindowCpu cpu{.RequestID = "r2", .Start = &start, .End = &end};
  const auto got =
      fold({{forRequest("r1", runtimeDone(3000, "timeout")), forRequest("r2", runtimeDone(40)),
             forRequest("r1", report(3001, 3001, 84))}},
           &cpu);
  EXPECT_EQ(got.sets, (std::vector<std::string>{"runtimeDone r1", "runtimeDone r2", "report r1"}));
  EXPECT_EQ(got.values,
            (std::vector<std::vector<double>>{runtimeDoneSet(512, 1, 0, 3000),
                                              {512, 0, 0, 40, 2, 10, 40, 25, 600, 100, 700, 25},
                                              {84, 3001, 3001}}));

  // Without an end sample (it failed) the set goes out without figures.
  state_ = {};
  const WindowCpu noEnd{.RequestID = "r2", .Start = &start, .End = nullptr};
  EXPECT_EQ(fold({{forRequest("r2", runtimeDone(40))}}, &noEnd).values,
            (std::vector<std::vector<double>>{runtimeDoneSet(512, 0, 0, 40)}));
}

// The shutdown waits for the reports still owed: a request's INVOKE or runtimeDone makes one
// owed, its report (with a duration or not) pays it.
TEST_F(FoldTest, OwedReports) {
  state_.expectReport("r1");
  fold({{forRequest("r2", runtimeDone(40))}});
  EXPECT_TRUE(state_.owesReports());
  fold({{forRequest("r1", report(45.5, 46, 84)), forRequest("r2", report(0, 0, 0))}});
  EXPECT_FALSE(state_.owesReports());
  // A late runtime done of a request whose report came already owes nothing, a report without
  // a duration included.
  fold({{forRequest("r1", runtimeDone(40)), forRequest("r2", runtimeDone(40))}});
  EXPECT_FALSE(state_.owesReports());
  state_.expectReport("");
  EXPECT_FALSE(state_.owesReports());
}

TEST_F(FoldTest, EveryEventIsLoggedInOrder) {
  fold({{event("platform.start"), runtimeDone(40), event("Platform.Report"), initReport(1)}});
  std::vector<std::string> dispatcherLines;
  for (const auto& line : logs_.lines()) {
    if (line.pkg == "dispatcher") dispatcherLines.push_back(line.level + ": " + line.msg);
  }
  EXPECT_THAT(dispatcherLines, ElementsAre("debug: received event type : platform.start",
                                           "debug: received event type : platform.runtimeDone",
                                           "debug: received event type : Platform.Report",
                                           "debug: received event type : platform.initReport"));
}

TEST_F(FoldTest, OnlyTheFirstSpanOfAReportIsLookedAt) {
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
    fold({std::move(events)});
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

// A drain takes what is queued, a value whose poster waits for room included, and hands the
// sets to the sink; without a sink nothing is published.
TEST_F(FoldTest, DrainTakesWhatIsQueued) {
  BoundedQueue<TelemetryEvent> queue(1);
  ASSERT_EQ(queue.post(initReport(125.5)), PostResult::kPosted);
  std::thread poster([&] { queue.post(forRequest("r1", runtimeDone(40))); });
  while (queue.size() < 2)
    std::this_thread::yield();
  auto putter = std::make_shared<test::RecordingPutter>();
  publisher::SyncSink sink(putter, {512, 25, "r", "f", "a"}, {"Halvorix", "lambda"}, proc_.host());
  publisher::PublishBudget budget(1500ms);
  ProcessTelemetryEvents(queue, {}, state_, {512, 25, "r", "f", "a"}, nullptr, &sink, budget);
  poster.join();
  EXPECT_EQ(putter->values(),
            (std::vector<std::vector<double>>{runtimeDoneSet(512, 0, 125.5, 40)}));
  EXPECT_EQ(queue.size(), 0u);

  ASSERT_EQ(queue.post(forRequest("r2", runtimeDone(40))), PostResult::kPosted);
  ProcessTelemetryEvents(queue, {}, state_, {}, nullptr, nullptr, budget);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(putter->calls().size(), 1u);
}

// -- Restores ---------------------------------------------------------------------------------

// A SnapStart restore is acted on once, whichever of its signs comes first.
TEST(RestoreWatchTest, EachRestoreOnce) {
  using Steady = RestoreWatch::Steady;
  const Steady::time_point t0{std::chrono::hours(1)};
  WallTime wall{std::chrono::hours(500000)};
  Host host = Host::withEnv({});
  host.now = [&wall] { return wall; };
  FoldState fold;

  // Default Lambda, clocks in step: nothing, however long between the invocations.
  RestoreWatch watch;
  EXPECT_FALSE(watch.atInvoke(host, Flavour::kDefault, fold, t0));
  wall += std::chrono::minutes(30);
  EXPECT_FALSE(watch.atInvoke(host, Flavour::kDefault, fold, t0 + std::chrono::minutes(30)));
  // The wall clock ahead of the monotonic one by more than the allowance: a restore.
  wall += std::chrono::hours(3);
  EXPECT_TRUE(watch.atInvoke(host, Flavour::kDefault, fold, t0 + std::chrono::minutes(31)));
  // Its restore events within that window are the same restore, and so are those that come
  // in the window's last drain.
  fold.RestoresSeen = 1;
  EXPECT_FALSE(watch.afterFold(fold));
  watch.windowEnded(fold);
  EXPECT_FALSE(watch.atInvoke(host, Flavour::kDefault, fold, t0 + std::chrono::minutes(32)));
  // A later restore told by its events alone.
  fold.RestoresSeen = 2;
  EXPECT_TRUE(watch.afterFold(fold));
  EXPECT_FALSE(watch.afterFold(fold));

  // snap-start: the first INVOKE comes after a restore; restore events that come after it in
  // the window are that restore.
  RestoreWatch snap;
  FoldState snapFold;
  EXPECT_TRUE(snap.atInvoke(host, Flavour::kSnapStart, snapFold, t0));
  snapFold.RestoresSeen = 1;
  snap.windowEnded(snapFold);
  EXPECT_FALSE(snap.atInvoke(host, Flavour::kSnapStart, snapFold, t0));
  // Events seen before the INVOKE tell it there.
  RestoreWatch early;
  EXPECT_TRUE(early.atInvoke(host, Flavour::kDefault, snapFold, t0));
  EXPECT_FALSE(early.afterFold(snapFold));
}

}  // namespace
}  // namespace ovra::dispatcher
