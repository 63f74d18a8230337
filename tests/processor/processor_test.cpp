// The start-up sequence against a loopback platform, with both AWS-backed providers swapped for
// fakes through their process-wide slots.
#include "processor/processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"
#include "logging/logger.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_putter.hpp"

namespace ovra::processor {
namespace {

using test::httpResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture that points the runtime API at a loopback server and swaps both provider slots for
// counting fakes, restoring the slots in TearDown.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emplaced rather than held by value so that each SetUp, including the repeated ones in the
    // table test, starts a fresh capture at info level.
    logs_.emplace(logging::Level::kInfo);
    host_ = Host::withEnv(
        {{"AWS_LAMBDA_RUNTIME_API", platform_.hostPort()}, {"AWS_SAM_LOCAL", "true"}});
    // Port 0 and the buffer size of 100 come back in the assertions: the subscription URI carries
    // ":0" and the listener's log channel capacity must equal 100.
    config::C = {.Listener = {.Port = 0},
                 .Telemetry = {.ChannelBufferSize = 100, .BufferTimeoutMs = 25},
                 .NameSpace = {},
                 .Publish = {.BudgetMs = 250, .Mode = "sync", .FlushIntervalMs = 10000},
                 .Shutdown = {.ReportWaitMs = 300},
                 .Startup = {.MetadataRequired = true}};
    // The slots are process-wide, so the real providers are saved here and put back in TearDown,
    // or later tests would keep seeing these fakes.
    savedCloudWatch_ = NewCloudWatchClient;
    savedMetrics_ = getFunctionMetrics;
    // Counts the call and hands back the fixture's own putter, so the test can check identity with
    // EXPECT_EQ on the pointer.
    NewCloudWatchClient =
        [this](const Host&, AwsHttpClient) -> Result<std::shared_ptr<publisher::CloudWatchPutter>> {
      ++providerCalls_;
      return putter_;
    };
    // The account is read only when the returned pending call runs, so registered_ shows what the
    // registration answer delivered by then, not at the time the slot was called.
    getFunctionMetrics = [this](const CancellationToken&, const Host&, AwsHttpClient,
                                RegisteredAccount account) -> PendingFunctionMetrics {
      ++providerCalls_;
      return [this, account]() -> Result<StartedMetadata> {
        registered_ = account.get();
        // These five values reappear in the "metrics" field of the "Fetched function
        // configuration" log line.
        return StartedMetadata::known({128, 10, "eu-west-1", "fn", "123456789012"});
      };
    };
  }
  void TearDown() override {
    NewCloudWatchClient = savedCloudWatch_;
    getFunctionMetrics = savedMetrics_;
  }

  Host host_;

  test::LoopbackServer platform_;
  std::shared_ptr<publisher::CloudWatchPutter> putter_ = std::make_shared<test::RecordingPutter>();
  // One increment per slot, so a full start-up gives 2.
  int providerCalls_ = 0;
  std::optional<std::string> registered_;  // the account registration handed the lookup
  std::optional<test::LogCapture> logs_;
  decltype(NewCloudWatchClient) savedCloudWatch_;
  decltype(getFunctionMetrics) savedMetrics_;
};

