#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ovra::telemetry {

// One request as the handler sees it: the whole body is read before the handler runs.
struct ServerRequest {
  std::string method;
  std::string target;
  std::string body;  // what was read, when bodyError is set
  std::optional<Error> bodyError;
};

// The error with which listenAndServe() ends after shutdown().
inline constexpr std::string_view kServerClosed = "http: Server closed";

// A small HTTP/1.1 server on Boost.Beast that sends every request, whatever its method and
// target, to one handler and answers 200 with an empty body once the handler has returned.
//
// Threads: listenAndServe() accepts on the calling thread; every accepted connection gets a
// thread of its own that reads and handles that connection's requests one after another (the
// handler may block for as long as it likes). Keep-alive connections are served until the
// peer closes them. There is no time limit and no limit on the body size.
//
// shutdown() is graceful: it stops accepting, closes the connections that wait for a request
// and lets the others finish the request they are handling; each of them closes after its
// answer. A connection whose handler is still running when the deadline passes is left to
// finish on its own; its thread keeps the server alive.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  using Handler = std::function<void(ServerRequest&)>;

  // host empty: every interface (IPv6 and IPv4 where the system has both). The port is checked
  // for range when listening.
  HttpServer(std::string host, std::int64_t port, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and serves on the calling thread until the server stops. Always ends with
  // an error: kServerClosed (Errc::kClosed) after shutdown(), even when shutdown() came before
  // the socket was bound; otherwise the failure, such as
  // "listen tcp 127.0.0.1:4323: bind: Address already in use".
  Error listenAndServe();

  // Stops the server gracefully; returns "context deadline exceeded" (Errc::kDeadlineExceeded)
  // when connections were still handling a request at the deadline. Safe from any thread,
  // any number of times.
  Status shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port, once the server listens; empty when it does not listen within the timeout
  // or has stopped serving. For tests that listen on port 0.
  std::optional<std::uint16_t> waitListening(std::chrono::milliseconds timeout);

  class Connection;
  struct Acceptor;

 private:
  friend class Connection;
  void startAccept();
  void connectionEnded(const std::shared_ptr<Connection>& conn);
  bool inShutdown() const;

  const std::string host_;
  const std::int64_t port_;
  const Handler handler_;

  std::unique_ptr<Acceptor> acceptor_;  // lives on the thread of listenAndServe()

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool inShutdown_ = false;
  bool accepting_ = false;  // the accept loop runs
  bool ended_ = false;      // listenAndServe() has returned or is about to
  std::uint16_t boundPort_ = 0;
  std::set<std::shared_ptr<Connection>> conns_;
};

}  // namespace ovra::telemetry
