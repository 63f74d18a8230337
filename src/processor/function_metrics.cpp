#include "processor/function_metrics.hpp"

#include "aws/lambda.hpp"
#include "aws/sts.hpp"
#include "concurrency/task_group.hpp"
#include "logging/logger.hpp"

namespace ovra::processor {

Result<FunctionLevelMetrics> getFunctionMetricsWith(const CancellationToken& token,
                                                    aws::LoadOptions options) {
  FunctionLevelMetrics metrics;

  auto config = aws::loadDefaultConfig(token, std::move(options));
  if (!config) return failWrap("unable to load SDK config", config.error());
  metrics.Region = config->region;

  const auto lambdaClient = aws::lambda::Client::fromConfig(*config);
  const auto stsClient = aws::sts::Client::fromConfig(*config);

  // The account is asked for even when the start-up is being cancelled: the caller's
  // cancellation does not reach this call. Its deadline does, so that an STS that hangs cannot
  // hold the start-up past it.
  const auto deadline = token.deadline();
  const ScopedToken identityToken(deadline
                                      ? CancellationToken::background().childWithDeadline(*deadline)
                                      : CancellationToken::background().child());
  auto identity = stsClient.GetCallerIdentity(identityToken.get());
  if (!identity) return failWrap("failed to get accountID", identity.error());
  if (!identity->Account || identity->Account->empty()) {
    return fail("failed to get accountID: the GetCallerIdentity response carries no Account");
  }
  metrics.AccountID = *identity->Account;

  metrics.FuncName = config->env("AWS_LAMBDA_FUNCTION_NAME").value_or("");
  if (metrics.FuncName.empty()) {
    return fail("AWS_LAMBDA_FUNCTION_NAME environment variable is not set");
  }

  // The two lookups write different fields of metrics; wait() orders both writes before the
  // reads below. The first failure cancels the other lookup and is returned as it is.
  TaskGroup group(token);
  group.spawn([&](const CancellationToken& shared) -> Status {
    auto out = lambdaClient.GetFunctionConfiguration(shared, {.FunctionName = metrics.FuncName});
    if (!out) return failWrap("unable to get function configuration", out.error());
    if (!out->MemorySize) return fail("function memory size is not available in the API response");
    metrics.Memoryallocated = *out->MemorySize;
    return {};
  });
  // The second lookup runs on this thread, which would only wait otherwise.
  group.run([&](const CancellationToken& shared) -> Status {
    auto concurrency =
        lambdaClient.GetFunctionConcurrency(shared, {.FunctionName = metrics.FuncName});
    if (!concurrency) return failWrap("failed to get concurrency", concurrency.error());
    // Presence decides: a reserved concurrency of 0 is the limit 0.
    if (concurrency->ReservedConcurrentExecutions) {
      metrics.MaxConcurrencyLimit = *concurrency->ReservedConcurrentExecutions;
      return {};
    }
    auto settings = lambdaClient.GetAccountSettings(shared);
    if (!settings) return failWrap("failed to get account settings", settings.error());
    if (settings->AccountLimit && settings->AccountLimit->UnreservedConcurrentExecutions) {
      metrics.MaxConcurrencyLimit = *settings->AccountLimit->UnreservedConcurrentExecutions;
    } else {
      logging::Logger.warn("Could not determine unreserved concurrent execution limit.");
    }
    return {};
  });
  if (auto status = group.wait(); !status) return fail(status.error());
  return metrics;
}

Result<FunctionLevelMetrics> defaultGetFunctionMetrics(const CancellationToken& token,
                                                       const Host& host,
                                                       std::shared_ptr<http::Client> httpClient) {
  return getFunctionMetricsWith(
      token, {.env = host.env, .httpClient = std::move(httpClient), .clock = host.now});
}

}  // namespace ovra::processor
