// Deferred publishing: the outbox's batching and bound, and the sending task against the
// recording putter, across windows, failures, a freeze and the shutdown.
#include "publisher/deferred_sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "publisher/account_wait.hpp"
#include "publisher/sync_sink.hpp"
#include "support/log_capture.hpp"
#include "support/recording_putter.hpp"

namespace ovra::publisher {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const WallTime kT0 = WallTime(std::chrono::seconds(1714564800));
const FunctionLevelMetrics kFn{512, 25, "eu-west-1", "my-function", "123456789012"};

OutboxEntry entryOf(std::size_t datums, std::size_t bytesEach = 100) {
  OutboxEntry e;
  e.Data.resize(datums);
  e.Bytes = datums * bytesEach;
  return e;
}

// -- the outbox --------------------------------------------------------------------------------

TEST(OutboxTest, TakesWholeSetsUpToTheRequestLimits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sets;  // datums of each set, oldest first
    std::size_t bytesEach;
    std::vector<std::size_t> requests;  // datums of each request taken in turn
  };
  const std::vector<Case> cases = {
      {"one set", {12}, 100, {12}},
      {"forty invocations' pairs in one request",
       std::vector<std::size_t>(80, 15),
       100,
       {990, 210}},
      {"1000 datums exactly", std::vector<std::size_t>(40, 25), 100, {1000}},
      {"a set that would pass 1000 starts the next", {500, 499, 12, 3}, 100, {999, 15}},
      {"1 MB before 1000 datums", {400, 400, 400}, 1000, {800, 400}},
      {"a set larger than a request goes alone", {1200, 3}, 100, {1200, 3}},
  };
  for (const auto& c : cases) {
    Outbox outbox(1'000'000);
    for (auto n : c.sets)
      outbox.add(entryOf(n, c.bytesEach));
    std::vector<std::size_t> got;
    while (!outbox.empty())
      got.push_back(outbox.take().datums());
    EXPECT_EQ(got, c.requests) << c.name;
  }
}

TEST(OutboxTest, DropsTheOldestWhenFullAndPutsFailedRequestsBackInOrder) {
  Outbox outbox(30);
  for (int i = 0; i < 3; ++i) {
    auto e = entryOf(12);
    e.RequestID = "r" + std::to_string(i);
    const auto dropped = outbox.add(std::move(e));
    EXPECT_EQ(dropped.Sets, i == 2 ? 1u : 0u);
    EXPECT_EQ(dropped.Datums, i == 2 ? 12u : 0u);
  }
  EXPECT_EQ(outbox.datums(), 24u);
  auto batch = outbox.take();
  ASSERT_EQ(batch.Entries.size(), 2u);
  EXPECT_EQ(batch.Entries[0].RequestID, "r1");
  auto newer = entryOf(3);
  newer.RequestID = "r3";
  outbox.add(std::move(newer));
  const auto dropped = outbox.putBack(std::move(batch));
  EXPECT_EQ(dropped.Sets, 0u);
  std::vector<std::string> order;
  for (auto& e : outbox.take().Entries)
    order.push_back(e.RequestID);
  EXPECT_THAT(order, ElementsAre("r1", "r2", "r3"));
}

// -- the sending task --------------------------------------------------------------------------

MetricSet runtimeDone(const std::string& id, double ms) {
  MetricSet s{.Kind = SetKind::kRuntimeDone, .RequestID = id, .Metrics = {}};
  s.Metrics.FuncDurationMs = ms;
  s.Metrics.MemorySizeMB = 128;
  s.Metrics.MaxConcurrencyLimit = 10;
  return s;
}
MetricSet report(const std::string& id, double ms) {
  MetricSet s{.Kind = SetKind::kReport, .RequestID = id, .Metrics = {}};
  s.Metrics.DurationMs = ms;
  return s;
}

class DeferredSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = Host::withEnv({});
    host_.now = [this] {
      std::lock_guard lock(clockMu_);
      return kT0 + std::chrono::milliseconds(clockReads_++);
    };
  }

  std::unique_ptr<DeferredSink> sink(DeferredOptions options) {
    return std::make_unique<DeferredSink>(putter_, kFn, NamespaceParts{"Halvorix", "lambda"}, host_,
                                          options);
  }

  // Waits (bounded) until the putter has seen n calls.
  void waitCalls(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (putter_->calls().size() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    ASSERT_GE(putter_->calls().size(), n);
  }

  void accept(DeferredSink& s, std::vector<MetricSet> sets) {
    PublishBudget unused(1s);
    s.Accept(sets, unused);
  }

  std::vector<std::string> messages(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : logs_.lines())
      if (std::string_view(l.msg).starts_with(prefix)) out.push_back(l.level + ": " + l.msg);
    return out;
  }

  Host host_;
  std::mutex clockMu_;
  int clockReads_ = 0;
  std::shared_ptr<test::RecordingPutter> putter_ = std::make_shared<test::RecordingPutter>();
  test::LogCapture logs_;
};

TEST_F(DeferredSinkTest, SendsOnlyInsideWindowsOneRequestForEverythingDue) {
  auto s = sink({.FlushInterval = 0ms});
  accept(*s, {runtimeDone("a", 10), report("z", 30)});
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(putter_->calls().empty()) << "nothing is sent outside a window";

  s->windowOpened();
  waitCalls(1);
  const auto call = putter_->calls()[0];
  EXPECT_EQ(call.input.Namespace, "Halvorix/AwsCustomMetric/lambda");
  ASSERT_EQ(call.input.MetricData.size(), 15u);
  // Stamped when accepted, one clock reading after another, not when sent.
  for (std::size_t i = 0; i < 15; ++i)
    EXPECT_EQ(call.input.MetricData[i].Timestamp, kT0 + std::chrono::milliseconds(i));
  EXPECT_EQ(call.input.MetricData[3].MetricName, "lambda.function_invocation_duration(ms)");
  EXPECT_EQ(call.input.MetricData[13].MetricName, "lambda.duration(ms)");
  s->windowClosed();
  ASSERT_TRUE(logs_.waitFor("Successfully pushed"));
  EXPECT_THAT(messages("Successfully"),
              ElementsAre("info: Successfully pushed 2 metric sets (15 metrics) to CloudWatch"));

  // Accepted after the runtime is done: waits for the next window.
  accept(*s, {runtimeDone("b", 11)});
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(putter_->calls().size(), 1u);
  s->windowOpened();
  waitCalls(2);
  EXPECT_EQ(s->pendingSets(), 0u);
}

