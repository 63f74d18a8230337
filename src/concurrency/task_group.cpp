#include "concurrency/task_group.hpp"

namespace ovra {

TaskGroup::TaskGroup(const CancellationToken& parent) : token_(parent.child()) {}

TaskGroup::~TaskGroup() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::spawn(std::function<Status(const CancellationToken&)> task) {
  threads_.emplace_back([this, task = std::move(task)] { run(task); });
}

void TaskGroup::run(const std::function<Status(const CancellationToken&)>& task) {
  Status result = task(token_);
  if (result) return;
  {
    std::lock_guard lock(mu_);
    if (firstError_) return;
    firstError_ = result.error();
  }
  token_.cancel(result.error());
}

Status TaskGroup::wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  token_.release();
  std::lock_guard lock(mu_);
  if (firstError_) return std::unexpected(*firstError_);
  return {};
}

}  // namespace ovra
