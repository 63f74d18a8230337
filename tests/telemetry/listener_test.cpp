#include "telemetry/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "telemetry/test_util.hpp"

namespace ovra::telemetry {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string event(std::string_view type, std::string_view id) {
  return R"({"time":"2022-10-12T00:01:15.000Z","type":")" + std::string(type) +
         R"(","record":{"requestId":")" + std::string(id) + R"(","status":"success"}})";
}

std::string batch(const std::vector<std::string>& events) {
  std::string out = "[";
  for (const auto& e : events)
    out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

bool isOk(const std::optional<std::string>& response) {
  return response && response->starts_with("HTTP/1.1 200 OK\r\n") &&
         response->find("Content-Length: 0\r\n") != std::string::npos &&
         response->ends_with("\r\n\r\n");
}

std::vector<std::string> drainIds(BoundedQueue<TelemetryEvent>& q) {
  std::vector<std::string> ids;
  while (auto e = q.tryTake())
    ids.push_back(e->Record.RequestID);
  return ids;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { done_ = std::make_shared<BoundedQueue<bool>>(1); }
  // Stopping is the shutdown sequence's job, never a destructor's.
  void TearDown() override {
    if (listener_) listener_->Shutdown();
  }

  // Creates and starts a listener on 127.0.0.1 with a free port.
  void start(std::int64_t capacity = 100) {
    auto made =
        NewTelemetryApiListener(done_, {.port = 0, .capacity = capacity, .bindHost = "127.0.0.1"});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    listener_ = *made;
    auto url = listener_->Start();
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, "http://127.0.0.1:0/");
    auto port = listener_->waitListening(5s);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  BoundedQueue<TelemetryEvent>& events() { return *listener_->LogEvents(); }

  LogCapture logs_;
  std::shared_ptr<BoundedQueue<bool>> done_;
  std::shared_ptr<TelemetryApiListener> listener_;
  std::uint16_t port_ = 0;
};

TEST_F(ListenerTest, RuntimeDoneIsQueuedBeforeItIsSignalled) {
  start();
  EXPECT_EQ(logs_.find("[listener:Start] Starting on address127.0.0.1:0").size(), 1u);
  EXPECT_EQ(logs_.find("[listener:Start]").front().pkg, "telemetryListener");

  // With the signal full, the handler stops at the runtimeDone's signal: that event is already
  // queued (a window woken by the signal drains at once and must find it), the third waits,
  // and no answer has gone out.
  ASSERT_EQ(done_->post(true), PostResult::kPosted);
  RawConn conn(port_);
  ASSERT_TRUE(
      conn.send(httpRequest("POST", "/",
                            batch({event("platform.start", "1"), event("platform.runtimeDone", "2"),
                                   event("platform.report", "3")}))));
  ASSERT_TRUE(logs_.waitFor("[listener:telemetryHandler] received runtimedone metric"));
  ASSERT_TRUE(waitUntil([&] { return events().size() == 2; }));
  EXPECT_FALSE(conn.response(50ms).has_value());
  EXPECT_EQ(events().size(), 2u);

  ASSERT_TRUE(done_->tryTake().has_value());  // the window takes the earlier value
  EXPECT_TRUE(isOk(conn.response()));
  EXPECT_EQ(drainIds(events()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(done_->tryTake(), std::optional<bool>(true));
  EXPECT_EQ(done_->size(), 0u);

  // Any method and path; the same connection is kept; no runtimeDone, no signal.
  ASSERT_TRUE(
      conn.send(httpRequest("PUT", "/any/path?x=1", batch({event("platform.report", "4")}))));
  EXPECT_TRUE(isOk(conn.response()));
  EXPECT_EQ(drainIds(events()), std::vector<std::string>{"4"});
  EXPECT_EQ(done_->size(), 0u);

  const auto received = logs_.find("[listener:telemetryHandler] log received: ");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].level, "debug");
  EXPECT_EQ(received[1].msg,
            "[listener:telemetryHandler] log received: " + batch({event("platform.report", "4")}));
}

TEST_F(ListenerTest, UndecodableBodiesAreAnsweredAndDropped) {
  start();
  struct Case {
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {httpRequest("POST", "/",
                   batch({event("platform.start", "1"),
                          R"({"record":{"metrics":{"billedDurationMs":"13"}}})",
                          event("platform.runtimeDone", "3")})),
       "json: cannot unmarshal string into field TelemetryMetrics.billedDurationMs of type int64 "
       "at event 1"},
      {httpRequest("GET", "/x", ""), "json: unexpected end of JSON input"},
      {httpRequest("POST", "/", "[] []"),
       "json: invalid character '[' after top-level value at offset 3"},
      // A client that waits for 100 Continue before it sends the body.
      {httpRequest("POST", "/", "{}", "Expect: 100-continue\r\n"),
       "json: cannot unmarshal object into the batch of type array of TelemetryEvent"},
  };
  RawConn conn(port_);
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.send(c.request));
    auto response = conn.response();
    if (c.request.find("100-continue") != std::string::npos) {
      ASSERT_TRUE(response.has_value());
      EXPECT_TRUE(response->starts_with("HTTP/1.1 100 Continue\r\n")) << *response;
      response = conn.response();
    }
    EXPECT_TRUE(isOk(response)) << c.error;
    auto line = logs_.find("[listener:telemetryHandler] Error unmarshalling body: ");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back().msg, "[listener:telemetryHandler] Error unmarshalling body: " + c.error);
    EXPECT_EQ(line.back().level, "error");
  }
  EXPECT_EQ(events().size(), 0u);
  EXPECT_EQ(done_->size(), 0u);
  EXPECT_TRUE(logs_.find("[listener:telemetryHandler] received runtimedone").empty());
}

