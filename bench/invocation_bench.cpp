// The work every invocation pays for after the runtime has finished: the second drain of the
// event queue (one platform.runtimeDone), the end CPU sample from the real /proc, the
// utilization, the runtime-done set's request built, encoded and signed by the real CloudWatch
// client, and the success line. The request goes to an in-process HTTP client that answers 200
// at once: the round trip to CloudWatch is not counted, everything on this side of the socket
// is. Log lines go nowhere, at the default threshold (info).

#include <benchmark/benchmark.h>

#include <atomic>

#include "config/config.hpp"
#include "dispatcher/dispatcher.hpp"
#include "logging/logger.hpp"
#include "proc/cpustats.hpp"
#include "publisher/cloudwatch_provider.hpp"
#include "publisher/cwpublisher.hpp"
#include "publisher/sync_sink.hpp"

namespace {

using namespace ovra;

// The default publishing budget (publish.budget_ms).
constexpr std::chrono::milliseconds kBudget{1500};

// Answers every request as CloudWatch answers a PutMetricData, without sending it; remembers
// whether the requests arrived signed.
class AnsweringSink : public http::Client {
 public:
  Result<http::Response> send(const http::Request& request, const CancellationToken&) override {
    bodyBytes_ = request.body.size();
    for (const auto& h : request.headers) {
      if (h.name == "Authorization" && h.value.starts_with("AWS4-HMAC-SHA256 ")) signed_ = true;
    }
    http::Response r;
    r.status = 200;
    r.reason = "OK";
    r.headers = {{"x-amzn-RequestId", "c8a7e2b5-5d0a-4a4e-9b8f-6f5d1c2e3a4b"},
                 {"Content-Type", "text/xml"}};
    r.body =
        "<PutMetricDataResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\">"
        "<ResponseMetadata><RequestId>c8a7e2b5-5d0a-4a4e-9b8f-6f5d1c2e3a4b</RequestId>"
        "</ResponseMetadata></PutMetricDataResponse>";
    return r;
  }
  bool signedRequests() const { return signed_; }
  std::size_t bodyBytes() const { return bodyBytes_; }

 private:
  std::atomic<std::size_t> bodyBytes_ = 0;
  std::atomic<bool> signed_ = false;
};

struct Setup {
  Host host;
  std::shared_ptr<AnsweringSink> sink = std::make_shared<AnsweringSink>();
  std::shared_ptr<publisher::CloudWatchPutter> putter;
  FunctionLevelMetrics fn{1024, 100, "eu-west-1", "orders-api-production-handler", "123456789012"};
  CPUData start;

  Setup() {
    logging::InitWith([](std::string_view) { return true; }, logging::Level::kInfo);
    config::C.NameSpace = {.Company = "Halvorix", .Name = "lambda"};
    // The environment Lambda gives an extension: region and the role's temporary credentials.
    host = Host::withEnv({{"AWS_REGION", "eu-west-1"},
                          {"AWS_ACCESS_KEY_ID", "ASIAEXAMPLEEXAMPLE01"},
                          {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
                          {"AWS_SESSION_TOKEN", std::string(800, 'T')}});
    auto client = publisher::newCloudWatchClientWith(
        {.env = host.env, .httpClient = sink, .clock = host.now});
    if (client) putter = *client;
    if (auto sample = proc::GetCPUStats(host)) start = std::move(*sample);
  }
};

TelemetryEvent runtimeDone() {
  TelemetryEvent e;
  e.Time = "2024-05-01T12:00:00.123Z";
  e.Type = "platform.runtimeDone";
  e.Record.RequestID = "6d68ca91-49c9-448d-89b8-7ca3e6dc66aa";
  e.Record.Status = "success";
  e.Record.Spans = {{"responseLatency", "2024-05-01T12:00:00.100Z", 1.25},
                    {"responseDuration", "2024-05-01T12:00:00.101Z", 0.5}};
  e.Record.Metrics.DurationMs = 40.25;
  e.Record.Metrics.ProducedBytes = 16;
  return e;
}

// The whole second drain, as the invocation window runs it.
void BM_SecondDrain(benchmark::State& state) {
  Setup s;
  if (!s.putter || s.start.IndividualCPUIdleTimes.empty()) {
    state.SkipWithError("setup failed");
    return;
  }
  BoundedQueue<TelemetryEvent> queue(100);
  const TelemetryEvent event = runtimeDone();
  publisher::SyncSink sink(s.putter, s.fn, publisher::namespaceParts(s.host), s.host);
  for (auto _ : state) {
    // What the window does after its wait: the end sample, then the runtimeDone it woke on
    // folded with whatever else is queued, and its set published.
    dispatcher::FoldState fold;
    const dispatcher::DrainCpu cpu{.RequestID = event.Record.RequestID,
                                   .Start = &s.start,
                                   .endSample = [&s]() -> std::optional<CPUData> {
                                     auto end = proc::GetCPUStats(s.host);
                                     if (end) return std::move(*end);
                                     return std::nullopt;
                                   }};
    publisher::PublishBudget budget(kBudget);
    dispatcher::ProcessTelemetryEvents(queue, {event}, fold, s.fn, &cpu, &sink, budget);
  }
  if (!s.sink->signedRequests()) state.SkipWithError("the requests were not signed");
  state.counters["body_bytes"] = static_cast<double>(s.sink->bodyBytes());
}
BENCHMARK(BM_SecondDrain);

// Its parts: the end sample alone,
void BM_CpuSample(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto sample = proc::GetCPUStats(s.host);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_CpuSample);

// and the runtime-done set built, encoded, signed and answered.
void BM_PublishRunTimeDoneSet(benchmark::State& state) {
  Setup s;
  if (!s.putter) {
    state.SkipWithError("setup failed");
    return;
  }
  TelemetryReportMetrics metrics;
  metrics.FuncDurationMs = 40.25;
  metrics.MemorySizeMB = 1024;
  metrics.MaxConcurrencyLimit = 100;
  const auto ns = publisher::namespaceParts(s.host);
  for (auto _ : state) {
    const ScopedToken token(CancellationToken::background().childWithTimeout(kBudget));
    publisher::PublishRunTimeDoneMetrics(*s.putter, metrics, s.fn, ns, token.get(), s.host);
  }
}
BENCHMARK(BM_PublishRunTimeDoneSet);

}  // namespace
