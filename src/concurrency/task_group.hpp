#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "concurrency/cancellation.hpp"

namespace ovra {

// Runs tasks side by side on their own threads under a shared token derived from a parent.
// The first task to fail records its error and cancels the shared token with that error as the
// cause; later failures are ignored. wait() joins every task, releases the shared token and
// returns the first error, unchanged.
class TaskGroup {
 public:
  explicit TaskGroup(const CancellationToken& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // waits for the tasks that are still running

  const CancellationToken& token() const { return token_; }

  void spawn(std::function<Status(const CancellationToken&)> task);

  // Runs a task on the calling thread, side by side with those spawned before it, as a member
  // of the group like them: a thread fewer to start when the caller would only wait anyway.
  void run(const std::function<Status(const CancellationToken&)>& task);

  Status wait();

 private:
  CancellationToken token_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::optional<Error> firstError_;
};

}  // namespace ovra
