#include "telemetry/server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "telemetry/test_util.hpp"

namespace ovra::telemetry {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A server on 127.0.0.1 whose handler can hold the event loop, as a frozen environment does.
class StallingServer {
 public:
  explicit StallingServer(ServerLimits limits)
      : server_(std::make_shared<HttpServer>(
            "127.0.0.1", 0,
            [](ServerRequest& req, Responder respond) {
              if (req.target == "/stall") std::this_thread::sleep_for(1500ms);
              respond.finish();
            },
            limits)),
        serving_([s = server_] {
          s->listenAndServe();
          s->finishServing();
        }) {
    port_ = server_->waitListening(5s).value_or(0);
  }
  ~StallingServer() {
    server_->shutdown(std::chrono::steady_clock::now() + 1s);
    serving_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<HttpServer> server_;
  std::thread serving_;
  std::uint16_t port_ = 0;
};

TEST(HttpServerTest, TimeTheLoopDidNotRunDoesNotCountAgainstAConnection) {
  ServerLimits limits;
  limits.idleTimeout = 1s;
  StallingServer server(limits);
  ASSERT_NE(server.port(), 0);
  RawConn idle(server.port());
  ASSERT_TRUE(idle.send(httpRequest("GET", "/", "")));
  ASSERT_TRUE(idle.response().has_value());

  // The loop stands still for longer than the idle time; afterwards the idle connection still
  // has most of its idle time left.
  RawConn stall(server.port());
  ASSERT_TRUE(stall.send(httpRequest("GET", "/stall", "")));
  ASSERT_TRUE(stall.response().has_value());
  EXPECT_FALSE(idle.closedByServer(300ms));
  ASSERT_TRUE(idle.send(httpRequest("GET", "/", "")));
  EXPECT_TRUE(idle.response().has_value());

  // Its idle time, counted while the loop runs, still ends it.
  EXPECT_TRUE(idle.closedByServer(3s));
}

}  // namespace
}  // namespace ovra::telemetry
