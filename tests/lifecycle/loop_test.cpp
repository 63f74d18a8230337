// The lifecycle loop and the invocation window against a scripted Extensions API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "config/config.hpp"
#include "lifecycle/invocation.hpp"
#include "lifecycle/loop.hpp"
#include "logging/logger.hpp"
#include "support/fake_proc.hpp"
#include "support/log_capture.hpp"
#include "support/recording_putter.hpp"

namespace ovra::lifecycle {
namespace {

using namespace std::chrono_literals;

// Answers next-event requests from a script; an empty script holds the request until the
// token is done.
class ScriptedPlatform : public http::Client {
 public:
  std::mutex mu;
  std::deque<Result<http::Response>> answers;
  std::function<void()> onSend;

  Result<http::Response> send(const http::Request&, const CancellationToken& token) override {
    if (onSend) onSend();
    std::unique_lock lock(mu);
    if (answers.empty()) {
      lock.unlock();
      token.wait();
      return std::unexpected(Error::wrap("Get \"x\"", *token.error()));
    }
    auto r = std::move(answers.front());
    answers.pop_front();
    return r;
  }

  void event(std::string body) {
    http::Response r;
    r.status = 200;
    r.reason = "OK";
    r.body = std::move(body);
    answers.push_back(std::move(r));
  }
};

std::string invoke(std::string requestId, std::chrono::milliseconds in) {
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                            (std::chrono::system_clock::now() + in).time_since_epoch())
                            .count();
  return R"({"eventType":"INVOKE","requestId":")" + requestId + R"(","deadlineMs":)" +
         std::to_string(deadline) + "}";
}

// The worked example of two CPU samples: two processors, 100 ticks per second, one second apart.
const std::string kStartStat =
    "cpu  1000 0 200 10000 0 0 0 0 0 0\ncpu0 530 0 100 5000 0 0 0 0 0 0\n"
    "cpu1 470 0 100 5000 0 0 0 0 0 0\nintr 1 2 3 4 5 6 7 8 9 10 11\n";
const std::string kEndStat =
    "cpu  1060 0 210 10150 0 0 0 0 0 0\ncpu0 560 0 105 5090 0 0 0 0 0 0\n"
    "cpu1 500 0 105 5060 0 0 0 0 0 0\nintr 1 2 3 4 5 6 7 8 9 10 11\n";
// The runtime-done set of a runtime done of 40 ms between those samples, and without them.
const std::vector<double> kRuntimeDoneWithCpu = {512, 0, 0, 40, 2, 10, 40, 25, 600, 100, 700, 25};
const std::vector<double> kRuntimeDoneWithoutCpu = {512, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 25};
const std::vector<double> kReportSet = {84, 45.5, 46};
// The same between two samples of equal counters a second apart: no processor idled.
const std::vector<double> kRuntimeDoneBusyCpu = {512, 0, 0, 40, 2, 100, 100, 100, 0, 0, 0, 25};

TelemetryEvent runtimeDoneEvent(std::string requestId) {
  TelemetryEvent e;
  e.Type = "platform.runtimeDone";
  e.Record.RequestID = std::move(requestId);
  e.Record.Status = "success";
  e.Record.Metrics.DurationMs = 40;
  return e;
}

TelemetryEvent reportEvent(std::string requestId) {
  TelemetryEvent e;
  e.Type = "platform.report";
  e.Record.RequestID = std::move(requestId);
  e.Record.Status = "success";
  e.Record.Metrics = {.DurationMs = 45.5, .BilledDurationMs = 46, .MaxMemoryUsedMB = 84};
  return e;
}

class LifecycleLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::C.NameSpace = {.Company = "Halvorix", .Name = "lambda"};
    proc_.setStat(kStartStat);
    p_.host = proc_.host();
    // Every sample sees the uptime one second after the previous one (60 s, 61 s, ...): the
    // tick-rate query is the first thing a sample asks after the counters line.
    p_.host.clockTicks = [this]() -> Result<std::int64_t> {
      proc_.setUptime(std::to_string(60 + samples_++) + ".00 0.00\n");
      return 100;
    };
    p_.ExtensionClient = std::make_shared<extension::Client>(platform_, "127.0.0.1:1");
    auto listener = telemetry::NewTelemetryApiListener({});
    ASSERT_TRUE(listener);
    p_.TelemetryListener = *listener;
    p_.Metadata = std::make_shared<FunctionMetadata>(
        FunctionLevelMetrics{512, 25, "eu-west-1", "fn", "123456789012"});
    usePutter(putter_);
    safetyBufferTimeout = 50ms;
    p_.PublishBudget = 1500ms;
    p_.ReportWait = 0ms;
  }

  void usePutter(std::shared_ptr<test::RecordingPutter> putter) {
    putter_ = std::move(putter);
    p_.CloudWatchClient = putter_;
    p_.Sink = processor::newSink(putter_, p_.Metadata->current(), p_.host);
  }

  // What the listener does with a telemetry event: queue it.
  void deliver(TelemetryEvent event) { p_.TelemetryListener->LogEvents()->post(std::move(event)); }

  // The CPU counters one second on.
  void advanceCpu() { proc_.setStat(kEndStat); }

  // "level: message" of every line but those of the CPU samples and the drains, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : logs_.lines()) {
      if (l.pkg.empty()) out.push_back(l.level + ": " + l.msg);
    }
    return out;
  }

  // Every line, those of a component tagged with its pkg.
  std::vector<std::string> allLines() const {
    std::vector<std::string> out;
    for (const auto& l : logs_.lines())
      out.push_back(l.level + ": " + l.msg + (l.pkg.empty() ? "" : " [" + l.pkg + "]"));
    return out;
  }

  // The values of each published request, in order.
  std::vector<std::vector<double>> published() const { return putter_->values(); }

  test::FakeProc proc_;
  int samples_ = 0;
  std::shared_ptr<ScriptedPlatform> platform_ = std::make_shared<ScriptedPlatform>();
  std::shared_ptr<test::RecordingPutter> putter_ = std::make_shared<test::RecordingPutter>();
  processor::Processor p_;
  test::LogCapture logs_;
};

