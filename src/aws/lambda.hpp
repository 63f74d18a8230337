#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aws/config.hpp"
#include "aws/operation.hpp"
#include "common/error.hpp"
#include "concurrency/cancellation.hpp"

namespace ovra::aws::lambda {

// The Lambda shapes, with the members this program reads.
// https://docs.aws.amazon.com/lambda/latest/api/API_GetFunctionConfiguration.html
struct GetFunctionConfigurationInput {
  std::string FunctionName{};
};
struct GetFunctionConfigurationOutput {
  std::optional<std::int32_t> MemorySize{};
  std::string RequestId{};
};

// https://docs.aws.amazon.com/lambda/latest/api/API_GetFunctionConcurrency.html
struct GetFunctionConcurrencyInput {
  std::string FunctionName{};
};
struct GetFunctionConcurrencyOutput {
  std::optional<std::int32_t> ReservedConcurrentExecutions{};
  std::string RequestId{};
};

// https://docs.aws.amazon.com/lambda/latest/api/API_GetAccountSettings.html
struct GetAccountSettingsInput {};
struct AccountLimit {
  std::optional<std::int32_t> ConcurrentExecutions{};
  std::optional<std::int32_t> UnreservedConcurrentExecutions{};
};
struct GetAccountSettingsOutput {
  std::optional<lambda::AccountLimit> AccountLimit{};
  std::string RequestId{};
};

extern const ServiceInfo kService;

// The REST paths of the operations.
std::string getFunctionConfigurationPath(std::string_view functionName);
std::string getFunctionConcurrencyPath(std::string_view functionName);
inline constexpr std::string_view kAccountSettingsPath = "/2016-08-19/account-settings/";

// Readers of the JSON answers. A member of the wrong kind, or a number that is not a 32-bit
// integer, fails; a missing or null member is left empty.
Result<GetFunctionConfigurationOutput> decodeGetFunctionConfiguration(std::string_view body);
Result<GetFunctionConcurrencyOutput> decodeGetFunctionConcurrency(std::string_view body);
Result<GetAccountSettingsOutput> decodeGetAccountSettings(std::string_view body);

// An AWS Lambda client. Safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  static Client fromConfig(const Config& config);

  Result<GetFunctionConfigurationOutput> GetFunctionConfiguration(
      const CancellationToken& token, const GetFunctionConfigurationInput& input,
      const std::vector<OptionFn>& optFns = {}) const;
  Result<GetFunctionConcurrencyOutput> GetFunctionConcurrency(
      const CancellationToken& token, const GetFunctionConcurrencyInput& input,
      const std::vector<OptionFn>& optFns = {}) const;
  Result<GetAccountSettingsOutput> GetAccountSettings(
      const CancellationToken& token, const GetAccountSettingsInput& input = {},
      const std::vector<OptionFn>& optFns = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace ovra::aws::lambda
