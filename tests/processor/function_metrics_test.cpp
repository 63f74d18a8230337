// The function metadata lookup against a loopback server that plays STS and Lambda, reached
// through the real HTTP client.

#include "processor/function_metrics.hpp"

#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "http/beast_client.hpp"
#include "logging/logger.hpp"
#include "support/loopback_server.hpp"

namespace ovra::processor {
namespace {

using namespace std::chrono_literals;
using test::httpResponse;
using test::LoopbackServer;
using test::Reply;

constexpr std::string_view kConfigPath = "/2015-03-31/functions/my-function/configuration";
constexpr std::string_view kConcurrencyPath = "/2019-09-30/functions/my-function/concurrency";
constexpr std::string_view kSettingsPath = "/2016-08-19/account-settings/";

const std::string kIdentity =
    httpResponse(200, "OK",
                 "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                 "<GetCallerIdentityResult><Arn>arn:aws:sts::123456789012:assumed-role/r/f</Arn>"
                 "<UserId>AROA:f</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
                 "<ResponseMetadata><RequestId>sts-1</RequestId></ResponseMetadata>"
                 "</GetCallerIdentityResponse>",
                 {{"Content-Type", "text/xml"}});

std::string json(int status, std::string_view body, test::HeaderList headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("x-amzn-RequestId", "req-" + std::to_string(status));
  return httpResponse(status, status == 200 ? "OK" : "Error", body, headers);
}

std::string lambdaError(int status, std::string_view code, std::string_view message) {
  return json(status, R"({"Type":"User","message":")" + std::string(message) + "\"}",
              {{"X-Amzn-ErrorType", std::string(code) + ":http://internal.amazon.com/coral/"}});
}

const std::string kMemory = json(200, R"({"FunctionName":"my-function","MemorySize":1024})");
const std::string kHold = "hold";

std::string operation(const test::ReceivedRequest& r) {
  if (r.method == "POST" && r.target == "/" &&
      r.body.find("Action=GetCallerIdentity") != std::string::npos) {
    return "GetCallerIdentity";
  }
  if (r.method == "GET" && r.target == kConfigPath) return "GetFunctionConfiguration";
  if (r.method == "GET" && r.target == kConcurrencyPath) return "GetFunctionConcurrency";
  if (r.method == "GET" && r.target == kSettingsPath) return "GetAccountSettings";
  return r.method + " " + r.target;
}

// STS and Lambda on a loopback server: each operation gets its scripted answer (kHold keeps the
// request open); an operation without one gets a 500 and shows up in calls().
struct FakeAws {
  std::map<std::string, std::string> answers;
  // Answers given first, one per request, before the operation's answer above.
  std::map<std::string, std::deque<std::string>> firstAnswers;
  std::mutex firstMu;
  // Called before an operation is answered, on the server's connection thread.
  std::function<void(const std::string&)> beforeAnswer;
  // Last, so that it stops (and its handler threads end) before the members above go.
  LoopbackServer server;

  explicit FakeAws(std::map<std::string, std::string> scripted,
                   std::function<void(const std::string&)> before = {})
      : answers(std::move(scripted)), beforeAnswer(std::move(before)) {
    server.setHandler([this](const test::ReceivedRequest& r) {
      const std::string op = operation(r);
      if (beforeAnswer) beforeAnswer(op);
      {
        std::lock_guard lock(firstMu);
        if (auto first = firstAnswers.find(op);
            first != firstAnswers.end() && !first->second.empty()) {
          auto answer = std::move(first->second.front());
          first->second.pop_front();
          return Reply{std::move(answer)};
        }
      }
      const auto it = answers.find(op);
      if (it == answers.end()) return Reply{httpResponse(400, "Unexpected", op)};
      if (it->second == kHold) return Reply{.raw = json(200, "{}"), .hold = true, .close = false};
      return Reply{it->second};
    });
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      out.push_back(operation(r));
    std::ranges::sort(out);
    return out;
  }

