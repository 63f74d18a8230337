#include "publisher/deferred_sink.hpp"

#include <random>
#include <utility>

#include "aws/retry.hpp"
#include "logging/logger.hpp"

namespace ovra::publisher {

namespace {

// How long finish waits for a cancelled request to give its sets back.
constexpr std::chrono::milliseconds kCancelGrace{200};

}  // namespace

DeferredSink::DeferredSink(std::shared_ptr<CloudWatchPutter> client,
                           FunctionLevelMetrics funcMetrics, NamespaceParts ns, Host host,
                           DeferredOptions options, CancellationToken parent)
    : client_(std::move(client)),
      dimensions_(metricDimensions(funcMetrics)),
      namespace_(ns.full()),
      host_(std::move(host)),
      options_(options),
      parent_(std::move(parent)),
      outbox_(options.MaxDatums) {
  sender_ = std::jthread([this](std::stop_token stop) { sendLoop(std::move(stop)); });
  watchdog_ = std::jthread([this](std::stop_token stop) { watchLoop(std::move(stop)); });
}

DeferredSink::~DeferredSink() {
  {
    std::lock_guard lock(mu_);
    if (inFlight_) inFlight_->cancel();
  }
  sender_.request_stop();
  watchdog_.request_stop();
  cv_.notify_all();
}

void DeferredSink::Accept(const std::vector<MetricSet>& sets, PublishBudget& /*budget*/) {
  // The datums are made now, when their set is finished: each keeps the time of its
  // invocation however long it waits.
  std::vector<OutboxEntry> entries;
  entries.reserve(sets.size());
  for (const auto& set : sets) {
    auto data = metricData(set, dimensions_, host_);
    const auto bytes = requestBytes(data, namespace_);
    entries.push_back({.Kind = set.Kind,
                       .RequestID = set.RequestID,
                       .Data = std::move(data),
                       .Bytes = bytes,
                       .Queued = Clock::now()});
  }
  Keep(std::move(entries), false);
}

void DeferredSink::Keep(std::vector<OutboxEntry> entries, bool failedNow) {
  Dropped dropped;
  {
    std::lock_guard lock(mu_);
    if (finishing_) return;
    // Sets that just failed elsewhere are not sent again in the same window, as a failed
    // request of this sink is not.
    if (failedNow) lastFailedWindow_ = window_;
    for (auto& entry : entries) {
      const auto more = outbox_.add(std::move(entry));
      dropped.Sets += more.Sets;
      dropped.Datums += more.Datums;
    }
    ++changes_;
  }
  cv_.notify_all();
  logDropped(dropped);
}

void DeferredSink::windowOpened() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
    ++window_;
    inFlightResumed_ = Clock::now();
    ++changes_;
  }
  cv_.notify_all();
}

void DeferredSink::windowClosed() {
  {
    std::lock_guard lock(mu_);
    if (open_ && inFlight_) inFlightSpent_ += Clock::now() - inFlightResumed_;
    open_ = false;
    ++changes_;
  }
  cv_.notify_all();
}

bool DeferredSink::dueLocked(Clock::time_point now) const {
  if (!open_ || finishing_ || inFlight_ || outbox_.empty()) return false;
  if (lastFailedWindow_ == window_) return false;
  return outbox_.holdsFullRequest() || outbox_.sets() >= options_.MaxWaitingSets ||
         now - outbox_.oldest() >= options_.FlushInterval;
}

std::chrono::nanoseconds DeferredSink::inFlightSpentLocked(Clock::time_point now) const {
  return inFlightSpent_ + (open_ ? now - inFlightResumed_ : Clock::duration::zero());
}

Result<PutMetricDataOutput> DeferredSink::put(const OutboxBatch& batch,
                                              const CancellationToken& token) {
  // One attempt per request: a request that fails gives its sets back for a later send (the
  // next window, or a short pause at shutdown), where the client's own back-off of up to
  // seconds would hold the request, and with it the shutdown, across freezes.
  static const std::vector<OptionFn> oneAttempt = {[](aws::ClientOptions& o) {
    auto retry = o.retryer ? o.retryer->options() : aws::RetryOptions{};
    retry.maxAttempts = 1;
    o.retryer = std::make_shared<aws::StandardRetryer>(retry);
  }};
  PutMetricDataInput input;
  input.Namespace = namespace_;
  input.MetricData = batch.metricData();
  return client_->PutMetricData(token, input, oneAttempt);
}

void DeferredSink::sendLoop(std::stop_token stop) {
  const auto& log = logging::Logger;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (!dueLocked(now)) {
      const auto seen = changes_;
      const auto changed = [&] { return changes_ != seen; };
      if (open_ && !finishing_ && !inFlight_ && !outbox_.empty() && lastFailedWindow_ != window_) {
        // Not due yet: wake when the oldest set is, or on any change.
        cv_.wait_until(lock, stop, outbox_.oldest() + options_.FlushInterval, changed);
      } else {
        cv_.wait(lock, stop, changed);
      }
      continue;
    }
    auto batch = outbox_.take();
    const auto token = parent_.child();
    inFlight_ = token;
    inFlightSpent_ = std::chrono::nanoseconds(0);
    inFlightResumed_ = now;
    ++requests_;
    ++changes_;
    cv_.notify_all();
    lock.unlock();

    auto sent = put(batch, token);
    token.release();
    const auto sets = batch.Entries.size();
    const auto datums = batch.datums();
    Dropped dropped;

    lock.lock();
    inFlight_.reset();
    if (!sent) {
      // Not sent again in this window: a throttled or failing CloudWatch is asked once a window.
      lastFailedWindow_ = window_;
      dropped = outbox_.putBack(std::move(batch));
    }
    ++changes_;
    cv_.notify_all();
    lock.unlock();
    if (sent) {
      log.infof("Successfully pushed %d metric sets (%d metrics) to CloudWatch", sets, datums);
    } else {
      log.errorf(
          "failed to put metric data: %v (%d metric sets, %d metrics kept for the next send)",
          sent.error(), sets, datums);
    }
    logDropped(dropped);
    lock.lock();
  }
}

