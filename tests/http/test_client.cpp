#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/beast_client.hpp"
#include "support/loopback_server.hpp"

namespace ovra::http {
namespace {

using namespace std::chrono_literals;
using test::httpResponse;
using test::LoopbackServer;
using test::Reply;

const std::string kAgent = "User-Agent: ovra-lambda-extension/0.1\r\n";

// A port that nothing listens on: one a server had until it stopped.
std::uint16_t closedPort() {
  LoopbackServer server;
  const auto port = server.port();
  server.stop();
  return port;
}

TEST(BeastClient, WritesRequestsExactly) {
  LoopbackServer server;
  BeastClient client;
  const std::string host = "Host: " + server.hostPort() + "\r\n";
  const std::string body = R"({"events":["INVOKE","SHUTDOWN"]})";
  ASSERT_EQ(body.size(), 32u);
  struct Case {
    Request request;
    std::string wire;
  };
  const Case cases[] = {
      {{"POST",
        server.url("/2020-01-01/extension/register"),
        {{"Lambda-Extension-Name", "ext"}, {"X-Second", "two words"}},
        body},
       "POST /2020-01-01/extension/register HTTP/1.1\r\n" + host +
           "Lambda-Extension-Name: ext\r\nX-Second: two words\r\nContent-Length: 32\r\n" + kAgent +
           "\r\n" + body},
      {{"GET",
        server.url("/2020-01-01/extension/event/next"),
        {{"Lambda-Extension-Identifier", ""}},
        ""},
       "GET /2020-01-01/extension/event/next HTTP/1.1\r\n" + host +
           "Lambda-Extension-Identifier: \r\n" + kAgent + "\r\n"},
      {{"PUT", server.url("/2022-07-01/telemetry?x=1"), {{"Content-Type", "application/json"}}, ""},
       "PUT /2022-07-01/telemetry?x=1 HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 0\r\n" + kAgent + "\r\n"},
      // The caller's Host and User-Agent take the fixed places; framing headers are the
      // client's own.
      {{"POST",
        server.url("/x"),
        {{"user-agent", "custom/1"}, {"HOST", "example.com"}, {"Content-Length", "99"}},
        "ab"},
       "POST /x HTTP/1.1\r\nHost: example.com\r\nContent-Length: 2\r\nUser-Agent: "
       "custom/1\r\n\r\nab"},
  };
  for (const auto& c : cases) {
    auto response = client.send(c.request, CancellationToken::background());
    ASSERT_TRUE(response) << response.error().message();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].raw, cases[i].wire);
}

TEST(BeastClient, ReadsResponses) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string reason;
    std::string body;
  };
  const Case cases[] = {
      {"content-length",
       "HTTP/1.1 200 OK\r\nLambda-Extension-Identifier: id-1\r\nContent-Length: 5\r\n\r\nhello",
       200, "OK", "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       200, "OK", "hello world"},
      {"reason as sent", httpResponse(403, "Forbidden Here", "no"), 403, "Forbidden Here", "no"},
      {"no reason", "HTTP/1.1 202 \r\nContent-Length: 0\r\n\r\n", 202, "", ""},
      {"interim response skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "OK",
       "ok"},
  };
  LoopbackServer server;
  BeastClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue({c.raw});
    auto response = client.send({"GET", server.url("/"), {}, ""}, CancellationToken::background());
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->reason, c.reason);
    EXPECT_EQ(response->body, c.body);
    EXPECT_FALSE(response->bodyError);
  }

  // A body delimited by the end of the connection.
  server.enqueue({"HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\n\r\nuntil close", false, true});
  auto response = client.send({"GET", server.url("/"), {}, ""}, CancellationToken::background());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "until close");
  EXPECT_EQ(response->header("x-A"), "1");
  ASSERT_EQ(response->headers.size(), 2u);
  EXPECT_EQ(response->headers[1].name, "x-a");
}

TEST(BeastClient, TruncatedBodyKeepsTheResponse) {
  LoopbackServer server;
  BeastClient client;
  server.enqueue(
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\nabc", false, true});
  auto response = client.send({"GET", server.url("/"), {}, ""}, CancellationToken::background());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->statusText(), "500 Internal Server Error");
  EXPECT_EQ(response->body, "abc");
  ASSERT_TRUE(response->bodyError);
  EXPECT_EQ(response->bodyError->message(), "unexpected EOF");
  EXPECT_TRUE(response->bodyError->is(Errc::kTransport));
}

