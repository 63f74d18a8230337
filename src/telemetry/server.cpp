#include "telemetry/server.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <list>

#include "concurrency/cancellation.hpp"

namespace ovra::telemetry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The text of a body refused for its size; the part before the parenthesis is what Go's
// http.MaxBytesReader reports.
std::string bodyTooLargeText(std::uint64_t limit) {
  return "http: request body too large (more than " + std::to_string(limit) + " bytes)";
}

// A connection keeps at most this much read buffer beyond its read size while it waits for
// its next request.
constexpr std::size_t kIdleBufferBytes = 4096;

// At most one line a second tells of refused connections, however many there are.
constexpr auto kRefusalReportInterval = 1s;

// Accept errors that come from a shortage of resources or a peer that gave up: the accept is
// tried again after a pause instead of ending the server.
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec == asio::error::connection_reset || ec == boost::system::errc::protocol_error;
}

// A system error's text as Go writes it: "address already in use", not "Address already in
// use".
std::string systemText(const error_code& ec) {
  std::string text = ec.message();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string hostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string endpointText(const tcp::endpoint& ep) {
  return hostPort(ep.address().to_string(), ep.port());
}

std::string peerText(const tcp::socket& socket) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? std::string("an unknown peer") : endpointText(peer);
}

// "10s" or "250ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A string body whose reader tells of a failed allocation as an error, which ends the read of
// that one request, instead of throwing it through the event loop.
struct StringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      try {
        // The parser has checked the length against the body limit already.
        if (length) body_.reserve(static_cast<std::size_t>(*length));
      } catch (const std::bad_alloc&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
      } catch (const std::length_error&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      try {
        for (const auto b : beast::buffers_range_ref(buffers)) {
          body_.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
      } catch (const std::bad_alloc&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
      } catch (const std::length_error&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<StringBody>;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The answer to a request that was handled: 200 and an empty body. Literals, not strings: the
// loop's thread may outlive static destruction.
std::string_view okAnswer(unsigned version, bool keepAlive) {
  constexpr std::string_view answers[2][2] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}};
  return answers[version >= 11 ? 1 : 0][keepAlive ? 1 : 0];
}

// An error answer with its status as a plain text body; the connection closes after it.
std::string errorAnswer(bhttp::status status) {
  const std::string text = std::to_string(static_cast<unsigned>(status)) + " " +
                           std::string(bhttp::obsolete_reason(status));
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

}  // namespace

// What only the loop thread touches: the io_context, the acceptor and the open connections.
struct HttpServer::Loop {
  explicit Loop(HttpServer& s) : server(s) {}

  void accept();
  void onAccept(error_code ec, tcp::socket socket);
  void open(tcp::socket socket);
  void refuse(tcp::socket& socket);
  bool evictIdle();
  void stop();
  void keepSweeping();
  void report(const std::string& message) const {
    if (server.report_) server.report_(message);
  }

  HttpServer& server;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds retryDelay{0};
  // One timer for every connection's deadline: it ticks while connections are open and looks
  // at each of them. A request costs no timer operation, only a deadline to compare.
  asio::steady_timer sweep{ioc};
  bool sweeping = false;
  std::optional<Error> failure;  // why the accept loop ended, when not by shutdown
  bool stopping = false;         // shutdown has begun
  bool acceptEnded = false;
  std::list<std::shared_ptr<ServerConnection>> conns;
  Clock::time_point lastRefusalReport{};
  std::size_t refusedSinceReport = 0;
};

// One accepted connection, served on the loop. It reads one request at a time: while its
// handler runs (or waits for a queue) it reads nothing, so a client's next request waits in
// the socket. A deadline bounds every phase but handling (see Loop::keepSweeping()).
//
// The loop's cost per request is mostly system calls, so the connection reads with
// async_read_some into a buffer that takes a whole batch (one recv), parses what it has at
// once, and writes its short answers straight away when the socket takes them.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  using Position = std::list<std::shared_ptr<ServerConnection>>::iterator;

  ServerConnection(std::shared_ptr<HttpServer> server, HttpServer::Loop& loop, tcp::socket socket)
      : server_(std::move(server)),
        loop_(loop),
        limits_(server_->limits_),
        socket_(std::move(socket)),
        work_(asio::make_work_guard(loop.ioc)) {}

  void start(Position pos) {
    pos_ = pos;
    error_code ec;
    socket_.non_blocking(true, ec);  // writes that would wait return at once instead
    if (ec) return close();
    waitForRequest();
  }

  // Between two requests of a kept-alive connection.
  bool idleBetweenRequests() const { return phase_ == Phase::kIdle && served_ > 0; }

  // Asked by shutdown: a connection that waits for a request closes now; one that handles a
  // request closes after its answer.
  void closeIfIdle() {
    if (phase_ == Phase::kIdle) close();
  }

  void finish(bool failed) {
    if (phase_ != Phase::kHandling) return;  // closed meanwhile, or finished twice
    if (failed) return answerError(bhttp::status::service_unavailable);
    if (errorStatus_) return answerError(*errorStatus_);
    keepAlive_ = keepAlive_ && !loop_.stopping;
    write(okAnswer(version_, keepAlive_));
  }

  void post(std::function<void()> fn) { asio::post(loop_.ioc, std::move(fn)); }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    error_code ignored;
    socket_.close(ignored);
    work_.reset();
    loop_.conns.erase(pos_);
    server_->connectionsChanged(-1);
  }

 private:
  enum class Phase { kIdle, kHeader, kBody, kHandling, kWriting, kClosed };

  // Bytes asked of each read: a typical batch with its header arrives in one.
  static constexpr std::size_t kReadChunk = 16 * 1024;

  void report(const std::string& message) const { loop_.report(message); }

  void waitForRequest() {
    if (loop_.stopping) return close();
    // A new connection has the header time for its first request; a kept-alive one the idle
    // time until its next.
    setPhase(Phase::kIdle, served_ == 0 ? limits_.headerTimeout : limits_.idleTimeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(limits_.maxBodyBytes);
    if (buffer_.size() > 0) return parse();  // a pipelined request is here already
    if (buffer_.capacity() > kIdleBufferBytes + kReadChunk) buffer_.shrink_to_fit();
    readSome();
  }

  void readSome() {
    loop_.keepSweeping();
    socket_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(error_code ec, std::size_t n) {
    if (phase_ == Phase::kClosed) return;
    buffer_.commit(n);
    if (timedOut_) return onTimedOut();
    if (ec) return onReadEnded(ec);
    parse();
  }

  // Feeds the parser what has been read; reads more when the request is not complete.
  void parse() {
    while (buffer_.size() > 0) {
      if (phase_ == Phase::kIdle) setPhase(Phase::kHeader, limits_.headerTimeout);
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return onParseError(ec);
      if (parser_->is_done()) return handle(std::nullopt, std::nullopt);
      if (phase_ == Phase::kHeader && parser_->is_header_done()) {
        setPhase(Phase::kBody, limits_.bodyTimeout);
        if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
          return write(kContinue, /*thenBody=*/true);
        }
      }
      if (used == 0) break;
    }
    readSome();
  }

  void onParseError(error_code ec) {
    if (ec == bhttp::error::body_limit) {  // by its Content-Length, or as it grows
      return handle(Error(bodyTooLargeText(limits_.maxBodyBytes)),
                    bhttp::status::payload_too_large);
    }
    if (ec == boost::system::errc::not_enough_memory) {
      return handle(Error(systemText(ec)), bhttp::status::service_unavailable);
    }
    if (ec == bhttp::error::header_limit) {
      report("Refused a request from " + peerText(socket_) + ": its header is larger than " +
             std::to_string(limits_.maxHeaderBytes) + " bytes");
      return answerError(bhttp::status::request_header_fields_too_large);
    }
    answerError(bhttp::status::bad_request);
  }

  // The peer closed, or the read failed.
  void onReadEnded(error_code ec) {
    if (phase_ == Phase::kBody) {
      // A body cut short by the peer reads as Go's io.ErrUnexpectedEOF.
      return handle(
          Error(ec == asio::error::eof ? "unexpected EOF" : systemText(ec), Errc::kTransport),
          std::nullopt);
    }
    close();  // between requests, or within a header: nothing to answer
  }

  void onTimedOut() {
    if (phase_ == Phase::kBody) {
      return handle(
          Error("the request body did not arrive within " + durationText(limits_.bodyTimeout),
                Errc::kTransport),
          bhttp::status::request_timeout);
    }
    report("Closed a connection from " + peerText(socket_) +
           ": no complete request header within " + durationText(limits_.headerTimeout));
    answerError(bhttp::status::request_timeout);
  }

  // Runs the handler. With a body error it is told of it, and errorStatus (when set) is the
  // answer instead of 200; either way the connection closes after the answer.
  void handle(std::optional<Error> bodyError, std::optional<bhttp::status> errorStatus) {
    setPhase(Phase::kHandling, std::nullopt);
    auto& msg = parser_->get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.body = std::move(msg.body());
    req.bodyError = std::move(bodyError);
    version_ = msg.version();
    keepAlive_ = !req.bodyError && msg.keep_alive();
    errorStatus_ = errorStatus;
    parser_.reset();
    try {
      server_->handler_(req, Responder(shared_from_this()));
    } catch (const std::exception& e) {
      report("Error handling a request from " + peerText(socket_) + ": " + e.what());
      finish(true);
    }
  }

  void answerError(bhttp::status status) {
    keepAlive_ = false;
    answer_ = errorAnswer(status);
    write(answer_);
  }

  // Writes text (a static answer or answer_), at once when the socket takes it whole. With
  // thenBody ("100 Continue") the body is read next, else the next request.
  void write(std::string_view text, bool thenBody = false) {
    setPhase(Phase::kWriting, limits_.writeTimeout);
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(text.data(), text.size()), ec);
    if (!ec && n == text.size()) return written(thenBody);
    if (ec && ec != asio::error::would_block) return close();
    loop_.keepSweeping();
    text.remove_prefix(n);
    asio::async_write(socket_, asio::buffer(text.data(), text.size()),
                      [self = shared_from_this(), thenBody](error_code wec, std::size_t) {
                        if (self->phase_ != Phase::kWriting) return;
                        if (wec) return self->close();
                        self->written(thenBody);
                      });
  }

  void written(bool thenBody) {
    if (thenBody) {
      setPhase(Phase::kBody, limits_.bodyTimeout);
      return parse();
    }
    if (!keepAlive_) return close();
    ++served_;
    if (buffer_.size() > 0) {
      // Pipelined requests go on from the loop, not deeper in this call stack.
      setPhase(Phase::kIdle, limits_.idleTimeout);
      return post([self = shared_from_this()] {
        if (self->phase_ == Phase::kIdle) self->waitForRequest();
      });
    }
    waitForRequest();
  }

  void setPhase(Phase phase, std::optional<std::chrono::milliseconds> limit) {
    phase_ = phase;
    timedOut_ = false;
    if (!limit) {
      deadline_ = Clock::time_point::max();
      return;
    }
    limit_ = *limit;
    deadline_ = Clock::now() + *limit;
  }

 public:
  // Called by the sweep when the loop did not run for a while: that time does not count.
  void postpone(Clock::duration by) {
    if (deadline_ != Clock::time_point::max()) deadline_ += by;
  }

  // Called by the sweep: acts on a deadline that has passed.
  void checkDeadline(Clock::time_point now) {
    if (now < deadline_ || phase_ == Phase::kClosed || phase_ == Phase::kHandling) return;
    error_code ec;
    switch (phase_) {
      case Phase::kIdle:
        if (served_ == 0) {
          report("Closed a connection from " + peerText(socket_) + ": no request within " +
                 durationText(limit_));
        }
        return close();
      case Phase::kHeader:
      case Phase::kBody:
        // The read ends as cancelled and answers 408.
        timedOut_ = true;
        deadline_ = Clock::time_point::max();
        socket_.cancel(ec);
        return;
      case Phase::kWriting:
        report("Closed a connection to " + peerText(socket_) +
               ": the answer could not be written within " + durationText(limit_));
        return close();
      case Phase::kHandling:
      case Phase::kClosed: return;
    }
  }

 private:
  const std::shared_ptr<HttpServer> server_;
  HttpServer::Loop& loop_;
  const ServerLimits& limits_;
  tcp::socket socket_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;  // the loop runs while open
  Position pos_;

  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds limit_{0};
  bool timedOut_ = false;

  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  std::optional<bhttp::status> errorStatus_;
  std::string answer_;
  std::uint64_t served_ = 0;  // requests answered
};

