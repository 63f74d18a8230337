#include "telemetry/server.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>

#include "concurrency/cancellation.hpp"

namespace ovra::telemetry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Header block limit, as large as the common HTTP servers' defaults (Go's is 1 MiB).
constexpr std::uint32_t kHeaderLimit = 1 << 20;

// Accept errors that come from a shortage of resources or a peer that gave up: the accept is
// tried again after a pause instead of ending the server.
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec == asio::error::connection_reset;
}

std::string hostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string endpointText(const tcp::endpoint& ep) {
  return hostPort(ep.address().to_string(), ep.port());
}

}  // namespace

struct HttpServer::Acceptor {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds retryDelay{0};
  std::optional<Error> failure;  // why the accept loop ended, when not by shutdown
};

// One accepted connection. Everything but the posted close request runs on the connection's
// own thread, inside its own io_context, so the socket is never touched from two threads.
class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<HttpServer> server) : server_(std::move(server)) {}

  asio::io_context& ioc() { return ioc_; }
  tcp::socket& socket() { return socket_; }

  void run() {
    try {
      waitForRequest();
      ioc_.run();
    } catch (const std::exception&) {
      // Out of memory while serving: the connection is given up, the server goes on.
    }
    close();
  }

  // Asked by shutdown(): closes the connection now when it waits for a request; a connection
  // that is handling one closes after its answer.
  void closeIfIdle() {
    if (idle_) close();
  }

 private:
  void waitForRequest() {
    if (server_->inShutdown()) return close();
    idle_ = true;
    if (buffer_.size() > 0) return readHeader();  // a pipelined request is already here
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || !self->socket_.is_open()) return self->close();
      self->readHeader();
    });
  }

  void readHeader() {
    idle_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        !socket_.is_open()) {
      return close();
    }
    if (ec) return badRequest();
    auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      continue_.emplace(bhttp::status::continue_, req.version());
      bhttp::async_write(socket_, *continue_,
                         [self = shared_from_this()](error_code wec, std::size_t) {
                           if (wec) return self->close();
                           self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(error_code ec) {
    auto& msg = parser_->get();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.body = std::move(msg.body());
    if (ec) req.bodyError.emplace(ec.message(), Errc::kTransport);
    const bool keepAlive = !ec && msg.keep_alive();
    const unsigned version = msg.version();

    server_->handler_(req);  // may block: this connection waits, the others go on

    response_.emplace(bhttp::status::ok, version);
    response_->keep_alive(keepAlive);
    response_->prepare_payload();
    bhttp::async_write(socket_, *response_,
                       [self = shared_from_this(), keepAlive](error_code wec, std::size_t) {
                         self->response_.reset();
                         if (wec || !keepAlive) return self->close();
                         self->waitForRequest();
                       });
  }

  void badRequest() {
    bad_.emplace(bhttp::status::bad_request, 11);
    bad_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    bad_->keep_alive(false);
    bad_->body() = "400 Bad Request";
    bad_->prepare_payload();
    bhttp::async_write(socket_, *bad_,
                       [self = shared_from_this()](error_code, std::size_t) { self->close(); });
  }

  void close() {
    idle_ = false;
    if (!socket_.is_open()) return;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<HttpServer> server_;
  asio::io_context ioc_{1};
  tcp::socket socket_{ioc_};
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  std::optional<bhttp::response<bhttp::empty_body>> response_;
  std::optional<bhttp::response<bhttp::string_body>> bad_;
  bool idle_ = false;
};

HttpServer::HttpServer(std::string host, std::int64_t port, Handler handler)
    : host_(std::move(host)), port_(port), handler_(std::move(handler)) {}

HttpServer::~HttpServer() = default;

bool HttpServer::inShutdown() const {
  std::lock_guard lock(mu_);
  return inShutdown_;
}

Error HttpServer::listenAndServe() {
  auto ended = [this](Error e) {
    std::lock_guard lock(mu_);
    ended_ = true;
    accepting_ = false;
    changed_.notify_all();
    return e;
  };
  const Error closed(std::string(kServerClosed), Errc::kClosed);
  {
    std::lock_guard lock(mu_);
    if (inShutdown_ || acceptor_) return closed;  // stopped already, or serving elsewhere
    acceptor_ = std::make_unique<Acceptor>();
  }
  if (port_ < 0 || port_ > 65535) {
    return ended(Error("listen tcp: address " + std::to_string(port_) + ": invalid port"));
  }
  const auto port = static_cast<std::uint16_t>(port_);
  Acceptor& a = *acceptor_;
  error_code ec;

  tcp::endpoint endpoint;
  if (host_.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    a.acceptor.open(tcp::v6(), ec);
    if (!ec) a.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 on this system
      a.acceptor.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), port);
      a.acceptor.open(tcp::v4(), ec);
    }
  } else {
    tcp::resolver resolver(a.ioc);
    auto results = resolver.resolve(host_, std::to_string(port), ec);
    if (ec || results.empty()) {
      return ended(Error("listen tcp: lookup " + host_ + ": " +
                         (ec ? ec.message() : std::string("no such host"))));
    }
    // Listen on one of the host's addresses, IPv4 first.
    auto it = std::find_if(results.begin(), results.end(),
                           [](const auto& r) { return r.endpoint().address().is_v4(); });
    endpoint = (it != results.end() ? *it : *results.begin()).endpoint();
    a.acceptor.open(endpoint.protocol(), ec);
  }
  const std::string where = "listen tcp " + hostPort(host_, port_);
  if (ec) return ended(Error(where + ": socket: " + ec.message()));
  a.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  a.acceptor.bind(endpoint, ec);
  if (ec) {
    // The configured address when listening everywhere, else the address that was resolved.
    const std::string addr = host_.empty() ? hostPort(host_, port_) : endpointText(endpoint);
    return ended(Error("listen tcp " + addr + ": bind: " + ec.message()));
  }
  a.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ended(Error(where + ": listen: " + ec.message()));
  {
    std::lock_guard lock(mu_);
    if (inShutdown_) {
      error_code ignored;
      a.acceptor.close(ignored);
      ended_ = true;
      changed_.notify_all();
      return closed;
    }
    accepting_ = true;
    boundPort_ = a.acceptor.local_endpoint(ec).port();
    changed_.notify_all();
  }

  startAccept();
  a.ioc.run();

  std::optional<Error> failure = std::move(a.failure);
  return ended(failure ? std::move(*failure) : closed);
}

