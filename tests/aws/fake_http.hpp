#pragma once

// An in-process ovra::http::Client for tests: records every request and answers through a
// handler. Safe for concurrent use.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/client.hpp"

namespace ovra::test {

class FakeHttpClient final : public http::Client {
 public:
  using Handler =
      std::function<Result<http::Response>(const http::Request&, const CancellationToken&)>;

  explicit FakeHttpClient(Handler handler) : handler_(std::move(handler)) {}

  Result<http::Response> send(const http::Request& request,
                              const CancellationToken& token) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    return handler_(request, token);
  }

  std::vector<http::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<http::Request> requests_;
};

inline http::Response makeResponse(int status, std::string body,
                                   std::vector<http::Header> headers = {}) {
  http::Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

inline std::string requestHeader(const http::Request& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return h.value;
    }
  }
  return {};
}

}  // namespace ovra::test