TEST_F(DeferredSinkTest, FortyInvocationsMakeOneRequestAtShutdownAndAFullOutboxGoesAtOnce) {
  auto s = sink({.FlushInterval = 10s, .MaxWaitingSets = 1000});
  for (int i = 0; i < 40; ++i) {
    s->windowOpened();
    accept(*s, {report("r" + std::to_string(i - 1), 5)});
    s->windowClosed();
    accept(*s, {runtimeDone("r" + std::to_string(i), 3)});
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(putter_->calls().empty());
  PublishBudget budget(1500ms);
  s->finish(budget);
  ASSERT_EQ(putter_->calls().size(), 1u);
  EXPECT_EQ(putter_->calls()[0].input.MetricData.size(), 40u * 15u);
  EXPECT_EQ(s->pendingSets(), 0u);

  // 67 invocations' sets (1005 datums) hold a full request: sent in the window, not waiting for
  // the interval.
  auto full = sink({.FlushInterval = 600s});
  for (int i = 0; i < 67; ++i)
    accept(*full, {runtimeDone("f", 1), report("f", 1)});
  full->windowOpened();
  waitCalls(2);
  EXPECT_EQ(putter_->calls()[1].input.MetricData.size(), 990u);
  EXPECT_EQ(full->pendingSets(), 2u);
}

// By default at most 20 sets wait, whatever the interval: a short-lived environment does not
// leave forty invocations' sets to its shutdown.
TEST_F(DeferredSinkTest, AtMostTwentySetsWaitForTheInterval) {
  auto s = sink({.FlushInterval = 600s});
  for (int i = 0; i < 10; ++i) {
    s->windowOpened();
    accept(*s, {report("r" + std::to_string(i - 1), 5)});
    s->windowClosed();
    accept(*s, {runtimeDone("r" + std::to_string(i), 3)});
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(putter_->calls().empty()) << "nothing is sent between windows";
  s->windowOpened();
  waitCalls(1);
  s->windowClosed();
  EXPECT_EQ(putter_->calls()[0].input.MetricData.size(), 10u * 15u);
}

TEST_F(DeferredSinkTest, AFailedRequestKeepsItsSetsForTheNextWindow) {
  putter_->failNext(Error("api error Throttling: Rate exceeded"));
  auto s = sink({.FlushInterval = 0ms});
  accept(*s, {runtimeDone("a", 10)});
  s->windowOpened();
  ASSERT_TRUE(logs_.waitFor("failed to put metric data"));
  accept(*s, {report("a", 12)});
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(putter_->calls().size(), 1u) << "not asked again in the same window";
  s->windowClosed();
  s->windowOpened();
  waitCalls(2);
  const auto calls = putter_->calls();
  ASSERT_EQ(calls[1].input.MetricData.size(), 15u);
  // The same datums, their first timestamps unchanged.
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_EQ(calls[1].input.MetricData[i], calls[0].input.MetricData[i]);
  ASSERT_TRUE(logs_.waitFor("Successfully"));
  EXPECT_THAT(messages("failed"),
              ElementsAre("error: failed to put metric data: api error Throttling: Rate exceeded "
                          "(1 metric sets, 12 metrics kept for the next send)"));
}

TEST_F(DeferredSinkTest, AFreezeDoesNotCountAgainstARequestButAWindowDoes) {
  // The request waits for its answer while the window closes and the environment is frozen
  // (longer than the budget); after the thaw the answer comes: the sets are sent once.
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  putter_->setOnPut([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return answer; });
  });
  auto s = sink({.FlushInterval = 0ms, .RequestBudget = 100ms});
  accept(*s, {runtimeDone("a", 10)});
  s->windowOpened();
  while (s->requests() == 0)
    std::this_thread::sleep_for(1ms);
  s->windowClosed();
  std::this_thread::sleep_for(250ms);  // frozen
  s->windowOpened();
  {
    std::lock_guard lock(mu);
    answer = true;
  }
  cv.notify_all();
  waitCalls(1);
  ASSERT_TRUE(logs_.waitFor("Successfully pushed 1 metric sets"));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(putter_->calls().size(), 1u);
  EXPECT_EQ(s->pendingSets(), 0u);
  putter_->setOnPut(nullptr);

  // A request that hangs inside a window is cut at the budget and keeps its sets.
  putter_->hangNext();
  accept(*s, {report("a", 12)});
  s->windowClosed();
  s->windowOpened();
  ASSERT_TRUE(logs_.waitFor("failed to put metric data", 3s));
  EXPECT_EQ(s->pendingSets(), 1u);
}

TEST_F(DeferredSinkTest, FinishWaitsForTheRequestInFlightThenSendsTheRest) {
  std::latch release(1);
  putter_->setOnPut([&] { release.wait(); });
  auto s = sink({.FlushInterval = 0ms});
  accept(*s, {runtimeDone("a", 10)});
  s->windowOpened();
  while (s->requests() == 0)
    std::this_thread::sleep_for(1ms);
  s->windowClosed();
  accept(*s, {report("a", 12), runtimeDone("b", 4)});
  std::thread answer([&] {
    std::this_thread::sleep_for(50ms);
    release.count_down();
  });
  PublishBudget budget(1500ms);
  s->finish(budget);
  answer.join();
  const auto calls = putter_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input.MetricData.size(), 12u);
  EXPECT_EQ(calls[1].input.MetricData.size(), 15u);
  EXPECT_THAT(messages("Successfully"),
              ElementsAre("info: Successfully pushed 1 metric sets (12 metrics) to CloudWatch",
                          "info: Successfully pushed 2 metric sets (15 metrics) to CloudWatch"));
}

