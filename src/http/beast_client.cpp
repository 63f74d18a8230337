#include "http/beast_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/strings.hpp"

#include "http/ca_bundle.hpp"
#include "http/tls_error_texts.hpp"
#include "http/url.hpp"

namespace ovra::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Idle connections to other hosts are given up for a new one once this many exist.
constexpr std::size_t kMaxDrivers = 8;
// Go's default limit for a response's status line and headers.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

// The cipher suites offered, most wanted first (see BeastClient::Impl::tlsSetup).
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
// OpenSSL's security level 2 (Debian's default, and so curl's): keys of at least 112 bits of
// security (RSA and DH of 2048 bits, elliptic curves of 224), no SHA-1 or MD5 signatures in
// the chain (the trust anchor's own signature is not checked), TLS 1.2 at least.
// https://docs.openssl.org/3.0/man3/SSL_CTX_set_security_level/
constexpr int kSecurityLevel = 2;

// RFC 9110 token characters (method and header names).
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A header value may not carry control characters other than tab: CR or LF would let a value
// inject headers of its own.
bool isValidHeaderValue(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Go's spelling of a method in error texts: "Get", "Post", "Put".
std::string opName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i)
    op[i] = toLowerAscii(op[i]);
  return op;
}

std::string quoted(std::string_view s) { return quoteUrl(s); }

struct Wire {
  std::string bytes;
  bool closes = false;  // the request asks the server to close the connection
  std::optional<std::size_t> bodyLimit;
};

// A request that can never be sent as it was built: no attempt of it can succeed.
std::unexpected<Error> unsendable(std::string text) {
  return fail(std::move(text), Errc::kInvalidRequest);
}

