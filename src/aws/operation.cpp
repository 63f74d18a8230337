#include "aws/operation.hpp"

#include <algorithm>
#include <cctype>

#include "aws/sigv4.hpp"
#include "common/strings.hpp"

namespace ovra::aws {

namespace {

// Transport failures that are time-outs cost more retry tokens.
bool isTimeout(const Error& error) {
  return error.is(Errc::kDeadlineExceeded) || containsIgnoreCase(error.message(), "timeout") ||
         containsIgnoreCase(error.message(), "timed out");
}

// Transport failures that another attempt cannot cure, and that the SDKs do not retry: a
// certificate that does not verify, a host name that does not exist.
bool isPermanentTransportError(const Error& error) {
  const std::string_view text = error.message();
  return text.find("failed to verify certificate") != std::string_view::npos ||
         text.find("cannot verify the host name") != std::string_view::npos ||
         text.find("loading CA certificates") != std::string_view::npos ||
         text.find("no such host") != std::string_view::npos;
}

std::string httpDetail(int status, std::string_view requestId, std::string_view detail) {
  std::string out = "https response error StatusCode: " + std::to_string(status) +
                    ", RequestID: " + std::string(requestId) + ", ";
  out += detail;
  return out;
}

// "... https response error StatusCode: <status>, RequestID: <id>, <detail>", for an answer
// that arrived but could not be read.
Error responseError(const ServiceInfo& service, std::string_view operation,
                    const http::Response& response, std::string_view detail) {
  return operationError(service, operation,
                        httpDetail(response.status, requestIdHeader(response), detail));
}

Error cancellationError(const ServiceInfo& service, std::string_view operation,
                        const CancellationToken& token) {
  const Error done = token.error().value_or(cancelledError());
  return operationError(service, operation, httpDetail(0, "", "canceled, " + done.message()),
                        done.code());
}

}  // namespace

ClientOptions clientOptionsFromConfig(const Config& config, const ServiceInfo& service) {
  ClientOptions options;
  options.region = config.region;
  if (auto endpoint = resolveEndpoint(service, config.region, config.env)) {
    options.endpoint = std::move(*endpoint);
  } else {
    options.endpointError = endpoint.error();
  }
  options.credentials = config.credentials;
  options.httpClient = config.httpClient;
  options.retryer = std::make_shared<StandardRetryer>(config.retry);
  options.clock = config.clock;
  options.attemptTimeout = config.attemptTimeout;
  options.signingKeys = std::make_shared<SigningKeyCache>();
  return options;
}

Error operationError(const ServiceInfo& service, std::string_view operation,
                     std::string_view detail, Errc code) {
  std::string text = "operation error ";
  text.append(service.serviceId).append(": ").append(operation).append(", ").append(detail);
  return Error(std::move(text), code);
}

std::string requestIdHeader(const http::Response& response) {
  if (auto id = response.header("x-amzn-RequestId")) return std::string(*id);
  if (auto id = response.header("x-amz-request-id")) return std::string(*id);
  return {};
}

const ClientOptions& withOptions(const ClientOptions& base, const std::vector<OptionFn>& optFns,
                                 std::optional<ClientOptions>& storage) {
  if (optFns.empty()) return base;
  storage.emplace(base);
  for (const auto& fn : optFns) {
    if (fn) fn(*storage);
  }
  return *storage;
}

namespace {

// The attempts of one operation; the secrets of every credentials it retrieves go to redactor.
Status runOperation(const ClientOptions& options, const ServiceInfo& service,
                    std::string_view operation, http::Request request, const ErrorReader& readError,
                    const ResponseReader& readResponse, const CancellationToken& token,
                    Redactor& redactor) {
  if (options.endpointError) {
    return fail(
        operationError(service, operation,
                       "failed to resolve service endpoint, " + options.endpointError->message()));
  }
  if (!options.credentials) {
    return fail(operationError(
        service, operation,
        "failed to sign request: no AWS credentials found: set AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY, or AWS_CONTAINER_CREDENTIALS_FULL_URI"));
  }
  request.url = options.endpoint + request.url;
  std::shared_ptr<StandardRetryer> retryer = options.retryer;
  if (!retryer) retryer = std::make_shared<StandardRetryer>();
  const WallClock clock =
      options.clock ? options.clock : WallClock([] { return std::chrono::system_clock::now(); });

  std::optional<int> retryCost;
  for (int attempt = 1;; ++attempt) {
    if (token.isDone()) return fail(cancellationError(service, operation, token));
    auto credentials = options.credentials->retrieve(token);
    if (!credentials) {
      if (token.isDone()) return fail(cancellationError(service, operation, token));
      // The provider's error stays the cause, with its kind.
      return failWrap(operationError(service, operation, "failed to sign request").message(),
                      credentials.error());
    }
    redactor.add(*credentials);
    http::Request attemptRequest = request;
    attemptRequest.bodyLimit = kMaxAnswerBytes;
    if (auto signedOk = signRequest(attemptRequest, {.region = options.region,
                                                     .service = service.signingName,
                                                     .time = clock(),
                                                     .credentials = &*credentials,
                                                     .addPayloadHashHeader = false,
                                                     .keyCache = options.signingKeys.get()});
        !signedOk) {
      return fail(operationError(service, operation,
                                 "failed to sign request: " + signedOk.error().message()));
    }

    // Each attempt runs under its own time limit, cut to what is left before the caller's
    // deadline (a child never outlives its parent's); only the caller's token ends the
    // operation.
    const CancellationToken attemptToken =
        options.attemptTimeout.count() > 0 ? token.childWithTimeout(options.attemptTimeout) : token;
    auto response = options.httpClient->send(attemptRequest, attemptToken);
    if (options.attemptTimeout.count() > 0) attemptToken.release();
    AttemptFailure failure;
    std::string detail;
    Errc code = Errc::kGeneric;
    ApiError apiError;
    if (!response) {
      if (token.isDone()) return fail(cancellationError(service, operation, token));
      // A request that cannot be sent as built (a header value with a control character) is
      // no network failure: every attempt would fail alike.
      const bool unsendable = response.error().is(Errc::kInvalidRequest);
      const bool permanent = isPermanentTransportError(response.error());
      failure.transport = !unsendable && !response.error().is(Errc::kTooLarge) && !permanent;
      failure.timeout = isTimeout(response.error());
      detail = httpDetail(0, "", "request send failed, " + response.error().message());
      // A certificate that does not verify or a host that does not exist is no passing fault:
      // the code says so, so that no caller tries again later.
      code = unsendable                             ? Errc::kInvalidRequest
             : response.error().is(Errc::kTooLarge) ? Errc::kTooLarge
             : permanent                            ? Errc::kGeneric
                                                    : Errc::kTransport;
    } else if (response->bodyError) {
      if (token.isDone()) return fail(cancellationError(service, operation, token));
      // An answer beyond the cap would come as large again: it is not retried.
      failure.transport = !response->bodyError->is(Errc::kTooLarge);
      failure.timeout = isTimeout(*response->bodyError);
      detail = httpDetail(response->status, requestIdHeader(*response),
                          "failed to read response body, " + response->bodyError->message());
      code = response->bodyError->is(Errc::kTooLarge) ? Errc::kTooLarge : Errc::kTransport;
    } else if (response->status >= 200 && response->status < 300) {
      retryer->recordSuccess(retryCost);
      if (auto read = readResponse(*response); !read) {
        return fail(responseError(
            service, operation, *response,
            "deserialization failed, failed to decode response body, " + read.error().message()));
      }
      return {};
    } else {
      apiError = readError(*response);
      if (apiError.requestId.empty()) apiError.requestId = requestIdHeader(*response);
      if (apiError.code.empty()) apiError.code = "UnknownError";
      if (apiError.message.empty()) apiError.message = response->statusText();
      failure.status = response->status;
      failure.code = apiError.code;
      if (isRetryable(failure)) {
        code = isThrottlingCode(apiError.code) ? Errc::kThrottled : Errc::kUnavailable;
      }
      detail = httpDetail(response->status, apiError.requestId,
                          "api error " + apiError.code + ": " + apiError.message);
    }

    if (!isRetryable(failure)) return fail(operationError(service, operation, detail, code));
    if (attempt >= retryer->maxAttempts()) {
      return fail(operationError(service, operation,
                                 "exceeded maximum number of attempts, " +
                                     std::to_string(retryer->maxAttempts()) + ", " + detail,
                                 code));
    }
    if (token.isDone()) return fail(cancellationError(service, operation, token));
    // A back-off that would reach the caller's deadline leaves no time for another attempt:
    // the call ends now with the deadline's error instead of sleeping until it, and the last
    // failure stays in the text.
    const auto delay = retryer->backoff(attempt);
    if (const auto deadline = token.deadline();
        deadline && CancellationToken::Clock::now() + delay >= *deadline) {
      return fail(
          operationError(service, operation,
                         "request canceled, " + deadlineExceededError().message() + ", " + detail,
                         Errc::kDeadlineExceeded));
    }
    retryCost = retryer->acquireRetryToken(failure.timeout);
    if (!retryCost) {
      const int requested =
          failure.timeout ? retryer->options().timeoutRetryCost : retryer->options().retryCost;
      return fail(operationError(service, operation,
                                 "failed to get rate limit token, retry quota exceeded, " +
                                     std::to_string(retryer->availableTokens()) + " available, " +
                                     std::to_string(requested) + " requested, " + detail,
                                 code));
    }
    if (auto slept = retryer->sleep(delay, token); !slept) {
      return fail(operationError(service, operation, "request canceled, " + slept.error().message(),
                                 slept.error().code()));
    }
  }
}

}  // namespace

Status invokeOperation(const ClientOptions& options, const ServiceInfo& service,
                       std::string_view operation, http::Request request,
                       const ErrorReader& readError, const ResponseReader& readResponse,
                       const CancellationToken& token) {
  // Answers can quote the request back (a SignatureDoesNotMatch message of the Query services
  // carries the canonical request, security token included), and so can request ids, header
  // values and transport errors: the one exit keeps the secrets out of every such text.
  Redactor redactor;
  auto status = runOperation(options, service, operation, std::move(request), readError,
                             readResponse, token, redactor);
  if (!status) return fail(redactor.redact(status.error()));
  return status;
}

}  // namespace ovra::aws