TEST(BeastClient, FailuresReadLikeGo) {
  LoopbackServer server;
  server.enqueue({"", false, true});  // closes without answering
  const auto refused = std::to_string(closedPort());
  BeastClient client;
  struct Case {
    Request request;
    std::string text;
    Errc code;
  };
  const Case cases[] = {
      {{"POST", "http://127.0.0.1:" + refused + "/x", {}, "{}"},
       "Post \"http://127.0.0.1:" + refused + "/x\": dial tcp 127.0.0.1:" + refused +
           ": connect: connection refused",
       Errc::kTransport},
      {{"GET", server.url("/eof"), {}, ""},
       "Get \"" + server.url("/eof") + "\": EOF",
       Errc::kTransport},
      {{"POST", "http:///2020-01-01/extension/register", {}, "{}"},
       "Post \"http:///2020-01-01/extension/register\": http: no Host in request URL",
       Errc::kInvalidRequest},
      {{"PUT", "ftp://host/x", {}, ""},
       "Put \"ftp://host/x\": unsupported protocol scheme \"ftp\"",
       Errc::kInvalidRequest},
      {{"GET", "127.0.0.1:9001/x", {}, ""},
       "parse \"127.0.0.1:9001/x\": missing protocol scheme",
       Errc::kInvalidRequest},
      {{"GET", server.url("/"), {{"X-Bad", "a\r\nInjected: 1"}}, ""},
       "Get \"" + server.url("/") + "\": net/http: invalid header field value for \"X-Bad\"",
       Errc::kInvalidRequest},
      {{"GET", server.url("/"), {{"Bad Name", "a"}}, ""},
       "Get \"" + server.url("/") + "\": net/http: invalid header field name \"Bad Name\"",
       Errc::kInvalidRequest},
      {{"GE T", server.url("/"), {}, ""},
       "net/http: invalid method \"GE T\"",
       Errc::kInvalidRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto response = client.send(c.request, CancellationToken::background());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), c.text);
    EXPECT_TRUE(response.error().is(c.code));
    EXPECT_EQ(response.error().is(Errc::kTransport), c.code == Errc::kTransport);
  }
  EXPECT_EQ(server.requests().size(), 1u);  // only the EOF case reached the server
}

TEST(BeastClient, CancellationAbandonsAHeldRequestAtOnce) {
  LoopbackServer server;
  server.enqueue({httpResponse(200, "OK"), true});
  BeastClient client;
  auto token = CancellationToken::create();
  std::thread canceller([&] {
    ASSERT_TRUE(server.waitForRequests(1));
    token.cancel();
  });
  const auto url = server.url("/2020-01-01/extension/event/next");
  const auto start = std::chrono::steady_clock::now();
  auto response = client.send({"GET", url, {}, ""}, token);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Get \"" + url + "\": context canceled");
  EXPECT_TRUE(response.error().is(Errc::kCancelled));
  EXPECT_LT(elapsed, 1s);  // the server would hold the request for LoopbackServer::kMaxHold

  // A token that is already done sends nothing.
  auto again = client.send({"GET", url, {}, ""}, token);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Errc::kCancelled));
  EXPECT_EQ(server.connections(), 1);
}

TEST(BeastClient, TokenDeadlineBoundsTheExchange) {
  LoopbackServer server;
  server.enqueue({httpResponse(200, "OK"), true});
  BeastClient client;
  const auto token = CancellationToken::create().childWithTimeout(100ms);
  const auto url = server.url("/slow");
  auto response = client.send({"PUT", url, {}, "x"}, token);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Put \"" + url + "\": context deadline exceeded");
  EXPECT_TRUE(response.error().is(Errc::kDeadlineExceeded));
  EXPECT_FALSE(response.error().is(Errc::kCancelled));
  server.releaseHeld();

  // The abandoned connection is not reused.
  auto next = client.send({"GET", server.url("/"), {}, ""}, CancellationToken::background());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(server.connections(), 2);
}

// Which connection each request arrived on.
std::vector<int> connectionsOf(const LoopbackServer& server) {
  std::vector<int> out;
  for (const auto& r : server.requests())
    out.push_back(r.connection);
  return out;
}

TEST(BeastClient, ReusesIdleConnections) {
  LoopbackServer server;
  BeastClient client;
  const auto get = [&](std::vector<Header> headers = {}) {
    auto response = client.send({"GET", server.url("/"), std::move(headers), ""},
                                CancellationToken::background());
    EXPECT_TRUE(response) << response.error().message();
  };
  get();
  get();
  EXPECT_EQ(connectionsOf(server), (std::vector{1, 1}));

  // The server's "Connection: close" and the client's own end reuse.
  server.enqueue({httpResponse(200, "OK", "", {{"Connection", "close"}})});
  get();
  get({{"Connection", "close"}});
  get();
  EXPECT_EQ(connectionsOf(server), (std::vector{1, 1, 1, 2, 3}));
}

