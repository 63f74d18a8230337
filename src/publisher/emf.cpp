#include "publisher/emf.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include "logging/logger.hpp"

namespace ovra::publisher {

namespace {

// A directive may define at most 100 metrics.
constexpr std::size_t kMaxDirectiveMetrics = 100;

void appendNumber(std::string& out, double v) {
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), end);
}

}  // namespace

std::string emfDocument(const std::string& ns, const std::vector<MetricDatum>& data) {
  std::vector<const MetricDatum*> metrics;
  metrics.reserve(data.size());
  for (const auto& datum : data) {
    if (datum.Value && std::isfinite(*datum.Value)) metrics.push_back(&datum);
  }
  const std::vector<Dimension> none;
  const auto& dimensions = data.empty() ? none : data.front().Dimensions;
  std::int64_t timestamp = 0;
  if (!data.empty() && data.front().Timestamp) {
    timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                    data.front().Timestamp->time_since_epoch())
                    .count();
  }

  std::string out;
  out.reserve(256 + 64 * data.size());
  out += "{\"_aws\":{\"Timestamp\":";
  out += std::to_string(timestamp);
  out += ",\"CloudWatchMetrics\":[";
  for (std::size_t first = 0; first < metrics.size() || first == 0; first += kMaxDirectiveMetrics) {
    if (first != 0) out += ',';
    out += "{\"Namespace\":";
    logging::appendJsonString(out, ns);
    out += ",\"Dimensions\":[[";
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
      if (i != 0) out += ',';
      logging::appendJsonString(out, dimensions[i].Name);
    }
    out += "]],\"Metrics\":[";
    for (std::size_t i = first; i < metrics.size() && i < first + kMaxDirectiveMetrics; ++i) {
      if (i != first) out += ',';
      out += "{\"Name\":";
      logging::appendJsonString(out, metrics[i]->MetricName);
      if (!metrics[i]->Unit.empty()) {
        out += ",\"Unit\":";
        logging::appendJsonString(out, metrics[i]->Unit);
      }
      out += '}';
    }
    out += "]}";
    if (metrics.empty()) break;
  }
  out += "]}";
  for (const auto& dimension : dimensions) {
    out += ',';
    logging::appendJsonString(out, dimension.Name);
    out += ':';
    logging::appendJsonString(out, dimension.Value);
  }
  for (const auto* datum : metrics) {
    out += ',';
    logging::appendJsonString(out, datum->MetricName);
    out += ':';
    appendNumber(out, *datum->Value);
  }
  out += '}';
  return out;
}

EmfSink::EmfSink(FunctionLevelMetrics funcMetrics, NamespaceParts ns, Host host)
    : dimensions_(metricDimensions(funcMetrics)), namespace_(ns.full()), host_(std::move(host)) {}

void EmfSink::Accept(const std::vector<MetricSet>& sets, PublishBudget& /*budget*/) {
  for (const auto& set : sets) {
    logging::Logger.raw(emfDocument(namespace_, metricData(set, dimensions_, host_)));
  }
}

}  // namespace ovra::publisher
