#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "concurrency/cancellation.hpp"

namespace ovra {

enum class PostResult { kPosted, kClosed, kCancelled };

// A bounded FIFO between tasks, with the semantics of a Go channel: post blocks while the
// queue is full; a capacity of 0 makes every post wait until a taker has its value; take can
// block (bounded by a cancellation token) or not wait at all; close wakes everyone.
//
// Posters that wait for room keep their value in a FIFO of waiters, so a non-blocking take on
// a full (or zero-capacity) queue hands over the oldest waiting value, as a Go receive does.
// A poster that cannot block (an event loop) parks its value in the same FIFO with
// postOrPark() and is told later how the post ended.
template <class T>
class BoundedQueue {
 public:
  // How a parked post ended: kPosted (the value is in the queue or with a taker) or kClosed
  // (the value was dropped).
  using Settled = std::function<void(PostResult)>;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Posts value, waiting while the queue is full. Returns kClosed (value dropped) when the
  // queue is closed before or while waiting, kCancelled when the token is done first.
  PostResult post(T value, const CancellationToken& token = CancellationToken::background()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return PostResult::kClosed;
      if (firstPendingWaiter() == waiters_.end() && buffer_.size() < capacity_) {
        buffer_.push_back(std::move(value));
        takers_.notify_one();
        return PostResult::kPosted;
      }
    }
    // Slow path: wait for room. The registration is made outside the lock (its callback may
    // run at once) and outlives the lock (its destructor may wait for a running callback).
    auto reg = token.onCancel([this] { wakeAll(); });
    auto deadline = token.deadline();
    std::unique_lock lock(mu_);
    if (closed_) return PostResult::kClosed;
    if (firstPendingWaiter() == waiters_.end() && buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      takers_.notify_one();
      return PostResult::kPosted;
    }
    auto it = waiters_.insert(waiters_.end(), Waiter{std::move(value), false, nullptr});
    takers_.notify_one();
    while (!it->handedOver && !closed_ && !token.isDone()) {
      if (deadline) {
        posters_.wait_until(lock, *deadline);
      } else {
        posters_.wait(lock);
      }
    }
    const bool handedOver = it->handedOver;
    waiters_.erase(it);
    if (handedOver) return PostResult::kPosted;
    return closed_ ? PostResult::kClosed : PostResult::kCancelled;
  }

  // Posts value without waiting: kPosted when there is room now, kClosed (value dropped) when
  // the queue is closed. Otherwise the value is parked behind the posters already waiting and
  // the result is empty; settled (not empty) is then called exactly once, on the thread that
  // takes the value or makes room for it (kPosted) or that closes the queue (kClosed), after
  // the queue's lock is released. It must be quick and must not throw: hand the news on to
  // the poster's own thread.
  std::optional<PostResult> postOrPark(T value, Settled settled) {
    std::lock_guard lock(mu_);
    if (closed_) return PostResult::kClosed;
    if (firstPendingWaiter() == waiters_.end() && buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      takers_.notify_one();
      return PostResult::kPosted;
    }
    waiters_.push_back(Waiter{std::move(value), false, std::move(settled)});
    takers_.notify_one();
    return std::nullopt;
  }

  // Takes the oldest value without waiting; empty when none is there (or closed and empty).
  std::optional<T> tryTake() {
    Settled settle;
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      value = takeLocked(settle);
    }
    if (settle) settle(PostResult::kPosted);
    return value;
  }

  struct Closed {};
  // Takes the oldest value, waiting for one. Ends with Closed when the queue is closed and
  // empty, or with the token's error when the token is done first. When a value and the
  // token's end are both ready, either may be returned.
  std::variant<T, Closed, Error> take(const CancellationToken& token) {
    auto reg = token.onCancel([this] { wakeAll(); });
    auto deadline = token.deadline();
    std::unique_lock lock(mu_);
    for (;;) {
      Settled settle;
      if (auto v = takeLocked(settle)) {
        lock.unlock();
        if (settle) settle(PostResult::kPosted);
        return std::move(*v);
      }
      if (closed_) return Closed{};
      if (auto err = token.error()) return std::move(*err);
      if (deadline) {
        takers_.wait_until(lock, *deadline);
      } else {
        takers_.wait(lock);
      }
    }
  }

  // Closes the queue: later posts are dropped, waiting and parked posters give up their
  // value, takers receive what is buffered and then Closed. Idempotent.
  void close() {
    std::vector<Settled> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->settled && !it->handedOver) {
          dropped.push_back(std::move(it->settled));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
      posters_.notify_all();
      takers_.notify_all();
    }
    for (auto& settle : dropped)
      settle(PostResult::kClosed);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Buffered values plus values of posters waiting for room.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buffer_.size() + pendingWaiters();
  }

 private:
  struct Waiter {
    T value;
    bool handedOver;
    Settled settled;  // empty for a poster that blocks in post()
  };

  std::size_t pendingWaiters() const {
    std::size_t n = 0;
    for (const auto& w : waiters_)
      n += w.handedOver ? 0 : 1;
    return n;
  }

  typename std::list<Waiter>::iterator firstPendingWaiter() {
    auto it = waiters_.begin();
    while (it != waiters_.end() && it->handedOver)
      ++it;
    return it;
  }

  // Takes the oldest value. When that hands over a parked poster's value, settle receives the
  // poster's callback, for the caller to run once the lock is released.
  std::optional<T> takeLocked(Settled& settle) {
    auto w = firstPendingWaiter();
    std::optional<T> v;
    if (!buffer_.empty()) {
      v.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      if (w == waiters_.end()) return v;
      // Room was made: the oldest waiting poster's value moves into the buffer.
      buffer_.push_back(std::move(w->value));
    } else if (w != waiters_.end()) {
      v.emplace(std::move(w->value));
    } else {
      return v;
    }
    if (w->settled) {
      settle = std::move(w->settled);  // nobody waits on a parked poster's entry
      waiters_.erase(w);
    } else {
      w->handedOver = true;
      posters_.notify_all();
    }
    return v;
  }

  void wakeAll() {
    std::lock_guard lock(mu_);
    posters_.notify_all();
    takers_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable posters_;
  std::condition_variable takers_;
  std::deque<T> buffer_;
  std::list<Waiter> waiters_;
  bool closed_ = false;
};

}  // namespace ovra
