#include "lifecycle/managed.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "dispatcher/dispatcher.hpp"
#include "lifecycle/test_duration.hpp"
#include "logging/logger.hpp"
#include "proc/cpustats.hpp"

namespace ovra::lifecycle {

namespace {

using Clock = CancellationToken::Clock;

void publish(processor::Processor& p, const std::vector<MetricSet>& sets) {
  if (!p.Sink || sets.empty()) return;
  publisher::PublishBudget budget(p.PublishBudget, p.Stop->publications());
  p.Sink->Accept(sets, budget);
}

std::optional<EnvironmentCPUData> sampleEnvironment(const Host& host) {
  auto sample = proc::GetEnvironmentCPUStats(host);
  if (sample) return std::move(*sample);
  logging::Logger.errorf("unable to get cpu info, %v", sample.error());
  return std::nullopt;
}

}  // namespace

std::chrono::nanoseconds environmentCpuPeriod(const std::optional<std::string>& testValue) {
  return shortenedForTests(testValue, kEnvironmentCpuPeriod);
}

void ManagedInstancesWorker::start(const CancellationToken& token) {
  token_ = token.child();
  thread_ = std::thread([this, t = *token_] { serve(t); });
}

void ManagedInstancesWorker::stop() {
  if (token_) token_->cancel();
  if (thread_.joinable()) thread_.join();
  if (token_) {
    token_->release();
    token_.reset();
  }
}

void ManagedInstancesWorker::serve(const CancellationToken& token) {
  auto& queue = *p_.TelemetryListener->LogEvents();
  // The environment is never frozen and has no invocation windows: the sink may send whenever
  // its sets are due, for the life of the environment.
  if (p_.Sink) p_.Sink->windowOpened();
  auto baseline = sampleEnvironment(p_.host);
  auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(cpuPeriod_);
  while (!token.isDone()) {
    auto outcome = [&] {
      const ScopedToken wait(token.childWithDeadline(next));
      return queue.take(wait.get());
    }();
    if (auto* taken = std::get_if<TelemetryEvent>(&outcome)) {
      // What came with it is folded in the same go: one publication per burst, not per event.
      std::vector<TelemetryEvent> events;
      events.push_back(std::move(*taken));
      publish(p_, dispatcher::FoldEvents(p_.Fold, dispatcher::takeQueued(queue, std::move(events)),
                                         p_.Metadata->current()));
      continue;
    }
    if (token.isDone() || Clock::now() < next) continue;
    next += std::chrono::duration_cast<Clock::duration>(cpuPeriod_);
    if (next <= Clock::now())
      next = Clock::now() + std::chrono::duration_cast<Clock::duration>(cpuPeriod_);
    auto sample = sampleEnvironment(p_.host);
    if (baseline && sample) {
      std::vector<MetricSet> sets;
      sets.push_back(
          {.Kind = SetKind::kEnvironmentCpu,
           .RequestID = {},
           .Metrics = {.CpuMetrics = dispatcher::EnvironmentCpuFigures(*baseline, *sample)}});
      publish(p_, sets);
    }
    baseline = std::move(sample);
  }
}

}  // namespace ovra::lifecycle