TEST(BeastClient, ReconnectsWhenTheServerDroppedTheIdleConnection) {
  LoopbackServer server;
  BeastClient client;
  const auto send = [&] {
    return client.send({"POST", server.url("/metrics"), {}, "data"},
                       CancellationToken::background());
  };
  ASSERT_TRUE(send());

  // Closed while idle (the environment was frozen, say): found out before or after writing.
  server.closeConnections();
  auto second = send();
  ASSERT_TRUE(second) << second.error().message();

  // Closed on receiving the next request, before any byte of an answer: sent again once.
  server.enqueue({"", false, true});
  auto third = send();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->status, 200);

  const auto seen = connectionsOf(server);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen[seen.size() - 2], seen.back() - 1);  // the retry came on a new connection
  EXPECT_EQ(server.requests().back().body, "data");

  // A new connection that fails is not retried.
  server.closeConnections();
  server.enqueue({"", false, true});
  server.enqueue({"", false, true});
  auto fourth = send();
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message(), "Post \"" + server.url("/metrics") + "\": EOF");
}

TEST(BeastClient, HttpsVerifiesTheServer) {
  LoopbackServer server({.tls = true});
  BeastClient trusting({.caFile = server.caFile()});
  for (const auto& url :
       {server.url("/a"), "https://localhost:" + std::to_string(server.port()) + "/b"}) {
    auto response = trusting.send({"GET", url, {}, ""}, CancellationToken::background());
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
  }
  auto again = trusting.send({"POST", server.url("/c"), {}, "x"}, CancellationToken::background());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(connectionsOf(server), (std::vector{1, 2, 1}));
  EXPECT_EQ(server.requests()[0].raw,
            "GET /a HTTP/1.1\r\nHost: " + server.hostPort() + "\r\n" + kAgent + "\r\n");

  // Without the CA, and with a certificate for another name.
  LoopbackServer otherName({.tls = true, .certNames = {"other.example"}});
  BeastClient trustingOther({.caFile = otherName.caFile()});
  BeastClient defaults;
  struct Case {
    Client& client;
    std::string url;
    std::string text;
  };
  const std::string prefix = "tls: failed to verify certificate: ";
  const Case cases[] = {
      {defaults, server.url("/"), prefix + "self-signed certificate"},
      {trustingOther, otherName.url("/"), prefix + "IP address mismatch"},
      {trustingOther, "https://localhost:" + std::to_string(otherName.port()) + "/",
       prefix + "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = c.client.send({"GET", c.url, {}, ""}, CancellationToken::background());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Get \"" + c.url + "\": " + c.text);
    EXPECT_TRUE(response.error().is(Errc::kTransport));
  }
  EXPECT_EQ(otherName.requests().size(), 0u);

  // A certificate that names a trusted certificate as its issuer but was signed by another key:
  // both loopback certificates carry the same subject.
  LoopbackServer impostor({.tls = true});
  BeastClient trustingFirst({.caFile = server.caFile()});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto forged =
        trustingFirst.send({"GET", impostor.url("/"), {}, ""}, CancellationToken::background());
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().message().rfind("Get \"" + impostor.url("/") + "\": " + prefix, 0), 0u)
        << forged.error().message();
  }
  EXPECT_EQ(impostor.requests().size(), 0u);

  // A server that answers in plain HTTP: OpenSSL's own text, with its library's name, although
  // the client starts OpenSSL without its error texts.
  {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::thread plain([listener] {
      const int conn = ::accept(listener, nullptr, nullptr);
      const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      if (conn >= 0) {
        (void)!::write(conn, answer.data(), answer.size());
        ::close(conn);
      }
    });
    const std::string plainUrl =
        "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    auto notTls = trusting.send({"GET", plainUrl, {}, ""}, CancellationToken::background());
    plain.join();
    ::close(listener);
    ASSERT_FALSE(notTls);
    EXPECT_EQ(notTls.error().message(),
              "Get \"" + plainUrl + "\": tls: wrong version number (SSL routines)");
  }

  BeastClient missingCa({.caFile = "/nonexistent/ca.pem"});
  auto response = missingCa.send({"GET", server.url("/"), {}, ""}, CancellationToken::background());
  ASSERT_FALSE(response);
  EXPECT_NE(
      response.error().message().find("tls: loading CA certificates from \"/nonexistent/ca.pem\""),
      std::string::npos);
}

TEST(BeastClient, HttpsResumesTheSessionWhenItReconnects) {
  LoopbackServer server({.tls = true});
  BeastClient client({.caFile = server.caFile()});
  for (int i = 0; i < 3; ++i) {
    auto response = client.send({"GET", server.url("/"), {}, ""}, CancellationToken::background());
    ASSERT_TRUE(response) << response.error().message();
    server.closeConnections();
  }
  ASSERT_TRUE(server.waitForRequests(3));
  std::vector<std::pair<int, bool>> seen;
  for (const auto& r : server.requests())
    seen.emplace_back(r.connection, r.resumed);
  EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{1, false}, {2, true}, {3, true}}));
}