void Responder::finish() const { conn_->finish(false); }
void Responder::fail() const { conn_->finish(true); }
void Responder::post(std::function<void()> fn) const { conn_->post(std::move(fn)); }

void HttpServer::Loop::accept() {
  try {
    acceptor.async_accept(
        [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
  } catch (const std::exception& e) {
    failure.emplace(std::string("accept tcp: ") + e.what());
    server.acceptEnded();
  }
}

void HttpServer::Loop::onAccept(error_code ec, tcp::socket socket) {
  if (ec) {
    if (stopping || !acceptor.is_open() || ec == asio::error::operation_aborted) {
      return server.acceptEnded();
    }
    if (temporaryAcceptError(ec)) {
      // Back off from 5 ms up to 1 s, as long as the shortage lasts; the connections that are
      // open are served meanwhile.
      retryDelay =
          std::clamp(retryDelay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      report("Accept error: " + ec.message() + "; retrying in " + durationText(retryDelay));
      retry.expires_after(retryDelay);
      retry.async_wait([this](error_code tec) {
        if (tec || stopping || !acceptor.is_open()) return server.acceptEnded();
        accept();
      });
      return;
    }
    const std::string cause = systemText(ec);
    failure.emplace("accept tcp " + endpointText(acceptor.local_endpoint(ec)) + ": " + cause);
    acceptor.close(ec);
    return server.acceptEnded();
  }
  retryDelay = std::chrono::milliseconds(0);
  if (stopping) return server.acceptEnded();  // the socket closes with it
  try {
    if (conns.size() >= server.limits_.maxConnections && !evictIdle()) {
      refuse(socket);
    } else {
      open(std::move(socket));
    }
  } catch (const std::exception& e) {
    report(std::string("Error accepting a connection: ") + e.what());
  }
  accept();
}

void HttpServer::Loop::open(tcp::socket socket) {
  auto conn =
      std::make_shared<ServerConnection>(server.shared_from_this(), *this, std::move(socket));
  conns.push_back(conn);
  server.connectionsChanged(+1);
  conn->start(std::prev(conns.end()));
}

// At the limit: 503 and close, without reading what the client sent.
void HttpServer::Loop::refuse(tcp::socket& socket) {
  ++refusedSinceReport;
  const auto now = Clock::now();
  if (now - lastRefusalReport >= kRefusalReportInterval) {
    std::string line = "Refused a connection from " + peerText(socket) + ": " +
                       std::to_string(server.limits_.maxConnections) +
                       " connections are open, the most served at once";
    if (refusedSinceReport > 1) {
      line += " (" + std::to_string(refusedSinceReport - 1) + " more refused since the last line)";
    }
    report(line);
    lastRefusalReport = now;
    refusedSinceReport = 0;
  }
  const std::string answer = errorAnswer(bhttp::status::service_unavailable);
  error_code ec;
  // A new socket's send buffer takes the short answer whole; a write that would wait is given up.
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(answer), ec);
  socket.close(ec);
}

// At the limit an idle kept-alive connection makes room: its client opens a new one when it
// has something to send.
bool HttpServer::Loop::evictIdle() {
  for (auto& conn : conns) {
    if (conn->idleBetweenRequests()) {
      auto victim = conn;  // close() erases it from the list
      victim->close();
      return true;
    }
  }
  return false;
}

void HttpServer::Loop::stop() {
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);  // the accept in progress ends as cancelled
  retry.cancel();
  for (auto it = conns.begin(); it != conns.end();) {
    auto conn = *it++;
    conn->closeIfIdle();
  }
}

// Ticks at a fraction of the shortest time limit (at most once a second) while connections
// are open. The last tick after the last connection has closed does not set it again.
//
// A tick that comes much later than due tells that the loop did not run meanwhile: most
// likely Lambda froze the execution environment between two invocations, while the clock ran
// on (https://docs.aws.amazon.com/lambda/latest/dg/lambda-runtime-environment.html). That time
// is not the clients': every deadline moves on by it, so that nothing expires at thaw when the
// platform may be about to send on a kept-alive connection.
void HttpServer::Loop::keepSweeping() {
  if (sweeping) return;
  const auto& l = server.limits_;
  const auto shortest = std::min({l.headerTimeout, l.bodyTimeout, l.writeTimeout, l.idleTimeout});
  const auto every =
      std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  sweep.expires_after(every);
  sweeping = true;
  sweep.async_wait([this, every](error_code ec) {
    sweeping = false;
    if (ec || conns.empty()) return;
    const auto now = Clock::now();
    const auto late = now - sweep.expiry();
    for (auto it = conns.begin(); it != conns.end();) {
      auto conn = *it++;  // a connection may close, and leave the list, on its deadline
      if (late > every) conn->postpone(late);
      conn->checkDeadline(now);
    }
    keepSweeping();
  });
}

HttpServer::HttpServer(std::string host, std::int64_t port, Handler handler, ServerLimits limits,
                       Report report)
    : host_(std::move(host)),
      port_(port),
      handler_(std::move(handler)),
      limits_(limits),
      report_(std::move(report)) {}

HttpServer::~HttpServer() = default;

bool HttpServer::allDone() const { return !accepting_ && open_ == 0; }

void HttpServer::acceptEnded() {
  if (loop_->acceptEnded) return;
  loop_->acceptEnded = true;
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    changed_.notify_all();
  }
  loop_->ioc.stop();  // listenAndServe() returns; finishServing() goes on
}