TEST_F(LifecycleLoopTest, InvokeUnknownAndShutdown) {
  deliver(runtimeDoneEvent("r1"));  // the runtime finished the first invocation at once
  platform_->event(invoke("r1", 10s));
  platform_->event(R"({"eventType":"invoke"})");
  platform_->event(invoke("r2", 60ms));  // no runtime-done: ends at the deadline less 50 ms
  platform_->event(R"({"eventType":"SHUTDOWN","shutdownReason":"spindown"})");
  run(CancellationToken::create(), p_);
  EXPECT_THAT(
      lines(),
      ::testing::ElementsAre(
          "info: Waiting for next event...", "info: Received INVOKE event for request ID: r1",
          "debug: Runtime done signal received.", "debug: company : Halvorix name : lambda \n",
          "info: Successfully pushed 12 metrics to CloudWatch",
          "info: Finished processing for invocation r1", "info: Waiting for next event...",
          "warning: Received unknown event type: invoke", "info: Waiting for next event...",
          "info: Received INVOKE event for request ID: r2",
          "warning: Timeout detected before runtime done signal. The function may have timed out.",
          "info: Finished processing for invocation r2", "info: Waiting for next event...",
          "info: Received SHUTDOWN event, reason: spindown", "info: Handling shutdown...",
          "info: Shutdown complete."));
}

TEST_F(LifecycleLoopTest, FailedRequestEndsTheLoopWithTheShutdownSequence) {
  http::Response r;
  r.status = 500;
  r.reason = "Internal Server Error";
  platform_->answers.push_back(r);
  run(CancellationToken::create(), p_);
  EXPECT_THAT(lines(),
              ::testing::ElementsAre("info: Waiting for next event...",
                                     "error: Error getting next event: request failed with status "
                                     "500 Internal Server Error. Exiting.",
                                     "info: Handling shutdown...", "info: Shutdown complete."));
}

TEST_F(LifecycleLoopTest, CancellationWhileWaitingForTheNextEvent) {
  auto token = CancellationToken::create();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  run(token, p_);
  canceller.join();
  EXPECT_THAT(lines(),
              ::testing::ElementsAre("info: Waiting for next event...",
                                     "info: Context cancelled, initiating shutdown.",
                                     "info: Handling shutdown...", "info: Shutdown complete."));
}