TEST_F(ListenerTest, BodyCutShortIsLoggedAndDropped) {
  start();
  RawConn conn(port_);
  std::string request = httpRequest("POST", "/", batch({event("platform.start", "1")}));
  request.resize(request.size() - 5);
  ASSERT_TRUE(conn.send(request));
  conn.shutdownWrite();
  auto line = logs_.waitFor("[listener:telemetryHandler] Error reading body:");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "error");
  EXPECT_EQ(line->msg, "[listener:telemetryHandler] Error reading body:partial message");
  EXPECT_TRUE(conn.closedByServer());
  EXPECT_EQ(events().size(), 0u);
}

TEST_F(ListenerTest, FullQueueHoldsOneRequestOnlyWhileOthersProceed) {
  start(/*capacity=*/1);
  RawConn first(port_);
  ASSERT_TRUE(first.send(httpRequest(
      "POST", "/", batch({event("platform.start", "a1"), event("platform.report", "a2")}))));
  ASSERT_TRUE(waitUntil([&] { return events().size() == 2; }));  // one queued, one waiting
  EXPECT_FALSE(first.response(50ms).has_value());

  // Another connection is handled meanwhile, up to its own first post into the full queue.
  RawConn second(port_);
  ASSERT_TRUE(second.send(httpRequest("POST", "/", batch({event("platform.runtimeDone", "b1")}))));
  ASSERT_TRUE(waitUntil([&] { return events().size() == 3; }));  // b1 waits too
  EXPECT_FALSE(second.response(50ms).has_value());
  EXPECT_EQ(done_->size(), 0u);  // signalled only once b1 is in the queue

  // Draining makes room: both requests finish.
  std::vector<std::string> ids;
  ASSERT_TRUE(waitUntil([&] {
    for (auto& id : drainIds(events()))
      ids.push_back(id);
    return ids.size() == 3;
  }));
  EXPECT_TRUE(isOk(first.response()));
  EXPECT_TRUE(isOk(second.response()));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "a1"), 1);
  EXPECT_LT(std::find(ids.begin(), ids.end(), "a1"), std::find(ids.begin(), ids.end(), "a2"));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "b1"), 1);
  EXPECT_TRUE(waitUntil([&] { return done_->size() == 1; }));
}

TEST_F(ListenerTest, ShutdownGivesBlockedRequestsOneSecond) {
  start(/*capacity=*/0);  // every post waits for a drain
  RawConn idle(port_);
  ASSERT_TRUE(idle.send(httpRequest("POST", "/", "[]")));
  ASSERT_TRUE(isOk(idle.response()));  // now an idle keep-alive connection

  RawConn blocked(port_);
  ASSERT_TRUE(blocked.send(httpRequest("POST", "/", batch({event("platform.report", "r")}))));
  ASSERT_TRUE(waitUntil([&] { return events().size() == 1; }));

  const auto begin = std::chrono::steady_clock::now();
  listener_->Shutdown();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);

  auto failed = logs_.find("[listener:Shutdown]");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].msg,
            "[listener:Shutdown] Failed to shutdown http server gracefully:context deadline "
            "exceeded");
  auto closed = logs_.waitFor("[listener:serve] ");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->msg, "[listener:serve] Http Server closed:http: Server closed");
  EXPECT_EQ(closed->level, "info");
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_FALSE(RawConn(port_).connected());

  // The held request finishes once its event is taken, answered, and its connection closed.
  EXPECT_EQ(drainIds(events()), std::vector<std::string>{"r"});
  EXPECT_TRUE(isOk(blocked.response()));
  EXPECT_TRUE(blocked.closedByServer());
}