void HttpServer::connectionsChanged(int change) {
  std::lock_guard lock(mu_);
  open_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(open_) + change);
  changed_.notify_all();
}

void HttpServer::runLoop() {
  for (;;) {
    try {
      loop_->ioc.run();
      return;
    } catch (const std::exception& e) {
      // A handler threw (out of memory, most likely): the loop goes on with the others.
      if (report_) report_(std::string("Error on the event loop: ") + e.what());
    }
  }
}

Error HttpServer::listenAndServe() {
  const Error closed(std::string(kServerClosed), Errc::kClosed);
  {
    std::lock_guard lock(mu_);
    if (inShutdown_ || started_) return closed;  // stopped already, or serving elsewhere
    started_ = true;
    loopThread_ = std::this_thread::get_id();
  }
  auto ended = [this](Error e) {
    std::lock_guard lock(mu_);
    ended_ = true;
    accepting_ = false;
    changed_.notify_all();
    return e;
  };
  if (port_ < 0 || port_ > 65535) {
    return ended(Error("listen tcp: address " + std::to_string(port_) + ": invalid port"));
  }
  const auto port = static_cast<std::uint16_t>(port_);
  const std::string where = "listen tcp " + hostPort(host_, port_);
  try {
    loop_ = std::make_unique<Loop>(*this);
  } catch (const std::exception& e) {
    return ended(Error(where + ": " + e.what()));  // no descriptor left for the event loop
  }
  Loop& l = *loop_;
  error_code ec;

  tcp::endpoint endpoint;
  if (host_.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    l.acceptor.open(tcp::v6(), ec);
    if (!ec) l.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 on this system
      l.acceptor.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), port);
      l.acceptor.open(tcp::v4(), ec);
    }
  } else {
    tcp::resolver resolver(l.ioc);
    auto results = resolver.resolve(host_, std::to_string(port), ec);
    if (ec || results.empty()) {
      const bool unknown =
          !ec || ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
      return ended(Error("listen tcp: lookup " + host_ + ": " +
                         (unknown ? "no such host" : systemText(ec))));
    }
    // Listen on one of the host's addresses, IPv4 first.
    auto it = std::find_if(results.begin(), results.end(),
                           [](const auto& r) { return r.endpoint().address().is_v4(); });
    endpoint = (it != results.end() ? *it : *results.begin()).endpoint();
    l.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return ended(Error(where + ": socket: " + systemText(ec)));
  l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  l.acceptor.bind(endpoint, ec);
  if (ec) {
    // The configured address when listening everywhere, else the address that was resolved.
    const std::string addr = host_.empty() ? hostPort(host_, port_) : endpointText(endpoint);
    return ended(Error("listen tcp " + addr + ": bind: " + systemText(ec)));
  }
  l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ended(Error(where + ": listen: " + systemText(ec)));
  {
    std::lock_guard lock(mu_);
    if (inShutdown_) {
      error_code ignored;
      l.acceptor.close(ignored);
      ended_ = true;
      changed_.notify_all();
      return closed;
    }
    accepting_ = true;
    loopReady_ = true;
    boundPort_ = l.acceptor.local_endpoint(ec).port();
    changed_.notify_all();
  }

  l.accept();
  runLoop();

  std::optional<Error> failure = std::move(l.failure);
  return ended(failure ? std::move(*failure) : closed);
}