void HttpServer::startAccept() {
  Acceptor& a = *acceptor_;
  auto conn = std::make_shared<Connection>(shared_from_this());
  a.acceptor.async_accept(conn->socket(), [this, conn, &a](error_code ec) {
    if (ec) {
      if (!a.acceptor.is_open() || ec == asio::error::operation_aborted) return;  // shutdown
      if (temporaryAcceptError(ec)) {
        // Back off from 5 ms up to 1 s, as long as the shortage lasts.
        a.retryDelay = std::clamp(a.retryDelay * 2, std::chrono::milliseconds(5),
                                  std::chrono::milliseconds(1000));
        a.retry.expires_after(a.retryDelay);
        a.retry.async_wait([this, &a](error_code tec) {
          if (!tec && a.acceptor.is_open()) startAccept();
        });
        return;
      }
      a.failure.emplace("accept tcp " + endpointText(a.acceptor.local_endpoint(ec)) + ": " +
                        ec.message());
      a.acceptor.close(ec);
      return;
    }
    a.retryDelay = std::chrono::milliseconds(0);
    {
      std::lock_guard lock(mu_);
      if (inShutdown_) return;  // the connection's socket closes with it
      conns_.insert(conn);
    }
    try {
      std::thread([self = shared_from_this(), conn] {
        conn->run();
        self->connectionEnded(conn);
      }).detach();
    } catch (const std::system_error&) {
      connectionEnded(conn);  // no thread for it: drop the connection
    }
    startAccept();
  });
}

void HttpServer::connectionEnded(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  changed_.notify_all();
}

Status HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  inShutdown_ = true;
  if (accepting_) {
    Acceptor* a = acceptor_.get();
    asio::post(a->ioc, [a] {
      error_code ignored;
      a->acceptor.close(ignored);
      a->retry.cancel();
    });
  }
  for (const auto& conn : conns_) {
    // Runs on the connection's thread; a connection that has ended never runs it.
    asio::post(conn->ioc(), [c = conn.get()] { c->closeIfIdle(); });
  }
  const bool done =
      changed_.wait_until(lock, deadline, [this] { return !accepting_ && conns_.empty(); });
  if (!done) return fail(deadlineExceededError());
  return {};
}

std::optional<std::uint16_t> HttpServer::waitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return accepting_ || ended_; });
  if (!accepting_) return std::nullopt;
  return boundPort_;
}

}  // namespace ovra::telemetry
