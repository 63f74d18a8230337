#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"

namespace ovra::telemetry {

// The bounds that keep one misbehaving client, or many, from taking the process down with them.
// The only regular client is the Lambda Telemetry API, which posts a few small batches per
// invocation on one connection at a time; every bound is far above what it needs.
struct ServerLimits {
  // Connections open at once. Each costs one descriptor (Lambda allows 1024 in all:
  // https://docs.aws.amazon.com/lambda/latest/dg/gettingstarted-limits.html) and a few KiB; the
  // platform uses one or two. At the limit an idle keep-alive connection is closed to make room,
  // else the new one is answered 503.
  std::size_t maxConnections = 64;

  // The request line and header fields together: the platform sends a few hundred bytes.
  // Larger is answered 431.
  std::size_t maxHeaderBytes = 64 * 1024;

  // The body is held whole. The subscription asks for batches of at most 256 KiB and the
  // largest the Telemetry API accepts is 1 MiB (buffering maxBytes:
  // https://docs.aws.amazon.com/lambda/latest/dg/telemetry-api-reference.html), which a batch
  // can overshoot by its last event; 4 MiB leaves twice the worst batch. Larger is answered 413.
  std::uint64_t maxBodyBytes = 4 * 1024 * 1024;

  // From the connection's start, or the first byte of a request, to its last header byte: a
  // silent or slow client is closed (with 408 when it had begun).
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // From the end of the header to the last body byte (408 when it runs out).
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
  // To write an answer to a client that does not read.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  // A kept-alive connection between requests. Above the 90 s after which Go's HTTP client
  // drops its idle connections, so that such a client closes first. Time during which the loop
  // did not run (Lambda freezes the environment between invocations while the clock runs on)
  // does not count against any of these times.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
};

// One request as the handler sees it: the whole body is read before the handler runs.
struct ServerRequest {
  std::string method;
  std::string target;
  std::string body;  // what was read, when bodyError is set
  std::optional<Error> bodyError;
};

class HttpServer;
class ServerConnection;  // one accepted connection

// How a handler finishes its request, at once or later. Exactly one of finish() and fail() is
// called, on the event loop; post() brings the news of another thread onto the loop first.
class Responder {
 public:
  explicit Responder(std::shared_ptr<ServerConnection> conn) : conn_(std::move(conn)) {}

  // The handler is done: the answer (200, empty body, unless the body could not be read) goes
  // out and the connection reads its next request.
  void finish() const;
  // The handler could not handle the request: 503, and the connection is closed.
  void fail() const;
  // Runs fn on the server's event loop; from any thread.
  void post(std::function<void()> fn) const;

 private:
  std::shared_ptr<ServerConnection> conn_;
};

// The error with which listenAndServe() ends after shutdown().
inline constexpr std::string_view kServerClosed = "http: Server closed";

// A small HTTP/1.1 server on Boost.Beast that sends every request, whatever its method and
// target, to one handler, and answers 200 with an empty body once the handler has finished.
//
// One event loop on one thread (the one that calls listenAndServe()) accepts and serves every
// connection. The handler runs on that loop and must not block; it finishes through its
// Responder, possibly later. Meanwhile its connection reads nothing more; the others go on.
// Requests on one connection are handled one after another; keep-alive and "100 Continue" are
// supported. ServerLimits bounds connections, sizes and times; each refusal is told to report.
//
// shutdown() is graceful: it stops accepting, closes the connections that wait for a request
// and lets the others finish the request they are handling; each of them closes after its
// answer. A connection whose handler has not finished when the deadline passes is served on
// by the loop until it has, or until the process ends.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  using Handler = std::function<void(ServerRequest& request, Responder responder)>;
  // Told, on the loop, each refused connection or request and each failure to accept.
  using Report = std::function<void(const std::string& message)>;

  // host empty: every interface (IPv6 and IPv4 where the system has both). The port is checked
  // for range when listening.
  HttpServer(std::string host, std::int64_t port, Handler handler, ServerLimits limits = {},
             Report report = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and runs the event loop on the calling thread while the server accepts.
  // Returns when it stops accepting, always with an error: kServerClosed (Errc::kClosed) after
  // shutdown(), even when shutdown() came before the socket was bound; otherwise the failure,
  // such as "listen tcp 127.0.0.1:4323: bind: Address already in use". The connections still
  // open are then served by finishServing(), on the same thread.
  Error listenAndServe();

  // Runs the event loop until the last connection has ended. Call it after listenAndServe(),
  // on the same thread.
  void finishServing();

  // Stops the server gracefully; returns "context deadline exceeded" (Errc::kDeadlineExceeded)
  // when connections were still handling a request at the deadline. Safe from any thread but
  // from inside a handler, any number of times. Called on the serving thread between
  // listenAndServe() and finishServing(), it runs the loop itself until it is done.
  Status shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port, once the server listens; empty when it does not listen within the timeout
  // or has stopped serving. For tests that listen on port 0.
  std::optional<std::uint16_t> waitListening(std::chrono::milliseconds timeout);

  struct Loop;

 private:
  friend class ServerConnection;
  void acceptEnded();                   // on the loop
  void connectionsChanged(int change);  // on the loop
  bool allDone() const;                 // with mu_ held
  void runLoop();

  const std::string host_;
  const std::int64_t port_;
  const Handler handler_;
  const ServerLimits limits_;
  const Report report_;

  std::unique_ptr<Loop> loop_;  // made by listenAndServe(); used by the loop thread only

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool inShutdown_ = false;
  bool started_ = false;    // listenAndServe() was called
  bool loopReady_ = false;  // loop_ can take posted work
  bool accepting_ = false;  // the accept loop runs
  bool ended_ = false;      // listenAndServe() has returned or is about to
  std::size_t open_ = 0;    // connections open
  std::thread::id loopThread_;
  std::uint16_t boundPort_ = 0;
};

}  // namespace ovra::telemetry
