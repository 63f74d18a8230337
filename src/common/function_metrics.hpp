#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ovra {

// The function's metadata. The texts are the dimensions of every metric; the two numbers are
// metrics of their own, and each is empty while it is not known (still being looked up, or
// given up on), so that no set ever carries a value that was not looked up.
struct FunctionLevelMetrics {
  std::optional<std::int32_t> Memoryallocated{};  // configured memory, MB
  std::optional<std::int32_t> MaxConcurrencyLimit{};
  std::string Region;
  std::string FuncName;
  std::string AccountID;

  bool operator==(const FunctionLevelMetrics&) const = default;
};

// The metadata as it is known now, shared between the lookup that completes it in the
// background and the folds and publications that read it.
class FunctionMetadata {
 public:
  FunctionMetadata() = default;
  explicit FunctionMetadata(FunctionLevelMetrics initial) : metrics_(std::move(initial)) {}

  FunctionLevelMetrics current() const {
    std::lock_guard lock(mu_);
    return metrics_;
  }
  void update(const std::function<void(FunctionLevelMetrics&)>& change) {
    std::lock_guard lock(mu_);
    change(metrics_);
  }

 private:
  mutable std::mutex mu_;
  FunctionLevelMetrics metrics_;
};

}  // namespace ovra