TEST_F(DeferredSinkTest, AFullOutboxDropsTheOldestWithOneWarning) {
  auto s = sink({.MaxDatums = 25, .FlushInterval = 10s});
  accept(*s, {runtimeDone("a", 1), report("a", 1), runtimeDone("b", 1), report("b", 1)});
  EXPECT_THAT(messages("publish outbox"),
              ElementsAre("warning: publish outbox full: dropped the 1 oldest metric sets "
                          "(12 metrics)"));
  EXPECT_EQ(s->pendingSets(), 3u);
}

// At shutdown a request that fails for now is sent again after a short pause while time is
// left, each request a single attempt (the client's back-off of seconds would not fit); one
// refused for good is not.
TEST_F(DeferredSinkTest, FinishSendsAgainWithinTheTimeLeft) {
  struct Case {
    const char* name;
    std::vector<Error> failures;
    std::size_t calls;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"one 500", {Error("api error InternalFailure", Errc::kUnavailable)}, 2, true},
      {"throttled twice",
       {Error("api error Throttling", Errc::kThrottled), Error("Throttling", Errc::kThrottled)},
       3,
       true},
      {"refused", {Error("api error InvalidParameterValue")}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putter_ = std::make_shared<test::RecordingPutter>();
    logs_.clear();
    for (const auto& failure : c.failures)
      putter_->failNext(failure);
    auto s = sink({.FlushInterval = 10s});
    accept(*s, {runtimeDone("a", 10), report("a", 12)});
    PublishBudget budget(1500ms);
    const auto start = std::chrono::steady_clock::now();
    s->finish(budget);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    const auto calls = putter_->calls();
    EXPECT_EQ(calls.size(), c.calls);
    for (const auto& call : calls) {
      EXPECT_EQ(call.options, 1u) << "one attempt per request";
    }
    EXPECT_EQ(messages("Successfully").size(), c.delivered ? 1u : 0u);
    // One line for the first failure, however many attempts follow.
    EXPECT_EQ(messages("failed to put metric data").size(), 1u);
  }
}

// sync: a set that fails for now is kept and sent once, in the next window, off the time after
// the function's runtime; one refused for good is not sent again.
TEST_F(DeferredSinkTest, SyncKeepsWhatFailedForNowAndSendsItInTheNextWindow) {
  struct Case {
    const char* name;
    std::optional<Error> failure;  // of the first set's first request
    bool kept;
  };
  const std::vector<Case> cases = {
      {"throttled", Error("api error Throttling: Rate exceeded", Errc::kThrottled), true},
      {"unavailable", Error("https response error StatusCode: 503", Errc::kUnavailable), true},
      {"timed out", Error("context deadline exceeded", Errc::kDeadlineExceeded), true},
      {"connection reset", Error("connection reset by peer", Errc::kTransport), true},
      {"refused", Error("api error InvalidParameterValue: bad"), false},
      {"delivered", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putter_ = std::make_shared<test::RecordingPutter>();
    logs_.clear();
    if (c.failure) putter_->failNext(*c.failure);
    SyncSink sync(putter_, kFn, {"Halvorix", "lambda"}, host_, {.RequestBudget = 500ms});
    PublishBudget budget(1500ms);
    sync.windowOpened();
    sync.Accept({runtimeDone("a", 10), report("a", 12)}, budget);
    sync.windowClosed();
    EXPECT_EQ(putter_->calls().size(), 2u);
    EXPECT_EQ(sync.pendingSets(), c.kept ? 1u : 0u);
    EXPECT_EQ(messages("kept 1 metric sets (12 metrics) to send again").size(), c.kept ? 1u : 0u);
    // Nothing is sent between windows. While a set is kept, a new one joins it instead of
    // making a request of its own; the next window sends them together.
    std::this_thread::sleep_for(20ms);
    sync.Accept({report("b", 13)}, budget);
    EXPECT_EQ(putter_->calls().size(), c.kept ? 2u : 3u);
    sync.windowOpened();
    if (c.kept) waitCalls(3);
    sync.windowClosed();
    PublishBudget last(1500ms);
    sync.finish(last);
    const auto calls = putter_->calls();
    ASSERT_EQ(calls.size(), 3u);
    if (c.kept) {
      ASSERT_EQ(calls[2].input.MetricData.size(), 15u);
      EXPECT_EQ(std::vector<MetricDatum>(calls[2].input.MetricData.begin(),
                                         calls[2].input.MetricData.begin() + 12),
                calls[0].input.MetricData);
    }
    EXPECT_EQ(sync.pendingSets(), 0u);
  }
}

// At shutdown, once CloudWatch has failed this environment, the last sets join the kept ones
// and go in one request; without a failure they are published at once, as every set is.
TEST_F(DeferredSinkTest, SyncShutdownSendsTheLastSetsWithTheKeptOnes) {
  for (const bool failedBefore : {true, false}) {
    SCOPED_TRACE(failedBefore ? "failed before" : "never failed");
    putter_ = std::make_shared<test::RecordingPutter>();
    if (failedBefore) putter_->failNext(Error("api error Throttling", Errc::kThrottled));
    SyncSink sync(putter_, kFn, {"Halvorix", "lambda"}, host_, {.RequestBudget = 500ms});
    PublishBudget budget(1500ms);
    sync.Accept({runtimeDone("a", 10)}, budget);
    sync.AcceptLast({report("a", 12)}, budget);
    EXPECT_EQ(putter_->calls().size(), failedBefore ? 1u : 2u);
    sync.finish(budget);
    const auto calls = putter_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].input.MetricData.size(), failedBefore ? 15u : 3u);
    // Either way one option: a single attempt in finish, or the client's back-off cut short.
    EXPECT_EQ(calls[1].options, 1u);
  }
}

