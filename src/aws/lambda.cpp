#include "aws/lambda.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <limits>

#include "aws/rest_json.hpp"

namespace ovra::aws::lambda {

const ServiceInfo kService{.serviceId = "Lambda",
                           .signingName = "lambda",
                           .endpointPrefix = "lambda",
                           .envSuffix = "LAMBDA"};

namespace {

// An empty body reads as an empty object, as the SDKs read it.
Result<boost::json::object> parseObject(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return boost::json::object();
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) return fail(ec.message());
  if (!value.is_object()) return fail("expected a JSON object");
  return std::move(value.get_object());
}

// A 32-bit integer member; nothing when it is missing or null.
Result<std::optional<std::int32_t>> int32Member(const boost::json::object& object,
                                                std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return std::optional<std::int32_t>();
  const auto& v = it->value();
  std::int64_t n = 0;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(
                                                    std::numeric_limits<std::int32_t>::max())) {
    n = static_cast<std::int64_t>(v.get_uint64());
  } else {
    return fail(std::string(key) + ": expected a 32-bit integer");
  }
  if (n < std::numeric_limits<std::int32_t>::min() ||
      n > std::numeric_limits<std::int32_t>::max()) {
    return fail(std::string(key) + ": expected a 32-bit integer");
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
}

http::Request getRequest(std::string path) {
  return http::Request{.method = "GET", .url = std::move(path), .headers = {}, .body = {}};
}

Error missingFunctionName(std::string_view operation, std::string_view inputShape) {
  return operationError(kService, operation,
                        "1 validation error(s) found.\n- missing required field, " +
                            std::string(inputShape) + ".FunctionName.");
}

// Sends a GET and decodes its answer; the request id comes from the response header.
template <class Output, class Decode>
Result<Output> get(const ClientOptions& base, const std::vector<OptionFn>& optFns,
                   std::string_view operation, std::string path, Decode decode,
                   const CancellationToken& token) {
  std::optional<ClientOptions> storage;
  const ClientOptions& options = withOptions(base, optFns, storage);
  Output out;
  auto status = invokeOperation(
      options, kService, operation, getRequest(std::move(path)), readRestJsonError,
      [&](const http::Response& response) -> Status {
        auto decoded = decode(response.body);
        if (!decoded) return fail(decoded.error());
        out = std::move(*decoded);
        out.RequestId = requestIdHeader(response);
        return {};
      },
      token);
  if (!status) return fail(status.error());
  return out;
}

}  // namespace

std::string getFunctionConfigurationPath(std::string_view functionName) {
  return "/2015-03-31/functions/" + encodePathLabel(functionName) + "/configuration";
}

std::string getFunctionConcurrencyPath(std::string_view functionName) {
  return "/2019-09-30/functions/" + encodePathLabel(functionName) + "/concurrency";
}

Result<GetFunctionConfigurationOutput> decodeGetFunctionConfiguration(std::string_view body) {
  auto object = parseObject(body);
  if (!object) return fail(object.error());
  auto memory = int32Member(*object, "MemorySize");
  if (!memory) return fail(memory.error());
  return GetFunctionConfigurationOutput{.MemorySize = *memory, .RequestId = {}};
}

Result<GetFunctionConcurrencyOutput> decodeGetFunctionConcurrency(std::string_view body) {
  auto object = parseObject(body);
  if (!object) return fail(object.error());
  auto reserved = int32Member(*object, "ReservedConcurrentExecutions");
  if (!reserved) return fail(reserved.error());
  return GetFunctionConcurrencyOutput{.ReservedConcurrentExecutions = *reserved, .RequestId = {}};
}

Result<GetAccountSettingsOutput> decodeGetAccountSettings(std::string_view body) {
  auto object = parseObject(body);
  if (!object) return fail(object.error());
  GetAccountSettingsOutput out;
  const auto it = object->find("AccountLimit");
  if (it == object->end() || it->value().is_null()) return out;
  if (!it->value().is_object()) return fail("AccountLimit: expected a JSON object");
  const auto& limit = it->value().get_object();
  auto concurrent = int32Member(limit, "ConcurrentExecutions");
  if (!concurrent) return fail(concurrent.error());
  auto unreserved = int32Member(limit, "UnreservedConcurrentExecutions");
  if (!unreserved) return fail(unreserved.error());
  out.AccountLimit = AccountLimit{.ConcurrentExecutions = *concurrent,
                                  .UnreservedConcurrentExecutions = *unreserved};
  return out;
}

Client Client::fromConfig(const Config& config) {
  return Client(clientOptionsFromConfig(config, kService));
}

Result<GetFunctionConfigurationOutput> Client::GetFunctionConfiguration(
    const CancellationToken& token, const GetFunctionConfigurationInput& input,
    const std::vector<OptionFn>& optFns) const {
  constexpr std::string_view kOperation = "GetFunctionConfiguration";
  if (input.FunctionName.empty()) {
    return fail(missingFunctionName(kOperation, "GetFunctionConfigurationInput"));
  }
  return get<GetFunctionConfigurationOutput>(options_, optFns, kOperation,
                                             getFunctionConfigurationPath(input.FunctionName),
                                             decodeGetFunctionConfiguration, token);
}

Result<GetFunctionConcurrencyOutput> Client::GetFunctionConcurrency(
    const CancellationToken& token, const GetFunctionConcurrencyInput& input,
    const std::vector<OptionFn>& optFns) const {
  constexpr std::string_view kOperation = "GetFunctionConcurrency";
  if (input.FunctionName.empty()) {
    return fail(missingFunctionName(kOperation, "GetFunctionConcurrencyInput"));
  }
  return get<GetFunctionConcurrencyOutput>(options_, optFns, kOperation,
                                           getFunctionConcurrencyPath(input.FunctionName),
                                           decodeGetFunctionConcurrency, token);
}

Result<GetAccountSettingsOutput> Client::GetAccountSettings(
    const CancellationToken& token, const GetAccountSettingsInput& /*input*/,
    const std::vector<OptionFn>& optFns) const {
  return get<GetAccountSettingsOutput>(options_, optFns, "GetAccountSettings",
                                       std::string(kAccountSettingsPath), decodeGetAccountSettings,
                                       token);
}

}  // namespace ovra::aws::lambda