void HttpServer::finishServing() {
  {
    std::lock_guard lock(mu_);
    if (!loopReady_ || std::this_thread::get_id() != loopThread_) return;
  }
  loop_->ioc.restart();
  runLoop();
}

Status HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  inShutdown_ = true;
  if (loopReady_ && std::this_thread::get_id() == loopThread_) {
    // The serving thread itself, with its loop paused: it runs the loop until done.
    lock.unlock();
    loop_->stop();
    loop_->ioc.restart();
    for (;;) {
      {
        std::lock_guard check(mu_);
        if (allDone()) return {};
      }
      if (Clock::now() >= deadline) return fail(deadlineExceededError());
      try {
        if (loop_->ioc.run_one_until(deadline) == 0 && loop_->ioc.stopped()) {
          loop_->ioc.restart();  // out of work, or stopped as the accept loop ended
        }
      } catch (const std::exception& e) {
        if (report_) report_(std::string("Error on the event loop: ") + e.what());
      }
    }
  }
  if (loopReady_) {
    Loop* l = loop_.get();
    asio::post(l->ioc, [l] { l->stop(); });
  }
  if (!changed_.wait_until(lock, deadline, [this] { return allDone(); })) {
    return fail(deadlineExceededError());
  }
  return {};
}

std::optional<std::uint16_t> HttpServer::waitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return accepting_ || ended_; });
  if (!accepting_) return std::nullopt;
  return boundPort_;
}

}  // namespace ovra::telemetry