TEST_F(LifecycleLoopTest, CancellationDuringAWindowFinishesItAndLeavesSilently) {
  auto token = CancellationToken::create();
  deliver(reportEvent("r0"));  // of the previous invocation
  platform_->event(invoke("r1", 60s));
  std::thread canceller;
  // The termination signal comes while the window waits for its runtime done.
  putter_->setOnPut([&] {
    if (canceller.joinable()) return;
    canceller = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      token.cancel();
    });
  });
  const auto start = std::chrono::steady_clock::now();
  run(token, p_);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(lines(),
              ::testing::ElementsAre("info: Waiting for next event...",
                                     "info: Received INVOKE event for request ID: r1",
                                     "debug: company : Halvorix name : lambda \n",
                                     "info: Successfully pushed 3 metrics to CloudWatch",
                                     "info: Finished processing for invocation r1",
                                     "info: Handling shutdown...", "info: Shutdown complete."));
  EXPECT_EQ(published(), (std::vector<std::vector<double>>{kReportSet}));
}

// One window from end to end: the start sample, the first drain publishing the previous
// invocation's report, the wait ended by the runtime-done signal, the second drain with the CPU
// figures, the finished line.
TEST_F(LifecycleLoopTest, WindowEndsOnItsOwnRuntimeDone) {
  deliver(reportEvent("r0"));
  platform_->event(invoke("r1", 10s));
  platform_->event(R"({"eventType":"SHUTDOWN","shutdownReason":"spindown"})");
  bool delivered = false;
  putter_->setOnPut([&] {
    if (std::exchange(delivered, true)) return;
    advanceCpu();
    deliver(runtimeDoneEvent("r1"));
  });
  const auto start = std::chrono::steady_clock::now();
  run(CancellationToken::create(), p_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const std::string sample[] = {"debug: cpuData.TotalUserTimeMs: 10000.000000 Ms [cpustat]",
                                "debug: cpuData.TotalSystemTimeMs: 2000.000000 Ms [cpustat]",
                                "debug: cpuData.TotalIdleTimeMs: 100000.000000 Ms [cpustat]",
                                "debug: cpuData.UpTime: 60000.000000 Ms [cpustat]",
                                "debug: cpuData.TotalUserTimeMs: 10600.000000 Ms [cpustat]",
                                "debug: cpuData.TotalSystemTimeMs: 2100.000000 Ms [cpustat]",
                                "debug: cpuData.TotalIdleTimeMs: 101500.000000 Ms [cpustat]",
                                "debug: cpuData.UpTime: 61000.000000 Ms [cpustat]"};
  EXPECT_THAT(allLines(),
              ::testing::ElementsAre(
                  "info: Waiting for next event...",
                  "info: Received INVOKE event for request ID: r1", sample[0], sample[1], sample[2],
                  sample[3], "debug: received event type : platform.report [dispatcher]",
                  "debug: company : Halvorix name : lambda \n",
                  "info: Successfully pushed 3 metrics to CloudWatch",
                  "debug: Runtime done signal received.",
                  "debug: received event type : platform.runtimeDone [dispatcher]", sample[4],
                  sample[5], sample[6], sample[7], "debug: company : Halvorix name : lambda \n",
                  "info: Successfully pushed 12 metrics to CloudWatch",
                  "info: Finished processing for invocation r1", "info: Waiting for next event...",
                  "info: Received SHUTDOWN event, reason: spindown", "info: Handling shutdown...",
                  "info: Shutdown complete."));
  EXPECT_EQ(published(), (std::vector<std::vector<double>>{kReportSet, kRuntimeDoneWithCpu}));
}

// Another request's runtime done does not end the window: its set is published as it comes,
// without CPU figures, and the window lasts until the deadline less the safety buffer.
// A runtime that finished before its INVOKE reached the extension (the extension was still
// busy) has no window to measure: its set keeps zero CPU figures, not those of a period after
// it ended.
TEST_F(LifecycleLoopTest, ARuntimeDoneQueuedBeforeItsWindowGetsNoCpuFigures) {
  deliver(runtimeDoneEvent("r1"));
  platform_->event(invoke("r1", 10s));
  platform_->event(R"({"eventType":"SHUTDOWN"})");
  putter_->setOnPut([&] { advanceCpu(); });
  advanceCpu();
  run(CancellationToken::create(), p_);
  EXPECT_EQ(published(), (std::vector<std::vector<double>>{kRuntimeDoneWithoutCpu}));
}

TEST_F(LifecycleLoopTest, AnotherRequestsRuntimeDoneDoesNotEndTheWindow) {
  const auto start = std::chrono::steady_clock::now();
  platform_->event(invoke("r1", 300ms));  // ends at the deadline less 50 ms
  platform_->event(R"({"eventType":"SHUTDOWN"})");
  deliver(reportEvent("r0"));
  bool delivered = false;
  putter_->setOnPut([&] {
    if (std::exchange(delivered, true)) return;
    advanceCpu();
    deliver(runtimeDoneEvent("r0"));  // late, after its own window timed out
  });
  run(CancellationToken::create(), p_);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 240ms);
  EXPECT_THAT(
      lines(),
      ::testing::ElementsAre(
          "info: Waiting for next event...", "info: Received INVOKE event for request ID: r1",
          "debug: company : Halvorix name : lambda \n",
          "info: Successfully pushed 3 metrics to CloudWatch",
          "debug: company : Halvorix name : lambda \n",
          "info: Successfully pushed 12 metrics to CloudWatch",
          "warning: Timeout detected before runtime done signal. The function may have timed out.",
          "info: Finished processing for invocation r1", "info: Waiting for next event...",
          "info: Received SHUTDOWN event, reason: ", "info: Handling shutdown...",
          "info: Shutdown complete."));
  EXPECT_EQ(published(), (std::vector<std::vector<double>>{kReportSet, kRuntimeDoneWithoutCpu}));
}