// Sets wait while the account is unknown, and go first, in order, once it is known; at the end
// those still waiting are reported with their count.
TEST_F(DeferredSinkTest, SetsWaitForTheAccount) {
  auto metadata = std::make_shared<FunctionMetadata>(FunctionLevelMetrics{.Memoryallocated = 512,
                                                                          .MaxConcurrencyLimit = {},
                                                                          .Region = "eu-west-1",
                                                                          .FuncName = "fn",
                                                                          .AccountID = {}});
  std::vector<std::string> accounts;  // the account each publishing sink was made with
  AccountWait wait(metadata, [&](const FunctionLevelMetrics& known) {
    accounts.push_back(known.AccountID);
    return std::make_shared<SyncSink>(putter_, known, NamespaceParts{"Halvorix", "lambda"}, host_);
  });
  PublishBudget budget(1500ms);
  wait.windowOpened();
  wait.Accept({runtimeDone("a", 10)}, budget);
  wait.Accept({report("a", 12)}, budget);
  EXPECT_EQ(putter_->calls().size(), 0u);
  EXPECT_EQ(wait.heldSets(), 2u);

  metadata->update([](FunctionLevelMetrics& m) { m.AccountID = "123456789012"; });
  wait.Accept({runtimeDone("b", 4)}, budget);
  EXPECT_EQ(accounts, std::vector<std::string>{"123456789012"});
  const auto calls = putter_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].input.MetricData.size(), 12u);
  EXPECT_EQ(calls[1].input.MetricData.size(), 3u);
  EXPECT_EQ(calls[2].input.MetricData.size(), 12u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.input.MetricData[0].Dimensions[2].Value, "123456789012");
  }

  AccountWait never(std::make_shared<FunctionMetadata>(), [&](const FunctionLevelMetrics&) {
    ADD_FAILURE() << "no sink without an account";
    return std::shared_ptr<MetricSink>();
  });
  never.Accept({runtimeDone("c", 4), report("c", 5)}, budget);
  never.finish(budget);
  EXPECT_THAT(messages("failed to put metric data: the function's account"),
              ElementsAre("error: failed to put metric data: the function's account is not known "
                          "(2 metric sets, 15 metrics not published)"));
}

}  // namespace
}  // namespace ovra::publisher