TEST_F(ListenerTest, ShutdownIsQuickAndHappensOnceFromTwoThreads) {
  start();
  RawConn idle(port_);
  ASSERT_TRUE(idle.send(httpRequest("POST", "/", "null")));
  ASSERT_TRUE(isOk(idle.response()));

  const auto begin = std::chrono::steady_clock::now();
  auto other = std::async(std::launch::async, [&] { listener_->Shutdown(); });
  listener_->Shutdown();
  other.get();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
  listener_->Shutdown();

  EXPECT_TRUE(idle.closedByServer());
  ASSERT_TRUE(logs_.waitFor("[listener:serve] Http Server closed:http: Server closed"));
  EXPECT_TRUE(logs_.find("[listener:Shutdown]").empty());
  EXPECT_EQ(logs_.find("[listener:serve]").size(), 1u);
  EXPECT_FALSE(listener_->waitListening(0ms).has_value());
}

TEST_F(ListenerTest, ShutdownRightAfterStartEndsServingAsClosed) {
  auto made = NewTelemetryApiListener(done_, {.port = 0, .bindHost = "127.0.0.1"});
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE((*made)->Start().has_value());
  (*made)->Shutdown();
  auto closed = logs_.waitFor("[listener:serve] ");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->msg, "[listener:serve] Http Server closed:http: Server closed");
  EXPECT_TRUE(logs_.find("[listener:Shutdown]").empty());
}

// A listening socket on 127.0.0.1 that holds a port.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~PortHolder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(ListenerTest, BindFailureStopsServingButNotStartUp) {
  PortHolder taken;
  ASSERT_NE(taken.port(), 0);
  struct Case {
    std::int64_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {taken.port(),
       "listen tcp 127.0.0.1:" + std::to_string(taken.port()) + ": bind: Address already in use"},
      {70000, "listen tcp: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto made = NewTelemetryApiListener(done_, {.port = c.port, .bindHost = "127.0.0.1"});
    ASSERT_TRUE(made.has_value());
    auto url = (*made)->Start();
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(c.port) + "/");
    auto line = logs.waitFor("[listener:serve] ");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, "error");
    EXPECT_EQ(line->msg, "[listener:serve] Unexpected stop on Http Server:" + c.error);
    // The serving task has shut the listener down; a later Shutdown does nothing.
    ASSERT_TRUE(waitUntil([&] { return !(*made)->waitListening(0ms).has_value(); }));
    (*made)->Shutdown();
    made->reset();
    EXPECT_EQ(logs.lines().size(), 2u);  // the start line and the unexpected stop
  }
}

TEST_F(ListenerTest, RuntimeDoneAfterTheSignalClosedIsDropped) {
  start();
  // A post that waits on the full signal when it is closed gives up and the batch goes on.
  ASSERT_EQ(done_->post(true), PostResult::kPosted);
  RawConn conn(port_);
  ASSERT_TRUE(conn.send(httpRequest(
      "POST", "/", batch({event("platform.runtimeDone", "1"), event("platform.report", "2")}))));
  ASSERT_TRUE(logs_.waitFor("[listener:telemetryHandler] received runtimedone metric"));
  EXPECT_FALSE(conn.response(50ms).has_value());
  done_->close();
  EXPECT_TRUE(isOk(conn.response()));

  // A post after the close returns at once.
  ASSERT_TRUE(conn.send(httpRequest("POST", "/", batch({event("platform.runtimeDone", "3")}))));
  EXPECT_TRUE(isOk(conn.response()));
  EXPECT_EQ(drainIds(events()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(done_->tryTake(), std::optional<bool>(true));  // only the value from before
  EXPECT_FALSE(done_->tryTake().has_value());
}

TEST_F(ListenerTest, NegativeCapacityIsRefused) {
  auto made = NewTelemetryApiListener(done_, {.capacity = -1});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "telemetry.channel_buffer_size must be 0 or more, got -1");
}

TEST_F(ListenerTest, ListenAddress) {
  EXPECT_EQ(listenOnAddress(4323, false), "sandbox.localdomain:4323");
  EXPECT_EQ(listenOnAddress(4323, true), ":4323");
}

TEST_F(ListenerTest, LocalModeListensOnEveryInterface) {
  auto made = NewTelemetryApiListener(done_, {.port = 0, .localMode = true});
  ASSERT_TRUE(made.has_value());
  listener_ = *made;
  auto url = (*made)->Start();
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, "http://:0/");
  EXPECT_EQ(logs_.find("[listener:Start] Starting on address:0").size(), 1u);
  auto port = (*made)->waitListening(5s);
  ASSERT_TRUE(port.has_value());
  RawConn conn(*port);
  ASSERT_TRUE(conn.send(httpRequest("POST", "/", "[]")));
  EXPECT_TRUE(isOk(conn.response()));
}

}  // namespace
}  // namespace ovra::telemetry