TEST_F(LifecycleLoopTest, TheClockIsReadAfterTheFirstDrain) {
  // The first drain's publication takes a second of a window of 1.5 s: the window still ends at
  // the deadline less the safety buffer, not a second later.
  deliver(reportEvent("r0"));
  bool held = false;
  putter_->setOnPut([&] {
    if (!std::exchange(held, true)) std::this_thread::sleep_for(1s);
  });
  const auto start = std::chrono::steady_clock::now();
  platform_->event(invoke("r1", 1500ms));
  platform_->event(R"({"eventType":"SHUTDOWN"})");
  run(CancellationToken::create(), p_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2200ms);
  EXPECT_THAT(lines(), ::testing::Contains("warning: Timeout detected before runtime done signal. "
                                           "The function may have timed out."));
}

// A CloudWatch that never answers holds the window for the publishing budget, once for all its
// publications: the failures are error lines and the invocation goes on. A termination signal
// meanwhile does not cut the publication short; the window then ends early as usual.
TEST_F(LifecycleLoopTest, AHangingPublicationHoldsTheWindowForItsBudgetOnly) {
  const std::string failed =
      "error: failed to put metric data: operation error CloudWatch: PutMetricData, https "
      "response error StatusCode: 0, RequestID: , canceled, context deadline exceeded";
  for (const bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "signalled" : "not signalled");
    logs_.clear();
    usePutter(std::make_shared<test::RecordingPutter>());
    p_.Fold = {};
    p_.PublishBudget = 200ms;
    auto token = CancellationToken::create();
    deliver(reportEvent("r0"));
    platform_->event(invoke("r1", 10s));
    platform_->event(R"({"eventType":"SHUTDOWN"})");
    putter_->hangNext();
    std::thread canceller;
    bool first = true;
    putter_->setOnPut([&] {
      if (!std::exchange(first, false)) return;
      if (!signalled) {
        advanceCpu();
        deliver(runtimeDoneEvent("r1"));
        return;
      }
      canceller = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
      });
    });
    const auto start = std::chrono::steady_clock::now();
    run(token, p_);
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1s);
    std::vector<std::string> want = {"info: Waiting for next event...",
                                     "info: Received INVOKE event for request ID: r1",
                                     "debug: company : Halvorix name : lambda \n", failed};
    // A set cut by the budget is kept, not lost: the shutdown sends it.
    want.push_back("warning: kept 1 metric sets (3 metrics) to send again");
    if (signalled) {
      want.insert(want.end(),
                  {"info: Finished processing for invocation r1", "info: Handling shutdown...",
                   "info: Successfully pushed 1 metric sets (3 metrics) to CloudWatch"});
    } else {
      // The runtime-done set joins the kept one instead of waiting on CloudWatch again.
      want.insert(want.end(),
                  {"debug: Runtime done signal received.",
                   "info: queued 1 metric sets (12 metrics) behind those kept to send again",
                   "info: Finished processing for invocation r1", "info: Waiting for next event...",
                   "info: Received SHUTDOWN event, reason: ", "info: Handling shutdown...",
                   "info: Successfully pushed 2 metric sets (15 metrics) to CloudWatch"});
    }
    want.push_back("info: Shutdown complete.");
    EXPECT_EQ(lines(), want);
    platform_->answers.clear();
  }
}

