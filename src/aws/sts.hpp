#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/config.hpp"
#include "aws/operation.hpp"
#include "common/error.hpp"
#include "concurrency/cancellation.hpp"

namespace ovra::aws::sts {

// https://docs.aws.amazon.com/STS/latest/APIReference/API_GetCallerIdentity.html
struct GetCallerIdentityInput {};

struct GetCallerIdentityOutput {
  std::optional<std::string> Account{};
  std::optional<std::string> Arn{};
  std::optional<std::string> UserId{};
  std::string RequestId{};
};

extern const ServiceInfo kService;

// Reads a GetCallerIdentity answer.
Result<GetCallerIdentityOutput> decodeGetCallerIdentity(std::string_view body);

// An AWS STS client. Safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  static Client fromConfig(const Config& config);

  Result<GetCallerIdentityOutput> GetCallerIdentity(const CancellationToken& token,
                                                    const GetCallerIdentityInput& input = {},
                                                    const std::vector<OptionFn>& optFns = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace ovra::aws::sts
