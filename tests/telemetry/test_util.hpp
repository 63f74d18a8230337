#pragma once

// Helpers for the telemetry tests: captured log lines and a raw HTTP/1.1 connection to
// 127.0.0.1 with bounded waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logger.hpp"
#include "support/log_capture.hpp"

namespace ovra::telemetry::testing {

using namespace std::chrono_literals;

using test::LogCapture;
using test::LogLine;

// Polls pred every 2 ms until it holds or the timeout passes.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::string httpRequest(std::string_view method, std::string_view target,
                               std::string_view body, std::string_view extraHeaders = {}) {
  std::string r(method);
  r.append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append(extraHeaders).append("\r\n").append(body);
  return r;
}

// A client connection to 127.0.0.1:port driven byte by byte.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }

  // The client's own port, as the server sees it.
  std::uint16_t localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // One whole response (status line, headers, Content-Length body); empty when none arrived
  // within the timeout or the server closed first.
  std::optional<std::string> response(std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto r = takeResponse()) return r;
      if (!fill(end)) return std::nullopt;
    }
  }

  // True when the server closes the connection within the timeout.
  bool closedByServer(std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (fill(end)) {
    }
    return eof_;
  }

 private:
  // Reads what is there, waiting until end; false on timeout, end of stream or error.
  bool fill(std::chrono::steady_clock::time_point end) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string> takeResponse() {
    const auto headerEnd = buf_.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const auto cl = buf_.find("Content-Length: ");
    if (cl != std::string::npos && cl < headerEnd) length = std::stoul(buf_.substr(cl + 16));
    const std::size_t total = headerEnd + 4 + length;
    if (buf_.size() < total) return std::nullopt;
    std::string r = buf_.substr(0, total);
    buf_.erase(0, total);
    return r;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace ovra::telemetry::testing