// A runtime done that comes after its window timed out is published, without CPU figures, by
// the drain that finds it; the next window still waits for its own runtime done and gets the
// CPU figures.
TEST_F(LifecycleLoopTest, LateRuntimeDoneDoesNotEndTheNextWindow) {
  platform_->event(invoke("r1", 60ms));  // times out: no runtime done in time
  platform_->event(invoke("r2", 60s));
  platform_->event(R"({"eventType":"SHUTDOWN"})");
  // r1's runtime done arrives between the two windows, while the next event is asked for.
  int sends = 0;
  platform_->onSend = [&] {
    if (++sends == 2) deliver(runtimeDoneEvent("r1"));
  };
  // r2's runtime finishes while r1's set is published.
  bool delivered = false;
  putter_->setOnPut([&] {
    if (std::exchange(delivered, true)) return;
    advanceCpu();
    deliver(runtimeDoneEvent("r2"));
  });
  const auto start = std::chrono::steady_clock::now();
  run(CancellationToken::create(), p_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(
      lines(),
      ::testing::ElementsAre(
          "info: Waiting for next event...", "info: Received INVOKE event for request ID: r1",
          "warning: Timeout detected before runtime done signal. The function may have timed out.",
          "info: Finished processing for invocation r1", "info: Waiting for next event...",
          "info: Received INVOKE event for request ID: r2",
          // r2's first drain publishes r1's runtime done, without CPU figures.
          "debug: company : Halvorix name : lambda \n",
          "info: Successfully pushed 12 metrics to CloudWatch",
          "debug: Runtime done signal received.", "debug: company : Halvorix name : lambda \n",
          "info: Successfully pushed 12 metrics to CloudWatch",
          "info: Finished processing for invocation r2", "info: Waiting for next event...",
          "info: Received SHUTDOWN event, reason: ", "info: Handling shutdown...",
          "info: Shutdown complete."));
  EXPECT_EQ(published(),
            (std::vector<std::vector<double>>{kRuntimeDoneWithoutCpu, kRuntimeDoneWithCpu}));
}

TEST_F(LifecycleLoopTest, FailedStartSampleLeavesBothDrainsWithoutOne) {
  p_.host.ProcStatPath = proc_.statPath() + ".missing";
  deliver(reportEvent("r0"));
  platform_->event(invoke("r1", 10s));
  platform_->event(R"({"eventType":"SHUTDOWN"})");
  bool delivered = false;
  putter_->setOnPut([&] {
    if (!std::exchange(delivered, true)) deliver(runtimeDoneEvent("r1"));
  });
  run(CancellationToken::create(), p_);
  EXPECT_THAT(
      allLines(),
      ::testing::ElementsAre(
          "info: Waiting for next event...", "info: Received INVOKE event for request ID: r1",
          "error: Error getting start CPU stats: open " + p_.host.ProcStatPath +
              ": no such file or directory",
          "debug: received event type : platform.report [dispatcher]",
          "debug: company : Halvorix name : lambda \n",
          "info: Successfully pushed 3 metrics to CloudWatch",
          "debug: Runtime done signal received.",
          "debug: received event type : platform.runtimeDone [dispatcher]",
          "debug: company : Halvorix name : lambda \n",
          "info: Successfully pushed 12 metrics to CloudWatch",
          "info: Finished processing for invocation r1", "info: Waiting for next event...",
          "info: Received SHUTDOWN event, reason: ", "info: Handling shutdown...",
          "info: Shutdown complete."));
  EXPECT_EQ(published(), (std::vector<std::vector<double>>{kReportSet, kRuntimeDoneWithoutCpu}));
}

TEST_F(LifecycleLoopTest, ShutdownDrainsOnceMoreWithoutASampleThenDropsTheClient) {
  deliver(runtimeDoneEvent("r0"));
  platform_->event(R"({"eventType":"SHUTDOWN","shutdownReason":"timeout"})");
  run(CancellationToken::create(), p_);
  EXPECT_THAT(
      allLines(),
      ::testing::ElementsAre(
          "info: Waiting for next event...", "info: Received SHUTDOWN event, reason: timeout",
          "info: Handling shutdown...",
          "debug: received event type : platform.runtimeDone [dispatcher]",
          "debug: company : Halvorix name : lambda \n",
          "info: Successfully pushed 12 metrics to CloudWatch", "info: Shutdown complete."));
  EXPECT_EQ(published(), (std::vector<std::vector<double>>{kRuntimeDoneWithoutCpu}));
  EXPECT_EQ(p_.CloudWatchClient, nullptr);
  EXPECT_EQ(p_.Sink, nullptr);
}

// The platform sends the last invocation's report after SHUTDOWN: the shutdown waits for it,
// shutdown.report_wait_ms at most, and publishes it.
TEST_F(LifecycleLoopTest, ShutdownWaitsForTheLastReport) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> reportAfter;  // after the SHUTDOWN is asked for
    std::vector<std::vector<double>> want;
  };
  const Case cases[] = {
      {"the report comes", 50ms, {kRuntimeDoneBusyCpu, kReportSet}},
      {"the report never comes", std::nullopt, {kRuntimeDoneBusyCpu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usePutter(std::make_shared<test::RecordingPutter>());
    p_.Fold = {};
    p_.Stop = std::make_shared<StopDeadline>(processor::Processor::kStopReserve);
    p_.ReportWait = 300ms;
    proc_.setStat(kStartStat);
    platform_->event(invoke("r1", 10s));
    platform_->event(R"({"eventType":"SHUTDOWN","shutdownReason":"spindown"})");
    putter_->setOnPut(nullptr);
    std::thread reporter;
    std::thread runtime;
    int sends = 0;
    platform_->onSend = [&] {
      if (++sends == 1) {
        // The runtime finishes once the window is open.
        runtime = std::thread([&] {
          std::this_thread::sleep_for(20ms);
          deliver(runtimeDoneEvent("r1"));
        });
      } else if (sends == 2 && c.reportAfter) {
        reporter = std::thread([&, after = *c.reportAfter] {
          std::this_thread::sleep_for(after);
          deliver(reportEvent("r1"));
        });
      }
    };
    const auto start = std::chrono::steady_clock::now();
    run(CancellationToken::create(), p_);
    const auto took = std::chrono::steady_clock::now() - start;
    if (runtime.joinable()) runtime.join();
    if (reporter.joinable()) reporter.join();
    EXPECT_EQ(published(), c.want);
    if (c.reportAfter) {
      EXPECT_GE(took, *c.reportAfter);
      EXPECT_LT(took, 300ms) << "no longer than the report";
    } else {
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 1s);
    }
  }
}

