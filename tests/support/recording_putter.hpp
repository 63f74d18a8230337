#pragma once

// RecordingPutter: the CloudWatchPutter fake shared by every test that publishes. It records each
// request with the token it ran under and the number of per-call options, and answers from a
// script of failures, then with success.
//
//   auto putter = std::make_shared<ovra::test::RecordingPutter>();
//   putter->failNext(ovra::Error("api error Throttling: Rate exceeded"));   // one failure
//   putter->setOnPut([] { ... });                                           // runs first
//   ... publish through *putter ...
//   putter->calls()[0].input.MetricData[0].MetricName

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "publisher/putter.hpp"

namespace ovra::test {

class RecordingPutter : public publisher::CloudWatchPutter {
 public:
  struct Call {
    publisher::PutMetricDataInput input;
    CancellationToken token = CancellationToken::background();
    std::size_t options = 0;  // per-call option functions
  };

  Result<publisher::PutMetricDataOutput> PutMetricData(
      const CancellationToken& token, const publisher::PutMetricDataInput& input,
      const std::vector<publisher::OptionFn>& optFns) override {
    std::function<void()> onPut;
    {
      std::lock_guard lock(mu_);
      onPut = onPut_;
    }
    if (onPut) onPut();
    std::lock_guard lock(mu_);
    calls_.push_back({.input = input, .token = token, .options = optFns.size()});
    if (!failures_.empty()) {
      Error error = std::move(failures_.front());
      failures_.pop_front();
      return std::unexpected(std::move(error));
    }
    return publisher::PutMetricDataOutput{.RequestId = "req-" + std::to_string(calls_.size())};
  }

  // The next call fails with error (calls after the scripted failures succeed).
  void failNext(Error error) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(error));
  }

  // Runs at the start of every call, outside the lock (to hold a call back, say).
  void setOnPut(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onPut_ = std::move(fn);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The metric names of each request, in order.
  std::vector<std::vector<std::string>> names() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls()) {
      auto& names = out.emplace_back();
      for (const auto& datum : call.input.MetricData)
        names.push_back(datum.MetricName);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<Error> failures_;
  std::function<void()> onPut_;
};

}  // namespace ovra::test