Result<Wire> buildWire(std::string_view method, const Url& url, const Request& request,
                       std::string_view userAgent) {
  std::string_view host = url.authority;
  std::string_view agent = userAgent;
  Wire wire;
  wire.bodyLimit = request.bodyLimit;
  for (const auto& h : request.headers) {
    if (!isToken(h.name))
      return unsendable("net/http: invalid header field name " + quoted(h.name));
    // The value is not quoted: it may be a credential.
    if (!isValidHeaderValue(h.value)) {
      return unsendable("net/http: invalid header field value for " + quoted(h.name));
    }
  }
  std::size_t size = method.size() + url.target.size() + host.size() + request.body.size() + 96;
  for (const auto& h : request.headers)
    size += h.name.size() + h.value.size() + 4;
  wire.bytes.reserve(size);
  auto& out = wire.bytes;
  out.append(method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
  for (const auto& h : request.headers) {
    if (equalsIgnoreCase(h.name, "Host")) host = h.value;
  }
  out.append("Host: ").append(host).append("\r\n");
  for (const auto& h : request.headers) {
    // Host and User-Agent take their fixed places; the framing headers are the client's own.
    if (equalsIgnoreCase(h.name, "Host") || equalsIgnoreCase(h.name, "Content-Length") ||
        equalsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    if (equalsIgnoreCase(h.name, "User-Agent")) {
      agent = h.value;
      continue;
    }
    if (equalsIgnoreCase(h.name, "Connection")) {
      std::string value;
      for (const char c : h.value)
        value += toLowerAscii(c);
      if (value.find("close") != std::string::npos) wire.closes = true;
    }
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  if (!agent.empty()) out.append("User-Agent: ").append(agent).append("\r\n");
  out.append("\r\n").append(request.body);
  return wire;
}

// strerror's text in Go's lower-case style: "connection refused".
std::string systemText(const error_code& ec) {
  std::string text = ec.message();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = toLowerAscii(text[0]);
  }
  return text;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto address = ep.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}

Error transportError(std::string text) { return Error(std::move(text), Errc::kTransport); }

bool isEof(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated;
}

// The reason phrase exactly as received: the public reason() substitutes the standard phrase
// when the server sent none.
struct ReasonAccess : bhttp::fields {
  static std::string_view of(const bhttp::fields& f) {
    return (f.*&ReasonAccess::get_reason_impl)();
  }
};

// OpenSSL's text for one of its errors, "wrong version number (SSL routines)": its texts are
// loaded at the first one (see loadTlsErrorTexts).
std::string tlsText(const error_code& ec) {
  loadTlsErrorTexts();
  return ec.message();
}

// OpenSSL's text for a verification failure ("certificate has expired", "hostname mismatch").
std::string verifyErrorText(long code) { return X509_verify_cert_error_string(code); }

struct PoolKey {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const PoolKey&) const = default;
};

struct TlsSetup;

struct Connection {
  explicit Connection(asio::io_context& ioc) : socket(ioc) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // A connection given up without a closing exchange (an idle one the server closed, one
    // dropped after an error) would otherwise make OpenSSL mark its session as not to be
    // resumed, and the session is the one kept for the next connection to the server.
    if (tls) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  tcp::socket socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;  // set for https, after connecting
  bool sessionSaved = false;                             // see TlsSetup::saveSession
  // Set while the other connections to this server wait for this one's session (see
  // TlsSetup::admit); the session callback finds the setup and the server here.
  bool leads = false;
  TlsSetup* setup = nullptr;
  std::string server;
  beast::flat_buffer buffer;
  tcp::endpoint remote;

  void close() {
    error_code ignored;
    socket.close(ignored);
  }

  // "127.0.0.1:41234->127.0.0.1:9001", for error texts as Go writes them.
  std::string addresses() const {
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    return (ec ? std::string() : endpointText(local)) + "->" + endpointText(remote);
  }

  // Whether an idle connection still looks usable: the server has not closed it. A plain HTTP
  // connection that has bytes waiting is out of step and not used either; on TLS the bytes may
  // be a session ticket, so that is left to the retry after a failed exchange.
  bool idleAlive() {
    if (buffer.size() != 0) return false;
    char byte;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    return tls != nullptr;
  }
};

template <class F>
void withStream(Connection& c, F&& f) {
  if (c.tls) {
    f(*c.tls);
  } else {
    f(c.socket);
  }
}

// An io_context with at most one connection. A driver is used by one send() at a time, on the
// calling thread; the pool hands drivers out under its lock.
struct Driver {
  asio::io_context ioc{1};
  std::optional<tcp::resolver> resolver;
  std::shared_ptr<Connection> idle;  // declared after ioc: goes first
  PoolKey key;
  bool busy = false;
};

// One request/response exchange on a driver, as a chain of asynchronous operations. Every
// completion handler holds the exchange and the connection it ran on; once the exchange is
// finished, or the handler belongs to a connection given up, the handler does nothing.
// The TLS context of a client and the trust its handshakes draw on.
struct TlsSetup {
  TlsSetup(asio::ssl::context ctx, std::unique_ptr<CaBundle> bundle)
      : context(std::move(ctx)), trust(std::move(bundle)) {}

  struct FreeSession {
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
  };
  using SessionPtr = std::unique_ptr<SSL_SESSION, FreeSession>;

  // The last resumable session of each server ("host:port"), offered by the next connection to
  // it: a server that closed an idle connection while the environment was frozen is reached
  // again without a full handshake (no certificate chain to process). Each connection stores
  // its session once, after its first exchange, when the server's tickets have arrived.
  void saveSession(const std::string& server, SSL* ssl) {
    SessionPtr current(SSL_get1_session(ssl));
    if (!current || SSL_SESSION_is_resumable(current.get()) != 1) return;
    std::lock_guard lock(sessionsMu);
    servers[server].session = std::move(current);
  }

  // Drops the stored sessions; a connection leading a handshake keeps its place.
  void forgetSessions() {
    std::lock_guard lock(sessionsMu);
    for (auto& [server, state] : servers)
      state.session.reset();
  }

  using Resume = std::function<void()>;

  // Whether a connection to server may start its handshake now. A stored session is offered to
  // it. Without one, the first connection makes the full handshake and leads; a connection that
  // comes while one leads waits for the leader's session instead of making a full handshake of
  // its own (the costliest part of a cold start: certificate chain and signatures): resume is
  // then called, on any thread, once the session arrives (a TLS 1.3 ticket comes right after
  // the handshake, ahead of the answer, so both requests are still in flight together) or the
  // leader goes without one, and this returns false.
  bool admit(Connection& conn, SSL* ssl, Resume resume) {
    std::lock_guard lock(sessionsMu);
    auto& state = servers[conn.server];
    // OpenSSL takes a reference; a session the server no longer takes makes a full handshake,
    // with the chain verified again.
    if (state.session) {
      SSL_set_session(ssl, state.session.get());
      return true;
    }
    if (!state.leading) {
      state.leading = true;
      conn.leads = true;
      return true;
    }
    state.waiting.push_back(std::move(resume));
    return false;
  }

  // A new session of conn's server, from OpenSSL's session callback: kept when resumable, and
  // the connections waiting for it go on.
  void sessionArrived(Connection& conn, SessionPtr session) {
    std::vector<Resume> go;
    {
      std::lock_guard lock(sessionsMu);
      auto& state = servers[conn.server];
      if (session && SSL_SESSION_is_resumable(session.get()) == 1) {
        state.session = std::move(session);
        // The connection's own session is this one: saveSession need not store it again.
        conn.sessionSaved = true;
      }
      if (conn.leads && state.session) go = endLead(conn, state);
    }
    for (auto& resume : go)
      resume();
  }

  // The leading connection will bring no session (its exchange failed or is answered without
  // one): those waiting go on.
  void leaderDone(Connection& conn) {
    if (!conn.leads) return;
    std::vector<Resume> go;
    {
      std::lock_guard lock(sessionsMu);
      go = endLead(conn, servers[conn.server]);
    }
    for (auto& resume : go)
      resume();
  }

  struct ServerState {
    SessionPtr session;
    bool leading = false;
    std::vector<Resume> waiting;
  };

  std::vector<Resume> endLead(Connection& conn, ServerState& state) {
    conn.leads = false;
    state.leading = false;
    return std::exchange(state.waiting, {});
  }

  asio::ssl::context context;
  // The CA bundle, looked up by the context's certificate store as chains need its roots.
  std::unique_ptr<CaBundle> trust;
  std::mutex sessionsMu;
  std::map<std::string, ServerState, std::less<>> servers;
};

// The slot of a TLS connection's data that holds its Connection. Asio's TLS stream keeps its
// own in slot 0, the "app data".
int connectionSlot() {
  static const int slot = [] {
    int index = 0;
    while (index == 0)
      index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }();
  return slot;
}

// OpenSSL's callback for each new session of a connection (for TLS 1.3, each ticket the server
// sends after the handshake); returning 1 keeps the reference it hands over.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  TlsSetup::SessionPtr owned(session);
  auto* conn = static_cast<Connection*>(SSL_get_ex_data(ssl, connectionSlot()));
  if (conn != nullptr && conn->setup != nullptr)
    conn->setup->sessionArrived(*conn, std::move(owned));
  return 1;
}

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Driver& driver, Url url, std::string address, TlsSetup* tls, Wire wire, bool head)
      : driver_(driver),
        url_(std::move(url)),
        address_(std::move(address)),
        tls_(tls),
        wire_(std::move(wire)),
        head_(head) {}

  void start(std::shared_ptr<Connection> idle) {
    if (idle && idle->idleAlive()) {
      conn_ = std::move(idle);
      reused_ = true;
      write();
      return;
    }
    if (idle) idle->close();
    connect();
  }

  // Ends the exchange with the token's error; the pending operation completes as aborted.
  void abort(Error error) {
    if (finished()) return;
    abortError_ = std::move(error);
    if (driver_.resolver) driver_.resolver->cancel();
    if (conn_) conn_->close();
  }

  void stall() {
    if (!finished()) outcome_.emplace(fail("http: request stalled"));
  }

  bool finished() const { return abortError_.has_value() || outcome_.has_value(); }

  // The connection to keep for the next request, if any; any other is closed.
  std::shared_ptr<Connection> settle() {
    waiting_.reset();
    if (conn_ && tls_ != nullptr) tls_->leaderDone(*conn_);
    if (keep_ && !abortError_) return conn_;
    if (conn_) conn_->close();
    return nullptr;
  }

  Result<Response> result() {
    if (abortError_) return fail(*abortError_);
    return std::move(*outcome_);
  }

 private:
  bool stale(const std::shared_ptr<Connection>& conn) const { return finished() || conn != conn_; }

  void finish(Error error) { outcome_.emplace(fail(std::move(error))); }

  void connect() {
    auto conn = std::make_shared<Connection>(driver_.ioc);
    conn_ = conn;
    reused_ = false;
    error_code ec;
    const auto address = asio::ip::make_address(address_, ec);
    if (!ec) {
      conn->remote = tcp::endpoint(address, url_.port);
      conn->socket.async_connect(
          conn->remote,
          [self = shared_from_this(), conn](const error_code& ec) { self->onConnected(conn, ec); });
      return;
    }
    if (!driver_.resolver) driver_.resolver.emplace(driver_.ioc);
    driver_.resolver->async_resolve(
        address_, std::to_string(url_.port), tcp::resolver::numeric_service,
        [self = shared_from_this(), conn](const error_code& ec, tcp::resolver::results_type r) {
          self->onResolved(conn, ec, std::move(r));
        });
  }

  void onResolved(const std::shared_ptr<Connection>& conn, const error_code& ec,
                  tcp::resolver::results_type results) {
    if (stale(conn)) return;
    if (ec) {
      const bool notFound =
          ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
      finish(transportError("dial tcp: lookup " + url_.host + ": " +
                            (notFound ? std::string("no such host") : systemText(ec))));
      return;
    }
    asio::async_connect(
        conn->socket, results,
        [conn](const error_code&, const tcp::endpoint& next) {
          conn->remote = next;
          return true;
        },
        [self = shared_from_this(), conn](const error_code& ec, const tcp::endpoint&) {
          self->onConnected(conn, ec);
        });
  }

  void onConnected(const std::shared_ptr<Connection>& conn, const error_code& ec) {
    if (stale(conn)) return;
    if (ec) {
      finish(transportError("dial tcp " + endpointText(conn->remote) +
                            ": connect: " + systemText(ec)));
      return;
    }
    // Go's dialer defaults: no Nagle delay, and TCP keep-alive probes after 15 s of silence so
    // that a peer that vanished (a connection dropped while the environment was frozen) shows
    // up as an error instead of a wait without end.
    error_code ignored;
    conn->socket.set_option(tcp::no_delay(true), ignored);
    conn->socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int keepAliveSeconds = 15;
    ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds,
                 sizeof keepAliveSeconds);
    ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds,
                 sizeof keepAliveSeconds);
    if (tls_ == nullptr) {
      write();
      return;
    }
    try {
      conn->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(conn->socket, tls_->context);
    } catch (const std::exception& e) {
      finish(transportError(std::string("tls: ") + e.what()));
      return;
    }
    SSL* ssl = conn->tls->native_handle();
    error_code notIp;
    asio::ip::make_address(url_.host, notIp);
    bool ok = true;
    if (!notIp) {
      // An address is matched against the certificate's IP address entries only.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str()) == 1;
    } else {
      // SNI, and the name that the chain's verification checks: DNS entries (the subject's
      // common name only when there are none), a wildcard only as the whole left-most label
      // over at least two labels.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set_tlsext_host_name(ssl, url_.host.c_str()) == 1 &&
           SSL_set1_host(ssl, url_.host.c_str()) == 1;
    }
    if (!ok) {
      finish(transportError("tls: cannot verify the host name " + quoted(url_.host)));
      return;
    }
    conn->setup = tls_;
    conn->server = serverName();
    SSL_set_ex_data(ssl, connectionSlot(), conn.get());
    handshake(conn);
  }

  // Starts the handshake, or waits for the session of another connection to the same server
  // (TlsSetup::admit); the wait keeps the driver's loop running until it is over.
  void handshake(const std::shared_ptr<Connection>& conn) {
    auto& ioc = driver_.ioc;
    const bool now =
        tls_->admit(*conn, conn->tls->native_handle(), [weak = weak_from_this(), conn, &ioc] {
          asio::post(ioc, [weak, conn] {
            if (auto self = weak.lock()) self->resumeHandshake(conn);
          });
        });
    if (!now) {
      waiting_.emplace(ioc.get_executor());
      return;
    }
    conn->tls->async_handshake(
        asio::ssl::stream_base::client,
        [self = shared_from_this(), conn](const error_code& ec) { self->onHandshake(conn, ec); });
  }

  void resumeHandshake(const std::shared_ptr<Connection>& conn) {
    waiting_.reset();
    if (stale(conn)) return;
    handshake(conn);
  }

  void onHandshake(const std::shared_ptr<Connection>& conn, const error_code& ec) {
    if (stale(conn)) return;
    if (ec) {
      const long verdict = SSL_get_verify_result(conn->tls->native_handle());
      if (verdict != X509_V_OK) {
        finish(transportError("tls: failed to verify certificate: " + verifyErrorText(verdict)));
      } else if (isEof(ec)) {
        finish(transportError("EOF"));
      } else {
        finish(transportError("tls: " + tlsText(ec)));
      }
      return;
    }
    write();
  }

  void write() {
    auto conn = conn_;
    withStream(*conn, [&](auto& stream) {
      asio::async_write(stream, asio::buffer(wire_.bytes),
                        [self = shared_from_this(), conn](const error_code& ec, std::size_t) {
                          self->onWritten(conn, ec);
                        });
    });
  }

  void onWritten(const std::shared_ptr<Connection>& conn, const error_code& ec) {
    if (stale(conn)) return;
    if (ec) {
      if (reused_ && !retried_) {
        retry();
        return;
      }
      finish(ioError(*conn, "write", ec, false));
      return;
    }
    readHeader();
  }

  void readHeader() {
    auto conn = conn_;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    if (wire_.bodyLimit) {
      parser_->body_limit(static_cast<std::uint64_t>(*wire_.bodyLimit));
    } else {
      parser_->body_limit(boost::none);
    }
    if (head_) parser_->skip(true);
    withStream(*conn, [&](auto& stream) {
      bhttp::async_read_header(
          stream, conn->buffer, *parser_,
          [self = shared_from_this(), conn](const error_code& ec, std::size_t) {
            self->onHeader(conn, ec);
          });
    });
  }

  void onHeader(const std::shared_ptr<Connection>& conn, const error_code& ec) {
    if (stale(conn)) return;
    if (ec == bhttp::error::body_limit) {
      // A declared length beyond the limit, seen among the headers: the answer as far as it
      // was read, without its body.
      takeHeader();
      response_.bodyError = tooLarge();
      outcome_.emplace(std::move(response_));
      return;
    }
    if (ec) {
      const bool gotSome = parser_->got_some() || conn->buffer.size() != 0;
      if (!gotSome && reused_ && !retried_) {
        retry();
        return;
      }
      finish(ioError(*conn, "read", ec, gotSome));
      return;
    }
    // Any session ticket of a new connection comes ahead of the answer.
    if (tls_ != nullptr) tls_->leaderDone(*conn);
    const auto& message = parser_->get();
    const int status = message.result_int();
    if (status >= 100 && status < 200 && status != 101) {
      readHeader();  // an interim response; the final one follows
      return;
    }
    takeHeader();
    if (parser_->is_done()) {
      complete();
      return;
    }
    withStream(*conn, [&](auto& stream) {
      bhttp::async_read(stream, conn->buffer, *parser_,
                        [self = shared_from_this(), conn](const error_code& ec, std::size_t) {
                          self->onBody(conn, ec);
                        });
    });
  }

  void takeHeader() {
    const auto& message = parser_->get();
    response_.status = message.result_int();
    response_.reason = std::string(ReasonAccess::of(message));
    for (const auto& field : message) {
      response_.headers.push_back(
          Header{std::string(field.name_string()), std::string(field.value())});
    }
  }

  void onBody(const std::shared_ptr<Connection>& conn, const error_code& ec) {
    if (stale(conn)) return;
    if (ec) {
      response_.body = std::move(parser_->get().body());
      response_.bodyError =
          ec == bhttp::error::body_limit ? tooLarge() : ioError(*conn, "read", ec, true);
      outcome_.emplace(std::move(response_));
      return;
    }
    complete();
  }

  void complete() {
    if (conn_->tls && !conn_->sessionSaved) {
      conn_->sessionSaved = true;
      tls_->saveSession(serverName(), conn_->tls->native_handle());
    }
    response_.body = std::move(parser_->get().body());
    keep_ = parser_->keep_alive() && response_.status != 101 && !wire_.closes &&
            conn_->buffer.size() == 0;
    outcome_.emplace(std::move(response_));
  }

  std::string serverName() const { return url_.host + ":" + std::to_string(url_.port); }

  void retry() {
    retried_ = true;
    if (tls_ != nullptr) tls_->leaderDone(*conn_);
    conn_->close();
    connect();
  }

  Error tooLarge() const {
    return Error("http: response body larger than " + std::to_string(*wire_.bodyLimit) + " bytes",
                 Errc::kTooLarge);
  }

  // Go's texts: "EOF" when the server closed before answering, "unexpected EOF" when it closed
  // part way, "read tcp a->b: read: connection reset by peer" for socket errors.
  Error ioError(const Connection& conn, std::string_view op, const error_code& ec, bool gotSome) {
    if (isEof(ec)) return transportError(gotSome ? "unexpected EOF" : "EOF");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
      return Error("malformed HTTP response: " + ec.message());
    }
    if (ec.category() == asio::error::get_ssl_category()) {
      return transportError("tls: " + tlsText(ec));
    }
    return transportError(std::string(op) + " tcp " + conn.addresses() + ": " + std::string(op) +
                          ": " + systemText(ec));
  }

  Driver& driver_;
  const Url url_;
  const std::string address_;  // the host connected to
  TlsSetup* const tls_;
  const Wire wire_;
  const bool head_;

  std::shared_ptr<Connection> conn_;
  bool reused_ = false;
  bool retried_ = false;
  bool keep_ = false;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  Response response_;
  std::optional<Error> abortError_;
  std::optional<Result<Response>> outcome_;
  // Held while the handshake waits for another connection's session: the driver's loop blocks
  // for the resumption instead of finding nothing to do.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> waiting_;
};

}  // namespace

