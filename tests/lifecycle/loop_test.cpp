// The lifecycle loop and the invocation window against a scripted Extensions API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "lifecycle/invocation.hpp"
#include "lifecycle/loop.hpp"
#include "logging/logger.hpp"
#include "support/log_capture.hpp"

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

class LifecycleLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.ExtensionClient = std::make_shared<extension::Client>(platform_, "127.0.0.1:1");
    p_.RuntimeDoneChan = std::make_shared<processor::RuntimeDoneSignal>(1);
    auto listener = telemetry::NewTelemetryApiListener(p_.RuntimeDoneChan, {});
    ASSERT_TRUE(listener);
    p_.TelemetryListener = *listener;
    safetyBufferTimeout = 50ms;
  }

  // "level: message" of every line, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : logs_.lines())
      out.push_back(l.level + ": " + l.msg);
    return out;
  }

  std::shared_ptr<ScriptedPlatform> platform_ = std::make_shared<ScriptedPlatform>();
  processor::Processor p_;
  test::LogCapture logs_;
};

TEST_F(LifecycleLoopTest, InvokeUnknownAndShutdown) {
  p_.RuntimeDoneChan->post(true);  // the runtime finished the first invocation at once
  platform_->event(invoke("r1", 10s));
  platform_->event(R"({"eventType":"invoke"})");
  platform_->event(invoke("r2", 60ms));  // no runtime-done: ends at the deadline less 50 ms
  platform_->event(R"({"eventType":"SHUTDOWN","shutdownReason":"spindown"})");
  run(CancellationToken::create(), p_);
  EXPECT_THAT(
      lines(),
      ::testing::ElementsAre(
          "info: Waiting for next event...", "info: Received INVOKE event for request ID: r1",
          "debug: Runtime done signal received.", "info: Finished processing for invocation r1",
          "info: Waiting for next event...", "warning: Received unknown event type: invoke",
          "info: Waiting for next event...", "info: Received INVOKE event for request ID: r2",
          "warning: Timeout detected before runtime done signal. The function may have timed out.",
          "info: Finished processing for invocation r2", "info: Waiting for next event...",
          "info: Received SHUTDOWN event, reason: spindown", "info: Handling shutdown...",
          "info: Shutdown complete."));
  EXPECT_TRUE(p_.RuntimeDoneChan->closed());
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
  platform_->event(invoke("r1", 60s));
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  run(token, p_);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(lines(),
              ::testing::ElementsAre("info: Waiting for next event...",
                                     "info: Received INVOKE event for request ID: r1",
                                     "info: Finished processing for invocation r1",
                                     "info: Handling shutdown...", "info: Shutdown complete."));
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
  EXPECT_THAT(lines(), ::testing::Contains("info: Received SHUTDOWN event, reason: "));
}

}  // namespace
}  // namespace ovra::lifecycle
