// The standard retry mode as the clients apply it: which failures are retried, how often, how
// long the back-off is, the retry token bucket, and cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aws/cloudwatch.hpp"
#include "aws/fake_http.hpp"
#include "aws/lambda.hpp"

namespace ovra::aws {
namespace {

using namespace std::chrono_literals;

// A failure the fake server answers with.
struct Answer {
  // With 0, answer() returns a transport failure and never builds a response; any other value
  // gives an HTTP response with the headers and body below.
  int status = 0;  // 0: the connection fails
  std::vector<http::Header> headers{};
  std::string body{};
  // Used only when status is 0; the table varies it to show that refused connections and i/o
  // time-outs are retried while certificate and DNS failures are not.
  std::string transportError = "dial tcp 127.0.0.1:1: connect: connection refused";
  bool cutShort = false;  // the body could not be read whole
};

// Turns a scripted failure into what the fake HTTP client hands back for one attempt.
Result<http::Response> answer(const Answer& a) {
  if (a.status == 0) return fail(a.transportError, Errc::kTransport);
  auto response = test::makeResponse(a.status, a.body, a.headers);
  // The response keeps its status, here 200, but the failed body read makes the attempt a
  // transport failure that the body_cut_short case expects to be retried.
  if (a.cutShort) response.bodyError = Error("unexpected EOF", Errc::kTransport);
  return response;
}

// Query-protocol XML error with RequestId "rid" and message "m"; the expected error texts below
// quote these as "RequestID: rid, api error <code>: m".
std::string queryError(std::string_view code) {
  return "<ErrorResponse><Error><Type>Sender</Type><Code>" + std::string(code) +
         "</Code><Message>m</Message></Error><RequestId>rid</RequestId></ErrorResponse>";
}

// Options whose sleeper records the back-off instead of waiting.
struct Harness {
  // Records every request it receives, so requests().size() is the number of attempts made.
  std::shared_ptr<test::FakeHttpClient> http;
  // Held by shared_ptr so the sleep lambda captures it by value and keeps it alive however long
  // the options are kept.
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> sleeps =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  ClientOptions options;

  // random and sleep are filled in only when the caller left them empty, so a test can pass
  // defaultRandomSource or the real sleepFor instead. The fixed 0.5 makes each back-off half of
  // its upper bound.
  explicit Harness(test::FakeHttpClient::Handler handler, RetryOptions retry = {}) {
    http = std::make_shared<test::FakeHttpClient>(std::move(handler));
    if (!retry.random) retry.random = [] { return 0.5; };
    if (!retry.sleep) {
      // Returns success at once and ignores the token, so no time passes between attempts and
      // deadlines are only reached by the back-off check itself.
      retry.sleep = [s = sleeps](std::chrono::nanoseconds d, const CancellationToken&) -> Status {
        s->push_back(d);
        return {};
      };
    }
    options.region = "us-east-1";
    options.endpoint = "https://monitoring.us-east-1.amazonaws.com";
    options.credentials = std::make_shared<StaticCredentialsProvider>(Credentials{
        .accessKeyId = "AKID", .secretAccessKey = "SECRET", .sessionToken = "", .expires = {}});
    options.httpClient = http;
    // One retryer is shared by every client built from these options, so its token bucket carries
    // over from one put() to the next.
    options.retryer = std::make_shared<StandardRetryer>(std::move(retry));
  }

  // Keeps only success or the error, so the CloudWatch and Lambda calls can share one table.
  Status putStatus() {
    auto out = put();
    if (!out) return std::unexpected(out.error());
    return {};
  }

  Status getAccountSettings() {
    // Lambda speaks REST-JSON, so its error code comes from the X-Amzn-ErrorType header or the
    // JSON body rather than from XML.
    auto out = lambda::Client(options).GetAccountSettings(CancellationToken::background());
    if (!out) return std::unexpected(out.error());
    return {};
  }