std::string defaultCaFile(const Environment& env) {
  if (env) {
    if (auto fromEnv = env("SSL_CERT_FILE"); fromEnv && !fromEnv->empty()) return *fromEnv;
  }
  static constexpr std::array kBundles = {
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Amazon Linux, Fedora, RHEL
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL family, extracted
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine, BSD
  };
  for (const char* path : kBundles) {
    if (::access(path, R_OK) == 0) return path;
  }
  return {};
}

struct BeastClient::Impl {
  explicit Impl(BeastClientOptions o) : options(std::move(o)) {
    if (options.caFile.empty()) options.caFile = defaultCaFile({});
  }

  ~Impl() {
    // Connections go before the io_contexts their sockets belong to (Driver's member order).
    drivers.clear();
  }

  BeastClientOptions options;

  std::mutex mu;
  std::vector<std::unique_ptr<Driver>> drivers;
  std::condition_variable released;  // a driver was handed back

  std::once_flag tlsOnce;
  std::optional<TlsSetup> tls;
  std::optional<Error> tlsError;

  // Made on the first https request: HTTP-only use never pays for it. The CA bundle is not
  // decoded here; its roots are looked up as chains need them (CaBundle).
  Result<TlsSetup*> tlsSetup() {
    std::call_once(tlsOnce, [this] {
      // The library's own defaults, not a configuration file of the machine (OPENSSL_CONF):
      // every setting the client depends on is made below. Nor the texts of the library's
      // errors, which only a failure reads: they are loaded then (tlsText).
      OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
      // The bundle is read and checked before anything is sent: a file that OpenSSL would
      // refuse fails every https request, as it does for curl.
      auto bundle = std::make_unique<CaBundle>(options.caFile);
      if (!options.caFile.empty()) {
        if (auto loaded = bundle->load(); !loaded) {
          tlsError = Error("tls: loading CA certificates from " + quoted(options.caFile) + ": " +
                           loaded.error().message());
          return;
        }
      }
      try {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        SSL_CTX* native = ctx.native_handle();
        if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
          tlsError = Error("tls: cannot require TLS 1.2");
          return;
        }
        SSL_CTX_set_security_level(native, kSecurityLevel);
        // X25519 first: the key exchange of every handshake, and the cheapest; P-256 and P-384
        // stay on offer after it for servers without X25519.
        if (SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1) {
          tlsError = Error("tls: cannot set the key exchange groups");
          return;
        }
        // AES-128-GCM first (AES instructions on x86-64 and on Graviton's Armv8), then
        // ChaCha20-Poly1305. AES-256-GCM comes last: a server that ranks it first then settles
        // on one of the others, and a TLS 1.3 handshake hashes with SHA-256 instead of SHA-384.
        if (SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1 ||
            SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
          tlsError = Error("tls: cannot set the cipher suites");
          return;
        }
        // The chain and the name are verified by OpenSSL with no callback: its verdict is final.
        // The bundle's roots come in through a lookup of the store, which verification asks for
        // an issuer before it checks anything. A certificate of the bundle is an anchor even
        // when it is not self-signed, as for curl and the platform's own tools; the server's
        // certificate is checked as a TLS server's (its key usage and extended key usage).
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(native);
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        if (!options.caFile.empty()) {
          if (auto attached = bundle->attachTo(SSL_CTX_get_cert_store(native)); !attached) {
            tlsError = attached.error();
            return;
          }
        }
        // Sessions are kept by this client, one per server (TlsSetup); TLS 1.2 session tickets
        // are asked for as well (TLS 1.3 has them anyway).
        SSL_CTX_set_session_cache_mode(native,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(native, onNewSession);
        tls.emplace(std::move(ctx), std::move(bundle));
      } catch (const std::exception& e) {
        loadTlsErrorTexts();
        tlsError = Error(std::string("tls: ") + e.what());
      }
    });
    if (tlsError) return fail(*tlsError);
    return &*tls;
  }

