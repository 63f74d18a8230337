#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/host.hpp"
#include "http/client.hpp"

namespace ovra::http {

inline constexpr std::string_view kDefaultUserAgent = "ovra-lambda-extension/0.1";

struct BeastClientOptions {
  // PEM file of the certificate authorities that HTTPS servers are verified against;
  // empty: the first of the well-known bundle paths (defaultCaFile() without an environment).
  std::string caFile;
  // Sent as User-Agent unless the request sets its own.
  std::string userAgent = std::string(kDefaultUserAgent);
  // Host names connected to at the given address instead of the resolver's (as curl's
  // --resolve): the name is still the one sent and verified.
  std::map<std::string, std::string, std::less<>> resolve = {};
  // One connection to each server (scheme, host and port): a request to a server that another
  // request is using waits for it (within its token) and then goes on the same kept-alive
  // connection, one after the other. A request on an open TLS connection costs a small fraction
  // of a second connection's handshake, even a resumed one. A request that has waited turnWait
  // opens a connection of its own, so that an answer that hangs does not hold up every other
  // request to its server. Not for a server that holds requests open (the Extensions API's
  // next-event request).
  bool oneConnectionPerServer = false;
  std::chrono::milliseconds turnWait{100};
};

// The CA bundle for HTTPS: SSL_CERT_FILE of env when set and not empty, else the first of the
// well-known bundle paths that exists (Amazon Linux's /etc/pki/tls/certs/ca-bundle.crt first, then
// Debian's /etc/ssl/certs/ca-certificates.crt and the other usual places); empty when there is none
// (then no server is trusted). The bundle of the execution environment is used, not one
// built into the executable.
// Lambda runtimes run on Amazon Linux:
// https://docs.aws.amazon.com/lambda/latest/dg/lambda-runtimes.html SSL_CERT_FILE as OpenSSL
// defines it: https://docs.openssl.org/3.0/man7/openssl-env/
std::string defaultCaFile(const Environment& env);

// The HTTP/1.1 client on Boost.Beast and Asio (OpenSSL for https).
//
// Each send() runs its I/O on an io_context driven by the calling thread, so no thread is
// started per request. Cancelling the token posts an abort into that io_context (the socket
// is closed and send() returns at once); a token deadline arms a timer. There is no other time
// limit, which the Extensions API's long-polling next-event request relies on.
//
// Connections are kept alive: one idle connection per scheme, host and port is kept for the
// next request; concurrent requests to the same host open further connections, or wait for the
// one there is (BeastClientOptions::oneConnectionPerServer). A connection
// is dropped after an error, a cancellation, a response that does not allow reuse, or a
// request that carries "Connection: close". Lambda freezes the execution environment between
// invocations (https://docs.aws.amazon.com/lambda/latest/dg/lambda-runtime-environment.html),
// so a server may have closed an idle connection by the time it is used again: a reused
// connection found closed before any byte of the response arrived is replaced and the request
// is sent once more on a new connection.
//
// HTTPS always verifies the certificate chain and the host name (SNI is sent), and OpenSSL
// alone decides: security level 2 (RSA keys of 2048 bits and more, no SHA-1 signatures), the
// server's key usage and extended key usage checked, intermediates that are not CAs refused, a
// wildcard only as the whole left-most label, an IP address matched against IP address entries
// only. Only TLS 1.2 and later are offered, X25519 first for the key exchange. The CA bundle is
// not decoded as a whole: the store looks a chain's issuers up in it by name when a handshake
// needs them, and keeps them for later handshakes (see CaBundle). A missing or unreadable
// bundle file fails the first https request.
class BeastClient final : public Client {
 public:
  BeastClient();
  explicit BeastClient(BeastClientOptions options);
  ~BeastClient() override;
  BeastClient(const BeastClient&) = delete;
  BeastClient& operator=(const BeastClient&) = delete;

  Result<Response> send(const Request& request, const CancellationToken& token) override;

  // Closes the idle connections, drops the stored TLS sessions and reseeds the TLS library's
  // random generator from the operating system.
  void resetAfterRestore() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra::http