TEST_F(StartUpTest, RunsTheStagesInOrderThroughTheSlots) {
  // First queued answer serves registration, supplying the extension ID header and the account ID;
  // the second serves the telemetry subscription.
  platform_.enqueue({httpResponse(200, "OK", R"({"accountId":"210987654321"})",
                                  {{"Lambda-Extension-Identifier", "ext-1"}})});
  platform_.enqueue({httpResponse(200, "OK", "OK")});
  auto p = New(CancellationToken::create(), "ovra-lambda-extension", host_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(providerCalls_, 2);
  EXPECT_EQ(p->ExtensionClient->ExtensionID(), "ext-1");
  EXPECT_EQ(p->CloudWatchClient, putter_);
  EXPECT_EQ(p->Metadata->current().AccountID, "123456789012");
  EXPECT_NE(p->Sink, nullptr);
  // The lookup is handed the account that the registration answer named.
  EXPECT_EQ(registered_, std::optional<std::string>("210987654321"));
  EXPECT_EQ(p->TelemetryListener->LogEvents()->capacity(), 100u);
  EXPECT_EQ(p->PublishBudget, std::chrono::milliseconds(250));

  // Only two platform calls are expected: registration and subscription; the fakes make no HTTP
  // requests here.
  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Lambda-Extension-Accept-Feature"), "accountId");
  EXPECT_EQ(requests[1].target, "/2022-07-01/telemetry");
  EXPECT_EQ(requests[1].header("Lambda-Extension-Identifier"), "ext-1");
  // The URI reflects configured port 0 with an empty host, as the listener line at the end also
  // shows.
  EXPECT_THAT(requests[1].body, HasSubstr(R"("URI":"http://:0/")"));

  // The sequence's own lines, in stage order (the components' bracketed lines left out).
  std::vector<std::string> own;
  // Components prefix their own lines with "[", so dropping those leaves only the start-up
  // sequence's messages.
  for (const auto& m : logs_->messages()) {
    if (!m.starts_with("[")) own.push_back(m);
  }
  EXPECT_THAT(own, ElementsAre("Extension registration successful", "Telemetry listener started",
                               "Telemetry API subscription successful",
                               "CloudWatch client initialized", "Fetched function configuration"));
  // at(0) fails loudly if no captured line carries the message, instead of reading an absent
  // entry.
  auto line = [&](std::string_view msg) { return logs_->find(msg).at(0).raw; };
  EXPECT_THAT(line("Extension registration successful"), HasSubstr(R"("extensionID":"ext-1")"));
  EXPECT_THAT(line("Telemetry listener started"), HasSubstr(R"("url":"http://:0/")"));
  EXPECT_THAT(
      line("Fetched function configuration"),
      HasSubstr(
          R"("metrics":{"Memoryallocated":128,"MaxConcurrencyLimit":10,"Region":"eu-west-1","FuncName":"fn","AccountID":"123456789012"})"));
  // Stops the started listener so it does not outlive the fixture.
  p->TelemetryListener->Shutdown();
}

TEST_F(StartUpTest, EachStageWrapsItsFailure) {
  struct Case {
    const char* name;
    std::function<void(test::LoopbackServer&)> arrange;
    std::string want;
  };
  // Each case queues just enough successful answers for the stages before its own, then makes its
  // stage fail; the wanted text is the stage prefix joined to the inner error.
  const Case cases[] = {
      {"registration",
       [](test::LoopbackServer& platform) { platform.enqueue({httpResponse(403, "Forbidden")}); },
       "failed to register extension: registration failed with status 403 Forbidden"},
      {"listener",
       [](test::LoopbackServer& platform) {
         platform.enqueue({httpResponse(200, "OK", "{}")});
         // Set after registration succeeds, so the listener stage is the first to reject it.
         config::C.Telemetry.ChannelBufferSize = -1;
       },
       "failed to start telemetry listener: telemetry.channel_buffer_size must be 0 or more, got "
       "-1"},
      {"subscription",
       [](test::LoopbackServer& platform) {
         platform.enqueue({httpResponse(200, "OK", "{}")});
         platform.enqueue({httpResponse(400, "Bad Request", "bad")});
       },
       "failed to subscribe to telemetry API: Subscription failed with status 400 Bad Request: "
       "bad"},
      {"CloudWatch client",
       [](test::LoopbackServer& platform) {
         platform.enqueue({httpResponse(200, "OK", "{}")});
         platform.enqueue({httpResponse(200, "OK", "OK")});
         // Replaces the fake set by SetUp; the next iteration's TearDown or the framework's final
         // one restores the saved real provider.
         NewCloudWatchClient = [](const Host&, AwsHttpClient) {
           return Result<std::shared_ptr<publisher::CloudWatchPutter>>(fail("no region"));
         };
       },
       "failed to initialize CloudWatch client: no region"},
      {"function metrics",
       [](test::LoopbackServer& platform) {
         platform.enqueue({httpResponse(200, "OK", "{}")});
         platform.enqueue({httpResponse(200, "OK", "OK")});
         getFunctionMetrics = [](const CancellationToken&, const Host&, AwsHttpClient,
                                 RegisteredAccount) -> PendingFunctionMetrics {
           return [] {
             return Result<StartedMetadata>(
                 fail("AWS_LAMBDA_FUNCTION_NAME environment variable is not set"));
           };
         };
       },
       "failed to get function metrics: AWS_LAMBDA_FUNCTION_NAME environment variable is not set"},
  };
  for (const auto& c : cases) {
    // TearDown then SetUp resets config, slots and log capture between cases; the same loopback
    // server is reused.
    TearDown();
    SetUp();
    c.arrange(platform_);
    auto p = New(CancellationToken::create(), "ext", host_);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
    // The wrapping keeps the inner error as its cause rather than flattening it into the message.
    ASSERT_NE(p.error().cause(), nullptr) << c.name;  // the cause stays reachable
  }
}

}  // namespace
}  // namespace ovra::processor