  aws::LoadOptions options(std::map<std::string, std::string> overrides = {}) const {
    std::map<std::string, std::string> env = {
        {"AWS_REGION", "eu-west-1"},
        {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
        {"AWS_SECRET_ACCESS_KEY", "secret"},
        {"AWS_SESSION_TOKEN", "token"},
        {"AWS_LAMBDA_FUNCTION_NAME", "my-function"},
        {"AWS_ENDPOINT_URL", server.url("")},
    };
    for (auto& [k, v] : overrides)
      env[k] = v;
    return {.env = [env](std::string_view name) -> std::optional<std::string> {
              const auto it = env.find(std::string(name));
              if (it == env.end() || it->second == "<unset>") return std::nullopt;
              return it->second;
            },
            .httpClient = std::make_shared<http::BeastClient>(),
            .clock = {},
            .retry = {.random = [] { return 0.0; }}};
  }
};

class FunctionMetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::InitWith(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          return true;
        },
        logging::Level::kDebug);
  }
  void TearDown() override {
    logging::InitWith([](std::string_view) { return true; }, logging::Level::kInfo);
  }

  std::vector<std::string> takeWarnings() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find("\"level\":\"warning\"") != std::string::npos) out.push_back(l);
    }
    lines_.clear();
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(FunctionMetricsTest, FillsTheRecord) {
  struct Case {
    const char* name;
    std::string concurrency;
    std::string settings;  // empty: not read (it is asked beside the concurrency all the same)
    std::int32_t limit;
    bool warning;
  };
  const std::vector<Case> cases = {
      {"reserved", json(200, R"({"ReservedConcurrentExecutions":10})"), "", 10, false},
      {"reservedZero", json(200, R"({"ReservedConcurrentExecutions":0})"), "", 0, false},
      {"unreserved", json(200, "{}"),
       json(
           200,
           R"({"AccountLimit":{"ConcurrentExecutions":1000,"UnreservedConcurrentExecutions":900}})"),
       900, false},
      {"neither", json(200, R"({"ReservedConcurrentExecutions":null})"),
       json(200, R"({"AccountLimit":{"ConcurrentExecutions":1000}})"), 0, true},
      {"neitherNoAccountLimit", json(200, ""), json(200, "{}"), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> answers = {{"GetCallerIdentity", kIdentity},
                                                  {"GetFunctionConfiguration", kMemory},
                                                  {"GetFunctionConcurrency", c.concurrency}};
    std::vector<std::string> expectedCalls = {"GetCallerIdentity", "GetFunctionConcurrency",
                                              "GetFunctionConfiguration"};
    if (!c.settings.empty()) {
      answers["GetAccountSettings"] = c.settings;
      expectedCalls.insert(expectedCalls.begin(), "GetAccountSettings");
    }
    FakeAws fake(answers);
    auto metrics = getFunctionMetricsWith(CancellationToken::create(), fake.options());
    ASSERT_TRUE(metrics) << metrics.error().message();
    EXPECT_EQ(*metrics, (FunctionLevelMetrics{.Memoryallocated = 1024,
                                              .MaxConcurrencyLimit = c.limit,
                                              .Region = "eu-west-1",
                                              .FuncName = "my-function",
                                              .AccountID = "123456789012"}));
    auto calls = fake.calls();
    if (c.settings.empty()) std::erase(calls, "GetAccountSettings");  // may have gone out
    EXPECT_EQ(calls, expectedCalls);
    const auto warnings = takeWarnings();
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(
          warnings[0].find(R"("msg":"Could not determine unreserved concurrent execution limit.")"),
          std::string::npos)
          << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(FunctionMetricsTest, ReportsEachFailureInItsOwnWords) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    std::map<std::string, std::string> env;
    std::string error;
    // Calls that must have been made; the other lookup may be abandoned before it is sent.
    std::vector<std::string> calls;
    // Whether no other call may have been made (no Lambda call without a function name).
    bool onlyThese = false;
  };
  const std::vector<Case> cases = {
      {"noRegion",
       {},
       {{"AWS_REGION", "<unset>"}},
       "unable to load SDK config: an AWS region is required, but was not found: set "
       "AWS_REGION or AWS_DEFAULT_REGION",
       {},
       true},
      {"stsFails",
       {{"GetCallerIdentity",
         httpResponse(403, "Forbidden",
                      "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
                      "<Message>not allowed</Message></Error><RequestId>r-403</RequestId>"
                      "</ErrorResponse>")}},
       {},
       "failed to get accountID: operation error STS: GetCallerIdentity, https response error "
       "StatusCode: 403, RequestID: r-403, api error AccessDenied: not allowed",
       {"GetCallerIdentity"}},
      {"stsWithoutAccount",
       {{"GetCallerIdentity",
         httpResponse(200, "OK",
                      "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>a</Arn>"
                      "</GetCallerIdentityResult></GetCallerIdentityResponse>")}},
       {},
       "failed to get accountID: the GetCallerIdentity response carries no Account",
       {"GetCallerIdentity"}},
      {"noFunctionName",
       {{"GetCallerIdentity", kIdentity}},
       {{"AWS_LAMBDA_FUNCTION_NAME", "<unset>"}},
       "AWS_LAMBDA_FUNCTION_NAME environment variable is not set",
       {"GetCallerIdentity"},
       true},
      {"emptyFunctionName",
       {{"GetCallerIdentity", kIdentity}},
       {{"AWS_LAMBDA_FUNCTION_NAME", ""}},
       "AWS_LAMBDA_FUNCTION_NAME environment variable is not set",
       {"GetCallerIdentity"},
       true},
      {"noMemorySize",
       {{"GetCallerIdentity", kIdentity},
        {"GetFunctionConfiguration", json(200, R"({"FunctionName":"my-function"})")},
        {"GetFunctionConcurrency", json(200, R"({"ReservedConcurrentExecutions":5})")}},
       {},
       "function memory size is not available in the API response",
       {"GetCallerIdentity", "GetFunctionConfiguration"}},
      {"concurrencyFails",
       {{"GetCallerIdentity", kIdentity},
        {"GetFunctionConfiguration", kMemory},
        {"GetFunctionConcurrency",
         lambdaError(404, "ResourceNotFoundException", "Function not found: my-function")}},
       {},
       "failed to get concurrency: operation error Lambda: GetFunctionConcurrency, https "
       "response error StatusCode: 404, RequestID: req-404, api error "
       "ResourceNotFoundException: Function not found: my-function",
       {"GetCallerIdentity", "GetFunctionConcurrency"}},
      {"accountSettingsFail",
       {{"GetCallerIdentity", kIdentity},
        {"GetFunctionConfiguration", kMemory},
        {"GetFunctionConcurrency", json(200, "{}")},
        {"GetAccountSettings", lambdaError(403, "AccessDeniedException", "denied")}},
       {},
       "failed to get account settings: operation error Lambda: GetAccountSettings, https "
       "response error StatusCode: 403, RequestID: req-403, api error AccessDeniedException: "
       "denied",
       {"GetAccountSettings", "GetCallerIdentity", "GetFunctionConcurrency"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake(c.answers);
    auto metrics = getFunctionMetricsWith(CancellationToken::create(), fake.options(c.env));
    ASSERT_FALSE(metrics);
    EXPECT_EQ(metrics.error().message(), c.error);
    const auto calls = fake.calls();
    for (const auto& required : c.calls)
      EXPECT_EQ(std::ranges::count(calls, required), 1) << required;
    if (c.onlyThese) {
      EXPECT_EQ(calls, c.calls);
    }
  }
}

TEST_F(FunctionMetricsTest, FirstFailureAbandonsTheOtherLookup) {
  // The configuration answer waits until the concurrency request is in flight.
  std::atomic<bool> concurrencyAsked = false;
  FakeAws fake({{"GetCallerIdentity", kIdentity},
                {"GetFunctionConcurrency", kHold},
                {"GetFunctionConfiguration",
                 lambdaError(404, "ResourceNotFoundException", "Function not found: my-function")}},
               [&](const std::string& op) {
                 if (op == "GetFunctionConcurrency") concurrencyAsked = true;
                 if (op != "GetFunctionConfiguration") return;
                 const auto until = std::chrono::steady_clock::now() + 5s;
                 while (!concurrencyAsked && std::chrono::steady_clock::now() < until) {
                   std::this_thread::sleep_for(1ms);
                 }
               });
  const auto start = std::chrono::steady_clock::now();
  auto metrics = getFunctionMetricsWith(CancellationToken::create(), fake.options());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(metrics);
  // Returned as the task gave it: not wrapped again, no trace of the other task's cancellation.
  EXPECT_EQ(metrics.error().message(),
            "unable to get function configuration: operation error Lambda: "
            "GetFunctionConfiguration, https response error StatusCode: 404, RequestID: req-404, "
            "api error ResourceNotFoundException: Function not found: my-function");
  EXPECT_FALSE(metrics.error().is(Errc::kCancelled));
  // The held concurrency answer would come after LoopbackServer::kMaxHold.
  EXPECT_LT(elapsed, 10s);
  auto calls = fake.calls();
  std::erase(calls, "GetAccountSettings");  // asked beside the concurrency, perhaps abandoned first
  EXPECT_EQ(calls, (std::vector<std::string>{"GetCallerIdentity", "GetFunctionConcurrency",
                                             "GetFunctionConfiguration"}));
}

TEST_F(FunctionMetricsTest, CallerCancellationReachesTheLambdaCallsButNotSts) {
  FakeAws fake({{"GetCallerIdentity", kIdentity},
                {"GetFunctionConcurrency", kHold},
                {"GetFunctionConfiguration", kHold}});
  const auto token = CancellationToken::create();
  std::thread canceller([&] {
    fake.server.waitForRequests(3);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto metrics = getFunctionMetricsWith(token, fake.options());
  canceller.join();
  ASSERT_FALSE(metrics);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(metrics.error().is(Errc::kCancelled)) << metrics.error().message();
  EXPECT_TRUE(metrics.error().message().ends_with(
      "https response error StatusCode: 0, RequestID: , canceled, context canceled"))
      << metrics.error().message();

  // Cancelled before the lookup starts: STS is still asked; no Lambda request goes out.
  FakeAws again({{"GetCallerIdentity", kIdentity}});
  auto cancelled = getFunctionMetricsWith(token, again.options());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(Errc::kCancelled));
  EXPECT_EQ(again.calls(), std::vector<std::string>{"GetCallerIdentity"});
}

// STS that hangs holds the start-up until the caller's deadline at most, whatever cancels the
// caller meanwhile; a time-out is transient, so the account is left to the background lookup
// and the start-up goes on.
TEST_F(FunctionMetricsTest, CallerDeadlineBoundsStsThoughItsCancellationDoesNot) {
  FakeAws fake({{"GetCallerIdentity", kHold},
                {"GetFunctionConfiguration", kMemory},
                {"GetFunctionConcurrency", json(200, R"({"ReservedConcurrentExecutions":3})")}});
  const auto root = CancellationToken::create();
  const ScopedToken token(root.childWithTimeout(300ms));
  std::thread canceller([&] {
    // Once the Lambda calls have their answers, while STS is held.
    fake.server.waitForRequests(3);
    std::this_thread::sleep_for(50ms);
    root.cancel();
  });
  auto found = lookUpFunctionMetrics(token.get(), fake.options(), {});
  const auto ended = CancellationToken::Clock::now();
  canceller.join();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_GE(ended, *token.get().deadline()) << "the cancellation ended the STS call";
  EXPECT_LT(ended, *token.get().deadline() + 10s);
  EXPECT_EQ(found->metrics.AccountID, "");
  ASSERT_EQ(found->unfinished.size(), 1u);
  EXPECT_EQ(found->unfinished[0].item, MetadataItem::kAccount);
  EXPECT_TRUE(found->unfinished[0].error.is(Errc::kDeadlineExceeded));
  EXPECT_EQ(found->unfinished[0].error.message(),
            "failed to get accountID: operation error STS: GetCallerIdentity, https response "
            "error StatusCode: 0, RequestID: , canceled, context deadline exceeded");
  // The Lambda calls went out beside it; STS was asked once.
  EXPECT_EQ(std::ranges::count(fake.calls(), "GetCallerIdentity"), 1);
}

TEST_F(FunctionMetricsTest, TheRegisteredAccountReplacesSts) {
  FakeAws fake({{"GetFunctionConfiguration", kMemory},
                {"GetFunctionConcurrency", json(200, R"({"ReservedConcurrentExecutions":3})")}});
  std::promise<std::optional<std::string>> registered;
  registered.set_value("210987654321");
  auto found = lookUpFunctionMetrics(CancellationToken::create(), fake.options(),
                                     registered.get_future().share());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->metrics.AccountID, "210987654321");
  EXPECT_EQ(found->metrics.MaxConcurrencyLimit, 3);
  EXPECT_EQ(std::ranges::count(fake.calls(), "GetCallerIdentity"), 0);

  // An answer without an account: STS, as without a registration.
  FakeAws sts({{"GetCallerIdentity", kIdentity},
               {"GetFunctionConfiguration", kMemory},
               {"GetFunctionConcurrency", json(200, R"({"ReservedConcurrentExecutions":3})")}});
  std::promise<std::optional<std::string>> none;
  none.set_value("");
  auto fromSts =
      lookUpFunctionMetrics(CancellationToken::create(), sts.options(), none.get_future().share());
  ASSERT_TRUE(fromSts) << fromSts.error().message();
  EXPECT_EQ(fromSts->metrics.AccountID, "123456789012");
  EXPECT_EQ(std::ranges::count(sts.calls(), "GetCallerIdentity"), 1);
}

}  // namespace
}  // namespace ovra::processor

namespace ovra::processor {
namespace {

const std::string kThrottled =
    json(429, R"({"Reason":"CallerRateLimitExceeded","Type":"User","message":"Rate exceeded"})",
         {{"X-Amzn-ErrorType", "TooManyRequestsException"}});
const std::string kUnavailable = lambdaError(503, "ServiceException", "the service is unavailable");
const std::string kNoReservation = json(200, "{}");
const std::string kUnreserved900 = json(
    200, R"({"AccountLimit":{"ConcurrentExecutions":1000,"UnreservedConcurrentExecutions":900}})");

TEST(LookupScheduleTest, BackoffIsAJitteredFractionOfAGrowingCappedWindow) {
  const Error throttled("x", Errc::kThrottled);
  const Error unavailable("x", Errc::kUnavailable);
  struct Case {
    int attempts;
    const Error* error;
    double random;
    std::chrono::milliseconds want;
  };
  const std::vector<Case> cases = {
      {1, &unavailable, 0.5, 500ms},      // window 1 s
      {2, &unavailable, 0.5, 1000ms},     // 2 s
      {4, &unavailable, 1.0, 8000ms},     // 8 s
      {9, &unavailable, 1.0, 120000ms},   // capped at 120 s
      {1, &throttled, 0.5, 10000ms},      // a throttled pool: 20 s at first
      {2, &throttled, 0.25, 10000ms},     // 40 s
      {5, &throttled, 1.0, 120000ms},     // capped
      {1, &throttled, 0.0, 0ms},          // full jitter reaches 0
      {1000, &throttled, 1.0, 120000ms},  // no overflow
  };
  for (const auto& c : cases) {
    LookupSchedule schedule;
    schedule.random = [r = c.random] { return r; };
    EXPECT_EQ(schedule.backoff(c.attempts, *c.error), c.want) << c.attempts << " " << c.random;
  }
  // Drawn from the system's entropy by default: within the window, and not all alike.
  LookupSchedule schedule;
  std::set<std::int64_t> draws;
  for (int i = 0; i < 20; ++i) {
    const auto wait = schedule.backoff(1, throttled);
    EXPECT_LE(wait, 20s);
    draws.insert(wait.count());
  }
  EXPECT_GT(draws.size(), 10u);
}

TEST(MemorySizeTest, TakenFromTheEnvironmentOnlyWhenLambdaAllowsIt) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::int32_t>>> cases = {
      {"1024", 1024},
      {"128", 128},
      {"10240", 10240},
      {"127", std::nullopt},
      {"10241", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1024MB", std::nullopt},
      {" 1024", std::nullopt},
      {"-128", std::nullopt},
      {"99999999999", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(memorySizeFromEnvironment(text), want) << text.value_or("<unset>");
  }
}

// What the start-up asks, and what a transient answer leaves to the background. The memory
// size comes from Lambda's own variable when it is set, so GetFunctionConfiguration is not
// asked; GetAccountSettings only after an answer without a reservation.
TEST_F(FunctionMetricsTest, StartUpMakesOneAttemptAndLeavesTransientFailuresToTheBackground) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    std::map<std::string, std::string> env;
    LookupSettings settings;
    std::optional<std::int32_t> memory;
    std::optional<std::int32_t> limit;
    std::vector<MetadataItem> unfinished;
    std::vector<std::string> calls;
  };
  const std::map<std::string, std::string> memoryEnv = {{"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "512"}};
  const std::vector<Case> cases = {
      {"memory from the environment, a reservation",
       {{"GetFunctionConcurrency", json(200, R"({"ReservedConcurrentExecutions":7})")}},
       memoryEnv,
       {},
       512,
       7,
       {},
       {"GetFunctionConcurrency"}},
      {"no reservation: the account settings follow",
       {{"GetFunctionConcurrency", kNoReservation}, {"GetAccountSettings", kUnreserved900}},
       memoryEnv,
       {},
       512,
       900,
       {},
       {"GetAccountSettings", "GetFunctionConcurrency"}},
      {"an invalid memory variable: GetFunctionConfiguration is asked",
       {{"GetFunctionConfiguration", kMemory},
        {"GetFunctionConcurrency", json(200, R"({"ReservedConcurrentExecutions":7})")}},
       {{"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "lots"}},
       {},
       1024,
       7,
       {},
       {"GetFunctionConcurrency", "GetFunctionConfiguration"}},
      {"concurrency throttled: no account settings asked",
       {{"GetFunctionConcurrency", kThrottled}},
       memoryEnv,
       {},
       512,
       std::nullopt,
       {MetadataItem::kConcurrency},
       {"GetFunctionConcurrency"}},
      {"account settings unavailable",
       {{"GetFunctionConcurrency", kNoReservation}, {"GetAccountSettings", kUnavailable}},
       memoryEnv,
       {},
       512,
       std::nullopt,
       {MetadataItem::kAccountSettings},
       {"GetAccountSettings", "GetFunctionConcurrency"}},
      {"configuration throttled",
       {{"GetFunctionConfiguration", kThrottled},
        {"GetFunctionConcurrency", json(200, R"({"ReservedConcurrentExecutions":7})")}},
       {},
       {},
       std::nullopt,
       7,
       {MetadataItem::kMemory},
       {"GetFunctionConcurrency", "GetFunctionConfiguration"}},
      {"concurrency lookup off: no pool read at all",
       {},
       memoryEnv,
       {.concurrency = false},
       512,
       std::nullopt,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake(c.answers);
    std::promise<std::optional<std::string>> registered;
    registered.set_value("210987654321");
    auto found = lookUpFunctionMetrics(CancellationToken::create(), fake.options(c.env),
                                       registered.get_future().share(), c.settings);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->metrics.Memoryallocated, c.memory);
    EXPECT_EQ(found->metrics.MaxConcurrencyLimit, c.limit);
    EXPECT_EQ(found->metrics.AccountID, "210987654321");
    std::vector<MetadataItem> unfinished;
    for (const auto& u : found->unfinished) {
      unfinished.push_back(u.item);
      EXPECT_TRUE(isTransient(u.error)) << u.error.message();
    }
    EXPECT_EQ(unfinished, c.unfinished);
    EXPECT_EQ(fake.calls(), c.calls) << "one attempt of each call, no more";
  }
}

// The background lookup retries on its schedule and fills the record once the answers come;
// it gives up after its attempts with one warning, and the value stays unknown.
TEST_F(FunctionMetricsTest, BackgroundLookupRetriesThenFillsTheRecordOrGivesUp) {
  struct Case {
    const char* name;
    std::deque<std::string> concurrencyFirst;  // then a reservation of 7
    std::optional<std::int32_t> limit;
    std::size_t concurrencyCalls;
    bool gaveUp;
  };
  const std::vector<Case> cases = {
      {"throttled twice", {kThrottled, kThrottled}, 7, 3, false},
      {"unavailable, then throttled", {kUnavailable, kThrottled}, 7, 3, false},
      {"throttled on every attempt",
       {kThrottled, kThrottled, kThrottled, kThrottled},
       std::nullopt,
       3,
       true},
      {"refused for good",
       {lambdaError(403, "AccessDeniedException", "denied")},
       std::nullopt,
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAws fake({{"GetFunctionConcurrency", json(200, R"({"ReservedConcurrentExecutions":7})")}});
    fake.firstAnswers["GetFunctionConcurrency"] = c.concurrencyFirst;
    auto config = aws::loadDefaultConfig(CancellationToken::create(), fake.options());
    ASSERT_TRUE(config);
    config->retry.maxAttempts = 1;
    auto metadata =
        std::make_shared<FunctionMetadata>(FunctionLevelMetrics{.Memoryallocated = 512,
                                                                .MaxConcurrencyLimit = {},
                                                                .Region = "eu-west-1",
                                                                .FuncName = "my-function",
                                                                .AccountID = "123456789012"});
    LookupSchedule schedule{.maxAttempts = 4, .first = 1ms, .throttledFirst = 2ms, .cap = 5ms};
    BackgroundLookup lookup(metadata, std::make_shared<MetadataCalls>(*config, "my-function"),
                            {{.item = MetadataItem::kConcurrency,
                              .error = Error("start-up", Errc::kThrottled),
                              .attempts = 1}},
                            schedule);
    ASSERT_TRUE(lookup.waitUntilDone(10s));
    EXPECT_EQ(metadata->current().MaxConcurrencyLimit, c.limit);
    EXPECT_EQ(metadata->current().Memoryallocated, 512);
    EXPECT_EQ(fake.calls().size(), c.concurrencyCalls);
    const auto warnings = takeWarnings();
    EXPECT_EQ(warnings.size(), c.gaveUp ? 1u : 0u);
    if (c.gaveUp && !warnings.empty()) {
      EXPECT_NE(warnings[0].find("Gave up looking up the function's concurrency limit after"),
                std::string::npos)
          << warnings[0];
    }
  }
}

}  // namespace
}  // namespace ovra::processor