  // A free driver: one holding an idle connection for the key, else one without a connection,
  // else a new one (or, past kMaxDrivers, one whose idle connection to another host is closed).
  // With one connection per server, a request first waits while another holds the key's driver,
  // for turnWait at most; the wait is re-checked every few milliseconds, so that a cancellation
  // that lands between the check and the wait is seen without a callback that would take the
  // pool's lock.
  Result<Driver*> acquire(const PoolKey& key, std::shared_ptr<Connection>& idle,
                          const CancellationToken& token) {
    std::unique_lock lock(mu);
    if (options.oneConnectionPerServer) {
      const auto held = [&] {
        return std::any_of(drivers.begin(), drivers.end(),
                           [&](const auto& d) { return d->busy && d->key == key; });
      };
      const auto giveUp = std::chrono::steady_clock::now() + options.turnWait;
      std::optional<CancellationToken::Registration> wake;
      while (held() && std::chrono::steady_clock::now() < giveUp) {
        if (auto done = token.error()) return fail(*done);
        if (!wake) wake.emplace(token.onCancel([this] { released.notify_all(); }));
        auto until =
            std::min(giveUp, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        if (const auto deadline = token.deadline()) until = std::min(until, *deadline);
        released.wait_until(lock, until);
      }
      if (auto done = token.error()) return fail(*done);
    }
    Driver* empty = nullptr;
    Driver* other = nullptr;
    for (auto& d : drivers) {
      if (d->busy) continue;
      if (d->idle && d->key == key) {
        d->busy = true;
        idle = std::move(d->idle);
        return d.get();
      }
      if (!d->idle && empty == nullptr) empty = d.get();
      if (d->idle && other == nullptr) other = d.get();
    }
    Driver* pick = empty;
    if (pick == nullptr && other != nullptr && drivers.size() >= kMaxDrivers) {
      other->idle->close();
      other->idle.reset();
      pick = other;
    }
    if (pick == nullptr) {
      drivers.push_back(std::make_unique<Driver>());
      pick = drivers.back().get();
    }
    pick->busy = true;
    pick->key = key;
    return pick;
  }

  // Every idle connection closed and every stored session dropped; see resetAfterRestore.
  void forgetPeers() {
    {
      std::lock_guard lock(mu);
      for (auto& d : drivers) {
        if (d->busy || !d->idle) continue;
        d->idle->close();
        d->idle.reset();
      }
    }
    if (tls) tls->forgetSessions();
  }

  // Hands the driver back, keeping the connection unless another idle one serves the key.
  void release(Driver& driver, std::shared_ptr<Connection> keep) {
    std::lock_guard lock(mu);
    if (keep) {
      for (auto& d : drivers) {
        if (d.get() != &driver && !d->busy && d->idle && d->key == driver.key) {
          keep->close();
          keep.reset();
          break;
        }
      }
    }
    driver.idle = std::move(keep);
    driver.busy = false;
    released.notify_all();
  }
};

BeastClient::BeastClient() : BeastClient(BeastClientOptions{}) {}

BeastClient::BeastClient(BeastClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

BeastClient::~BeastClient() = default;

void BeastClient::resetAfterRestore() {
  impl_->forgetPeers();
  // A snapshot cloned OpenSSL's random generator into every restored copy: RAND_poll reseeds
  // its primary generator from the operating system, and the generators drawn from it reseed
  // from it before their next output. A failure leaves the generator as it was; OpenSSL then
  // reseeds on its own schedule.
  // https://docs.aws.amazon.com/lambda/latest/dg/snapstart-uniqueness.html
  // https://www.openssl.org/docs/man3.0/man3/RAND_poll.html
  (void)RAND_poll();
}

Result<Response> BeastClient::send(const Request& request, const CancellationToken& token) {
  auto url = parseUrl(request.url);
  if (!url) return unsendable(url.error().message());
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  const auto failed = [&](Error cause) {
    return failWrap(opName(method) + " " + quoteUrl(request.url), std::move(cause));
  };
  // Like a URL that cannot be parsed, a bad method means there is no request to send.
  if (!isToken(method)) return unsendable("net/http: invalid method " + quoted(method));
  const bool tls = url->scheme == "https";
  if (!tls && url->scheme != "http") {
    return failed(
        Error("unsupported protocol scheme " + quoted(url->scheme), Errc::kInvalidRequest));
  }
  if (url->host.empty())
    return failed(Error("http: no Host in request URL", Errc::kInvalidRequest));
  auto wire = buildWire(method, *url, request, impl_->options.userAgent);
  if (!wire) return failed(wire.error());
  if (auto done = token.error()) return failed(*done);
  TlsSetup* tlsSetup = nullptr;
  if (tls) {
    auto setup = impl_->tlsSetup();
    if (!setup) return failed(setup.error());
    tlsSetup = *setup;
  }

  std::shared_ptr<Connection> idle;
  auto acquired = impl_->acquire(PoolKey{tls, url->host, url->port}, idle, token);
  if (!acquired) return failed(acquired.error());
  Driver& driver = **acquired;
  const auto resolved = impl_->options.resolve.find(url->host);
  std::string address = resolved != impl_->options.resolve.end() ? resolved->second : url->host;
  auto exchange = std::make_shared<Exchange>(driver, std::move(*url), std::move(address), tlsSetup,
                                             std::move(*wire), method == "HEAD");
  driver.ioc.restart();
  asio::steady_timer timer(driver.ioc);
  if (const auto deadline = token.deadline()) {
    timer.expires_at(*deadline);
    timer.async_wait([exchange](const error_code& ec) {
      if (!ec) exchange->abort(deadlineExceededError());
    });
  }
  exchange->start(std::move(idle));
  {
    // Runs on the cancelling thread: hand the abort to the thread that drives the exchange.
    const auto registration = token.onCancel([&driver, exchange, token] {
      asio::post(driver.ioc,
                 [exchange, token] { exchange->abort(token.error().value_or(cancelledError())); });
    });
    while (!exchange->finished()) {
      if (driver.ioc.run_one() == 0) exchange->stall();
    }
  }
  timer.cancel();
  auto keep = exchange->settle();
  // Let the operations that closing or cancelling aborted complete now, not on the next use.
  driver.ioc.restart();
  driver.ioc.poll();
  impl_->release(driver, std::move(keep));

  auto result = exchange->result();
  if (!result) return failed(std::move(result.error()));
  return result;
}

}  // namespace ovra::http
