#include "aws/sts.hpp"

#include "aws/query.hpp"

namespace ovra::aws::sts {

const ServiceInfo kService{
    .serviceId = "STS", .signingName = "sts", .endpointPrefix = "sts", .envSuffix = "STS"};

namespace {

constexpr std::string_view kVersion = "2011-06-15";
constexpr std::string_view kOperation = "GetCallerIdentity";

}  // namespace

Result<GetCallerIdentityOutput> decodeGetCallerIdentity(std::string_view body) {
  auto answer = readQueryResult(body, kOperation);
  if (!answer) return fail(answer.error());
  GetCallerIdentityOutput out;
  out.Account = answer->result.childText("Account");
  out.Arn = answer->result.childText("Arn");
  out.UserId = answer->result.childText("UserId");
  out.RequestId = std::move(answer->requestId);
  return out;
}

Client Client::fromConfig(const Config& config) {
  return Client(clientOptionsFromConfig(config, kService));
}

Result<GetCallerIdentityOutput> Client::GetCallerIdentity(
    const CancellationToken& token, const GetCallerIdentityInput& /*input*/,
    const std::vector<OptionFn>& optFns) const {
  std::optional<ClientOptions> storage;
  const ClientOptions& options = withOptions(options_, optFns, storage);
  GetCallerIdentityOutput out;
  auto status = invokeOperation(
      options, kService, kOperation, queryRequest(QueryBody(kOperation, kVersion).text()),
      readQueryError,
      [&](const http::Response& response) -> Status {
        auto decoded = decodeGetCallerIdentity(response.body);
        if (!decoded) return fail(decoded.error());
        out = std::move(*decoded);
        if (out.RequestId.empty()) out.RequestId = requestIdHeader(response);
        return {};
      },
      token);
  if (!status) return fail(status.error());
  return out;
}

}  // namespace ovra::aws::sts