// Whatever is left when SHUTDOWN comes ends before its deadline: the report wait, the last
// publications (a CloudWatch that hangs here) and the listener's grace are shortened to fit.
TEST_F(LifecycleLoopTest, ShutdownEndsBeforeItsDeadline) {
  p_.ReportWait = 1500ms;
  deliver(runtimeDoneEvent("r0"));  // its report never comes
  putter_->hangNext();
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                            (std::chrono::system_clock::now() + 1s).time_since_epoch())
                            .count();
  platform_->event(R"({"eventType":"SHUTDOWN","deadlineMs":)" + std::to_string(deadline) + "}");
  const auto start = std::chrono::steady_clock::now();
  run(CancellationToken::create(), p_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 950ms);
  EXPECT_THAT(lines(),
              ::testing::Contains(::testing::StartsWith("error: failed to put metric data")));
  EXPECT_EQ(lines().back(), "info: Shutdown complete.");
}

TEST_F(LifecycleLoopTest, ACancelledTokenLeavesAtOnceWithoutAWord) {
  auto token = CancellationToken::create();
  token.cancel();
  run(token, p_);
  EXPECT_THAT(lines(),
              ::testing::ElementsAre("info: Handling shutdown...", "info: Shutdown complete."));
}

TEST_F(LifecycleLoopTest, NegativeSafetyBufferLengthensTheWindowPastTheDeadline) {
  safetyBufferTimeout = -100ms;
  platform_->event(invoke("r1", 0ms));
  platform_->event(R"({"eventType":"SHUTDOWN"})");
  const auto start = std::chrono::steady_clock::now();
  run(CancellationToken::create(), p_);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  EXPECT_THAT(lines(), ::testing::Contains("warning: Timeout detected before runtime done signal. "
                                           "The function may have timed out."));
  EXPECT_THAT(lines(), ::testing::Contains("info: Received SHUTDOWN event, reason: "));
}

}  // namespace
}  // namespace ovra::lifecycle