// A GET of url that must be answered, counted in answered once it is: for requests sent from
// threads of their own.
auto answeredGet(BeastClient& client, std::string url, std::atomic<int>& answered) {
  return [&client, url = std::move(url), &answered] {
    auto response = client.send({"GET", url, {}, ""}, CancellationToken::background());
    EXPECT_TRUE(response) << response.error().message();
    ++answered;
  };
}

TEST(BeastClient, HttpsSecondConnectionResumesTheFirstOnesSessionWithBothRequestsInFlight) {
  LoopbackServer server({.tls = true});
  // Neither is answered before both have arrived.
  server.enqueue({httpResponse(200, "OK", "a"), /*hold=*/true});
  server.enqueue({httpResponse(200, "OK", "b"), /*hold=*/true});
  BeastClient client({.caFile = server.caFile()});
  std::atomic<int> answered{0};
  const auto send = answeredGet(client, server.url("/"), answered);
  std::thread a(send);
  std::thread b(send);
  const bool bothArrived = server.waitForRequests(2);
  // A reply is held from a moment after its request arrived: release until both went out.
  for (int i = 0; i < 500 && answered < 2; ++i) {
    server.releaseHeld();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  a.join();
  b.join();
  ASSERT_TRUE(bothArrived);
  std::multiset<bool> resumed;
  for (const auto& r : server.requests())
    resumed.insert(r.resumed);
  EXPECT_EQ(resumed, (std::multiset<bool>{false, true}));
  EXPECT_EQ(server.connections(), 2);
}

// With one connection per server, a second request waits for the first and goes on its
// connection; a waiting request whose token ends first gives up without a connection, and one
// that has waited its turn long enough opens its own.
TEST(BeastClient, OneConnectionPerServerTakesTurns) {
  LoopbackServer server({.tls = true});
  server.enqueue({httpResponse(200, "OK", "a"), /*hold=*/true});
  server.enqueue({httpResponse(200, "OK", "b")});
  BeastClient client({.caFile = server.caFile(),
                      .oneConnectionPerServer = true,
                      .turnWait = std::chrono::seconds(20)});
  std::atomic<int> answered{0};
  const auto send = answeredGet(client, server.url("/"), answered);
  std::thread a(send);
  ASSERT_TRUE(server.waitForRequests(1));
  std::thread b(send);
  // b waits while a's answer is held; one that may wait 50 ms only gives up.
  const auto hurried =
      client.send({"GET", server.url("/"), {}, ""},
                  CancellationToken::background().childWithTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(hurried);
  EXPECT_TRUE(hurried.error().is(Errc::kDeadlineExceeded)) << hurried.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
  for (int i = 0; i < 500 && answered < 2; ++i) {
    server.releaseHeld();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  a.join();
  b.join();
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 2u);

  // Behind an answer that does not come, a request waits 30 ms, then takes a connection of its
  // own.
  LoopbackServer slow;
  slow.enqueue({httpResponse(200, "OK", "held"), /*hold=*/true});
  slow.enqueue({httpResponse(200, "OK", "c")});
  BeastClient impatient(
      {.caFile = "", .oneConnectionPerServer = true, .turnWait = std::chrono::milliseconds(30)});
  std::thread heldRequest([&] {
    EXPECT_TRUE(impatient.send({"GET", slow.url("/"), {}, ""}, CancellationToken::background()));
  });
  ASSERT_TRUE(slow.waitForRequests(1));
  auto overtaking = impatient.send({"GET", slow.url("/"), {}, ""}, CancellationToken::background());
  ASSERT_TRUE(overtaking) << overtaking.error().message();
  EXPECT_EQ(overtaking->body, "c");
  EXPECT_EQ(slow.connections(), 2);
  slow.releaseHeld();
  heldRequest.join();
}

TEST(BeastClient, ConcurrentSendsFromTwoThreads) {
  LoopbackServer plain;
  LoopbackServer secure({.tls = true});
  BeastClient client({.caFile = secure.caFile()});
  constexpr int kRounds = 20;
  const auto run = [&](const LoopbackServer& server, int id) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string body = std::to_string(id) + "-" + std::to_string(i);
      auto response =
          client.send({"POST", server.url("/"), {}, body}, CancellationToken::background());
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 200);
    }
  };
  std::thread a([&] { run(plain, 1); });
  std::thread b([&] { run(plain, 2); });
  std::thread c([&] { run(secure, 3); });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(plain.requests().size(), 2u * kRounds);
  EXPECT_EQ(secure.requests().size(), 1u * kRounds);
  EXPECT_LE(plain.connections(), 2 * kRounds);
  EXPECT_EQ(secure.connections(), 1);
}

}  // namespace
}  // namespace ovra::http
