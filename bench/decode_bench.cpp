// Decoding of one full Telemetry API delivery: the platform batches at most 256 KiB (the
// subscription's maxBytes), about a thousand platform events.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/decode.hpp"

namespace {

constexpr std::size_t kMaxBatchBytes = 256 * 1024;

// A batch of the example events, repeated in order with a distinct request id each round,
// as long as it stays within kMaxBatchBytes.
std::string makeBatch() {
  std::ifstream in(OVRA_TESTDATA_DIR "/telemetry/platform-events.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const boost::json::array examples = boost::json::parse(ss.str()).as_array();

  std::string body = "[";
  for (int round = 0;; ++round) {
    for (boost::json::value event : examples) {
      auto& record = event.as_object()["record"].as_object();
      if (record.contains("requestId")) {
        char id[40];
        std::snprintf(id, sizeof id, "6d68ca91-49c9-448d-89b8-%012d", round);
        record["requestId"] = id;
      }
      const std::string text = boost::json::serialize(event);
      if (body.size() + 1 + text.size() + 1 > kMaxBatchBytes) return body + "]";
      if (body.size() > 1) body += ',';
      body += text;
    }
  }
}

void BM_DecodeTelemetryBatch(benchmark::State& state) {
  const std::string body = makeBatch();
  std::size_t events = 0;
  for (auto _ : state) {
    auto decoded = ovra::telemetry::decodeTelemetryBatch(body);
    if (!decoded) {
      state.SkipWithError(decoded.error().message().c_str());
      return;
    }
    events = decoded->size();
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["batch_bytes"] = static_cast<double>(body.size());
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_DecodeTelemetryBatch);

}  // namespace