void DeferredSink::watchLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  std::optional<CancellationToken> cut;  // the request this loop cancelled last
  while (!stop.stop_requested()) {
    const auto seen = changes_;
    const auto changed = [&] { return changes_ != seen; };
    if (inFlight_ && open_) {
      const auto now = Clock::now();
      const auto left = options_.RequestBudget - inFlightSpentLocked(now);
      if (left <= std::chrono::nanoseconds(0)) {
        if (!inFlight_->isDone()) inFlight_->cancel(deadlineExceededError());
        cv_.wait(lock, stop, changed);
        continue;
      }
      cv_.wait_until(lock, stop, now + left, changed);
      continue;
    }
    cv_.wait(lock, stop, changed);
  }
}

void DeferredSink::finish(PublishBudget& budget) {
  const auto& log = logging::Logger;
  budget.spend([&](const CancellationToken& token) {
    std::unique_lock lock(mu_);
    finishing_ = true;
    // From now on the environment is not frozen again: a request in flight counts its time.
    if (!open_) inFlightResumed_ = Clock::now();
    open_ = true;
    ++changes_;
    cv_.notify_all();
    while (inFlight_ && !token.isDone()) {
      auto until = Clock::now() + std::chrono::milliseconds(5);
      if (auto end = token.deadline(); end && *end < until) until = *end;
      cv_.wait_until(lock, until);
    }
    if (inFlight_) {
      inFlight_->cancel(deadlineExceededError());
      cv_.wait_for(lock, kCancelGrace, [&] { return !inFlight_.has_value(); });
    }
  });
  sender_.request_stop();
  watchdog_.request_stop();
  cv_.notify_all();
  if (sender_.joinable()) sender_.join();
  if (watchdog_.joinable()) watchdog_.join();

  // The sending task has ended: the outbox is this thread's alone. A request that fails in a
  // way a later attempt may cure is sent again after a short pause while time is left, the
  // pauses cut to what is left.
  // https://docs.aws.amazon.com/lambda/latest/dg/lambda-runtime-environment.html#runtimes-lifecycle-shutdown
  int failures = 0;
  while (!outbox_.empty()) {
    if (budget.left() <= std::chrono::nanoseconds(0)) break;
    auto batch = outbox_.take();
    std::optional<Result<PutMetricDataOutput>> sent;
    budget.spend([&](const CancellationToken& token) {
      ++requests_;
      sent = put(batch, token);
    });
    if (*sent) {
      log.infof("Successfully pushed %d metric sets (%d metrics) to CloudWatch",
                batch.Entries.size(), batch.datums());
      continue;
    }
    const Error& error = sent->error();
    if (!isTransient(error) || budget.left() <= std::chrono::nanoseconds(0)) {
      log.errorf("failed to put metric data: %v (%d metric sets, %d metrics not published)", error,
                 batch.Entries.size(), batch.datums());
      continue;
    }
    // One line for the first failure; the outcome of the attempts after it is the line of
    // their success, or the closing "not published" line.
    if (failures == 0) {
      log.errorf(
          "failed to put metric data: %v (%d metric sets, %d metrics: sending again before the "
          "deadline)",
          error, batch.Entries.size(), batch.datums());
    }
    logDropped(outbox_.putBack(std::move(batch)));
    // A random part of 50, 100, 200 ms ... (every copy of the function shuts down about when the
    // others do, and the account's quota is theirs together), at most a quarter of what is
    // left, so that the last attempt still has time for its answer.
    const auto window = std::min<std::chrono::nanoseconds>(
        std::chrono::milliseconds(50) * (1 << std::min(failures++, 4)), budget.left() / 4);
    std::random_device entropy;
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
        window * std::uniform_real_distribution<double>(0.25, 1.0)(entropy));
    budget.spend([&](const CancellationToken& token) { (void)aws::sleepFor(pause, token); });
  }
  if (!outbox_.empty()) {
    log.errorf("failed to put metric data: %v (%d metric sets, %d metrics not published)",
               deadlineExceededError(), outbox_.sets(), outbox_.datums());
  }
}

void DeferredSink::logDropped(const Dropped& dropped) const {
  if (dropped.Sets == 0) return;
  logging::Logger.warnf("publish outbox full: dropped the %d oldest metric sets (%d metrics)",
                        dropped.Sets, dropped.Datums);
}

std::size_t DeferredSink::pendingSets() const {
  std::lock_guard lock(mu_);
  return outbox_.sets();
}

std::uint64_t DeferredSink::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace ovra::publisher