  Result<cloudwatch::PutMetricDataOutput> put(
      const CancellationToken& token = CancellationToken::background()) {
    // A fresh client per call; only the shared options, that is the retryer and the fake client,
    // carry state between calls.
    return cloudwatch::Client(options).PutMetricData(token, {.Namespace = "ns", .MetricData = {}});
  }
};

struct RetryCase {
  const char* name;
  Answer failure;
  // true expects three attempts and the exhausted-attempts message; false expects exactly one
  // attempt.
  bool retried;
  bool restJson = false;  // asked of Lambda instead of CloudWatch
};

class RetryTable : public testing::TestWithParam<RetryCase> {};

TEST_P(RetryTable, RetriesOnlyRetryableFailures) {
  const RetryCase& c = GetParam();
  Harness h([&](const http::Request&, const CancellationToken&) { return answer(c.failure); });
  Status result = c.restJson ? h.getAccountSettings() : h.putStatus();
  ASSERT_FALSE(result);
  const auto attempts = h.http->requests().size();
  // Three attempts in all: the first and two retries.
  EXPECT_EQ(attempts, c.retried ? 3u : 1u) << result.error().message();
  const bool exhausted = result.error().message().find(
                             "exceeded maximum number of attempts, 3, ") != std::string::npos;
  EXPECT_EQ(exhausted, c.retried) << result.error().message();
  // One back-off before each retry and none after the last attempt.
  EXPECT_EQ(h.sleeps->size(), attempts - 1);
}

std::vector<RetryCase> retryCases() {
  std::vector<RetryCase> cases = {
      {"status500", {.status = 500, .body = queryError("InternalFailure")}, true},
      {"status502_html", {.status = 502, .body = "<html>bad gateway</html>"}, true},
      {"status503", {.status = 503, .body = queryError("ServiceUnavailable")}, true},
      {"status504_empty", {.status = 504}, true},
      {"status501", {.status = 501, .body = queryError("NotImplemented")}, false},
      {"status400", {.status = 400, .body = queryError("InvalidParameterValue")}, false},
      {"status403", {.status = 403, .body = queryError("AccessDenied")}, false},
      {"status429_unknown_code", {.status = 429}, false},
      {"request_timeout_code", {.status = 400, .body = queryError("RequestTimeout")}, true},
      {"request_timeout_exception",
       {.status = 408, .body = queryError("RequestTimeoutException")},
       true},
      {"rest_json_header",
       {.status = 429, .headers = {{"X-Amzn-ErrorType", "TooManyRequestsException:http://x"}}},
       true,
       true},
      {"rest_json_body",
       {.status = 400, .body = R"({"__type":"com.amazonaws#ThrottlingException"})"},
       true,
       true},
      {"rest_json_not_found",
       {.status = 404, .body = R"({"Type":"User","message":"Function not found"})"},
       false,
       true},
      {"connection_refused", {.status = 0}, true},
      {"io_timeout", {.status = 0, .transportError = "read tcp: i/o timeout"}, true},
      {"certificate_rejected",
       {.status = 0,
        .transportError = "tls: failed to verify certificate: self-signed certificate"},
       false},
      {"no_such_host", {.status = 0, .transportError = "dial tcp: lookup x: no such host"}, false},
      {"body_cut_short", {.status = 200, .cutShort = true}, true},
  };
  // Each throttling code is sent with status 400, which alone is not retried (see status400), so
  // the code by itself must make the failure retryable.
  for (const char* code :
       {"Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
        "TooManyRequestsException", "ProvisionedThroughputExceededException",
        "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
        "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
        "EC2ThrottledException"}) {
    cases.push_back({code, {.status = 400, .body = queryError(code)}, true});
  }
  return cases;
}

// The case name becomes the test name, so names must be unique and contain only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Failures, RetryTable, testing::ValuesIn(retryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Retry, SucceedsOnTheThirdAttempt) {
  std::atomic<int> calls = 0;
  Harness h([&](const http::Request&, const CancellationToken&) -> Result<http::Response> {
    // Pre-increment: calls 1 and 2 get a 503, call 3 the success.
    if (++calls < 3) return answer({.status = 503});
    return test::makeResponse(200, "", {{"x-amzn-RequestId", "req-3"}});
  });
  auto result = h.put();
  ASSERT_TRUE(result) << result.error().message();
  // Taken from the x-amzn-RequestId header of the third, successful response.
  EXPECT_EQ(result->RequestId, "req-3");
  EXPECT_EQ(h.http->requests().size(), 3u);
  // Every attempt is signed afresh.
  for (const auto& r : h.http->requests()) {
    EXPECT_FALSE(test::requestHeader(r, "Authorization").empty());
  }
}

TEST(Retry, BackoffIsARandomFractionOfTwoToTheAttemptCappedAtTwentySeconds) {
  struct Case {
    int attempt;
    double random;
    std::chrono::nanoseconds expected;
  };
  // Worked numbers: attempt 1 with 0.5 gives 0.5 × 2^1 = 1 s; with 0.999 it gives 1.998 s; attempt
  // 3 with 0.25 gives 0.25 × 8 = 2 s; attempt 5 with 0.9 gives 28.8 s, capped to 20 s; attempt 30
  // with 0.001 is about 1.07 million s, also capped.
  for (const Case& c : {Case{1, 0.0, 0s}, Case{1, 0.5, 1s}, Case{1, 0.999, 1998ms},
                        Case{2, 0.5, 2s}, Case{3, 0.25, 2s}, Case{4, 0.5, 8s}, Case{5, 0.5, 16s},
                        Case{5, 0.9, 20s}, Case{30, 0.001, 20s}}) {
    StandardRetryer retryer({.random = [&] { return c.random; }});
    // Compared as seconds in double with a 1e-6 tolerance, since a fraction times a power of two
    // need not land on a whole nanosecond.
    EXPECT_NEAR(std::chrono::duration<double>(retryer.backoff(c.attempt)).count(),
                std::chrono::duration<double>(c.expected).count(), 1e-6)
        << "attempt " << c.attempt << " random " << c.random;
  }
  // The back-offs of an exhausted call, with the default random source, stay in their bounds.
  Harness h([](const http::Request&, const CancellationToken&) { return answer({.status = 500}); },
            {.random = defaultRandomSource()});
  // Two back-offs, for the first and second retry, whose upper bounds are 2^1 and 2^2 seconds; the
  // strict checks require the default source to stay below 1.
  ASSERT_FALSE(h.put());
  ASSERT_EQ(h.sleeps->size(), 2u);
  EXPECT_LT((*h.sleeps)[0], 2s);
  EXPECT_LT((*h.sleeps)[1], 4s);
}

TEST(Retry, TokenBucketStopsRetriesWhenEmptyAndRefillsOnSuccess) {
  std::atomic<bool> healthy = false;
  Harness h(
      [&](const http::Request&, const CancellationToken&) -> Result<http::Response> {
        if (healthy) return test::makeResponse(200, "");
        return answer({.status = 503, .body = queryError("ServiceUnavailable")});
      },
      {.bucketCapacity = 12});
  ASSERT_FALSE(h.put());  // two retries: 12 - 5 - 5
  // 12 − 5 − 5 = 2; a call that ends in failure gives back none of the tokens it spent.
  EXPECT_EQ(h.options.retryer->availableTokens(), 2);
  EXPECT_EQ(h.http->requests().size(), 3u);

  // With 2 tokens left and a retry costing 5, this call stops after its single attempt.
  auto result = h.put();
  ASSERT_FALSE(result);
  EXPECT_EQ(h.http->requests().size(), 4u) << "no retry without tokens";
  // The quota message comes first and still carries the last attempt's failure after it.
  EXPECT_EQ(result.error().message(),
            "operation error CloudWatch: PutMetricData, failed to get rate limit token, retry "
            "quota exceeded, 2 available, 5 requested, https response error StatusCode: 503, "
            "RequestID: rid, api error ServiceUnavailable: m");

  healthy = true;
  ASSERT_TRUE(h.put());  // a first-attempt success adds one token
  // 2 + 1 = 3.
  EXPECT_EQ(h.options.retryer->availableTokens(), 3);

  // A time-out costs 10; a retried attempt that succeeds gives its cost back.
  StandardRetryer retryer;
  // A fresh retryer starts with 500 tokens; a time-out retry takes 10, leaving 490.
  EXPECT_EQ(retryer.acquireRetryToken(true), 10);
  EXPECT_EQ(retryer.availableTokens(), 490);
  // A non-timeout retry takes 5, leaving 485 until the success below.
  EXPECT_EQ(retryer.acquireRetryToken(false), 5);
  // A retried attempt that succeeds returns the cost it took, 485 + 5 = 490.
  retryer.recordSuccess(5);
  EXPECT_EQ(retryer.availableTokens(), 490);
  // No cost means the first attempt succeeded, which adds the single token.
  retryer.recordSuccess(std::nullopt);
  EXPECT_EQ(retryer.availableTokens(), 491);
}

TEST(Retry, TimeoutsCostMoreTokens) {
  Harness h(
      [](const http::Request&, const CancellationToken&) {
        return answer({.status = 0, .transportError = "read tcp: i/o timeout"});
      },
      {.bucketCapacity = 15});
  // 15 − 10 leaves 5 after the first retry, too few for a second one at 10, so there are two
  // attempts.
  auto result = h.put();
  ASSERT_FALSE(result);
  EXPECT_EQ(h.http->requests().size(), 2u);
  EXPECT_NE(result.error().message().find("5 available, 10 requested"), std::string::npos)
      << result.error().message();
  // The quota failure keeps the category of the transport error it wraps.
  EXPECT_TRUE(result.error().is(Errc::kTransport));
}

TEST(Retry, NoRetryOnceTheTokenIsCancelled) {
  const auto token = CancellationToken::create();
  Harness h([&](const http::Request&, const CancellationToken&) {
    // The caller's token is cancelled during the first attempt, so the retryer must check it
    // before backing off: no sleep, no second attempt.
    token.cancel();
    return answer({.status = 503});
  });
  auto result = h.put(token);
  ASSERT_FALSE(result);
  EXPECT_EQ(h.http->requests().size(), 1u);
  EXPECT_TRUE(h.sleeps->empty());
  EXPECT_TRUE(result.error().is(Errc::kCancelled));
}

TEST(Retry, CancellationEndsTheBackoffAtOnce) {
  const auto token = CancellationToken::create();
  // The real sleeper with a back-off of almost 2 s; the token is cancelled meanwhile.
  Harness h([](const http::Request&, const CancellationToken&) { return answer({.status = 500}); },
            {.random = [] { return 0.99; }, .sleep = sleepFor});
  std::thread canceller([&] {
    h.http->requests();  // nothing to wait for but the first attempt
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = h.put(token);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the asserts, so the thread never outlives token or h.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_EQ(h.http->requests().size(), 1u);
  EXPECT_TRUE(result.error().is(Errc::kCancelled));
  // The retryer's "request canceled" prefix followed by the token's own error text.
  EXPECT_EQ(result.error().message(),
            "operation error CloudWatch: PutMetricData, request canceled, context canceled");
}

// The caller's deadline bounds the whole call: every attempt's own time limit is cut to what is
// left of it, and a back-off that would reach it ends the call at once with the deadline's error.
TEST(Retry, AttemptTimeLimitIsCutToWhatIsLeftOfTheDeadline) {
  std::vector<std::optional<CancellationToken::Clock::time_point>> attemptDeadlines;
  // Records the deadline of the token each attempt is given.
  Harness h([&](const http::Request&, const CancellationToken& attempt) -> Result<http::Response> {
    attemptDeadlines.push_back(attempt.deadline());
    return test::makeResponse(200, "");
  });
  h.options.attemptTimeout = 5s;
  // With a 1 s budget, below the 5 s attempt limit, the attempt's deadline must equal the call's;
  // with 60 s it must be about 5 s from now, and the 10 s upper bound leaves slack for a slow run.
  for (const auto budget : {1s, 60s}) {
    // Released at the end of each pass, so the two budgets do not overlap.
    const ScopedToken call(CancellationToken::background().childWithTimeout(budget));
    const auto before = CancellationToken::Clock::now();
    ASSERT_TRUE(h.put(call.get()));
    ASSERT_TRUE(attemptDeadlines.back().has_value());
    if (budget < h.options.attemptTimeout) {
      EXPECT_EQ(*attemptDeadlines.back(), *call.get().deadline()) << "budget " << budget.count();
    } else {
      EXPECT_GE(*attemptDeadlines.back(), before + 5s);
      EXPECT_LT(*attemptDeadlines.back(), before + 10s);
    }
  }
}

TEST(Retry, BackoffThatWouldReachTheDeadlineEndsTheCallAtOnce) {
  struct Case {
    const char* name;
    std::chrono::milliseconds budget;
    std::size_t attempts;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::string error;
  };
  const std::string lastFailure =
      "https response error StatusCode: 503, RequestID: rid, api error ServiceUnavailable: m";
  const std::string deadline =
      "operation error CloudWatch: PutMetricData, request canceled, context deadline exceeded, ";
  // Back-offs of 1 s, then 2 s (half of 2 and 4 s); the fake sleeper does not let time pass.
  const Case cases[] = {
      {"room_for_both",
       60s,
       3,
       {1s, 2s},
       "operation error CloudWatch: PutMetricData, exceeded maximum number of attempts, 3, " +
           lastFailure},
      {"room_for_the_first", 1500ms, 2, {1s}, deadline + lastFailure},
      {"room_for_none", 800ms, 1, {}, deadline + lastFailure},
  };
  // With 1500 ms the 1 s back-off fits, but the 2 s one does not, since no time passes, so 1.5 s
  // is still left; with 800 ms not even the 1 s back-off fits.
  for (const Case& c : cases) {
    Harness h([](const http::Request&, const CancellationToken&) {
      return answer({.status = 503, .body = queryError("ServiceUnavailable")});
    });
    // A fresh Harness per case gives each case a full bucket of 500.
    const ScopedToken call(CancellationToken::background().childWithTimeout(c.budget));
    const auto result = h.put(call.get());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    // Only the calls cut short by the deadline carry kDeadlineExceeded; the exhausted one carries
    // its last failure's category.
    EXPECT_EQ(result.error().is(Errc::kDeadlineExceeded), c.attempts < 3) << c.name;
    EXPECT_EQ(h.http->requests().size(), c.attempts) << c.name;
    EXPECT_EQ(*h.sleeps, c.sleeps) << c.name;
    // A retry that never happens costs no retry token.
    EXPECT_EQ(h.options.retryer->availableTokens(), 500 - 5 * static_cast<int>(c.sleeps.size()))
        << c.name;
  }
}

TEST(Retry, NoRetryOnceTheDeadlineHasPassed) {
  // Each attempt hangs until its token ends, as a silent server does. With the deadline the
  // tighter limit the call ends with the first attempt; with the attempt's own limit the
  // tighter one, the time-out is retried as usual.
  struct Case {
    std::chrono::milliseconds budget;
    std::chrono::milliseconds attemptTimeout;
    std::size_t attempts;
  };
  // 50 ms budget with a 5 s attempt limit: the attempt ends at the call's deadline and is not
  // retried. 10 s budget with 20 ms: each attempt times out on its own and all three run.
  for (const Case& c : {Case{50ms, 5s, 1}, Case{10s, 20ms, 3}}) {
    Harness h([](const http::Request&, const CancellationToken& attempt) -> Result<http::Response> {
      // Blocks until the attempt's token is done, after which error() holds the deadline or
      // cancellation error.
      attempt.wait();
      return std::unexpected(
          Error::wrap("Post \"https://monitoring.us-east-1.amazonaws.com/\"", *attempt.error()));
    });
    h.options.attemptTimeout = c.attemptTimeout;
    const ScopedToken call(CancellationToken::background().childWithTimeout(c.budget));
    const auto result = h.put(call.get());
    ASSERT_FALSE(result);
    EXPECT_EQ(h.http->requests().size(), c.attempts) << result.error().message();
    if (c.attempts == 1) {
      EXPECT_TRUE(h.sleeps->empty());
      EXPECT_TRUE(result.error().is(Errc::kDeadlineExceeded));
      // StatusCode 0 and an empty RequestID, since no response ever arrived.
      EXPECT_EQ(result.error().message(),
                "operation error CloudWatch: PutMetricData, https response error StatusCode: 0, "
                "RequestID: , canceled, context deadline exceeded");
    } else {
      EXPECT_NE(result.error().message().find("exceeded maximum number of attempts, 3, "),
                std::string::npos)
          << result.error().message();
    }
  }
}

TEST(Retry, SleeperHonoursTheTokenDeadline) {
  const auto token = CancellationToken::background().childWithTimeout(20ms);
  const auto start = std::chrono::steady_clock::now();
  // Asks for 10 s but must return with the token's error once its 20 ms deadline passes; 5 s
  // leaves slack while staying far below 10 s.
  auto slept = sleepFor(10s, token);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().is(Errc::kDeadlineExceeded));
  // Ends the token's scope; the background token then lets a short sleep finish with success.
  token.release();
  EXPECT_TRUE(sleepFor(1ms, CancellationToken::background()));
}

}  // namespace
}  // namespace ovra::aws
