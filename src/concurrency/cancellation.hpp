#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.hpp"

namespace ovra {

// A cancellation token in the manner of a Go context: a handle on shared state that can be
// cancelled (with an optional cause), may carry a deadline, and may have children that are
// cancelled with it. Copies share the state. A token made by background() is never cancelled.
//
// Deadlines are observed, not timed: isDone()/error() compare against the steady clock, and
// waiters (queues, HTTP requests) wait until deadline() themselves. Callbacks registered with
// onCancel() run on explicit cancellation only (of the token or of an ancestor), on the
// cancelling thread, outside the token's lock.
class CancellationToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A token that is never cancelled and has no deadline.
  static CancellationToken background();
  // A root token that can be cancelled and has no deadline.
  static CancellationToken create();

  // A child that is cancelled when this token is, and can be cancelled on its own.
  CancellationToken child() const;
  // A child whose deadline is now + timeout (or the parent's, when earlier). A timeout of 0
  // or less gives a token that is done at once.
  CancellationToken childWithTimeout(std::chrono::nanoseconds timeout) const;
  // A child whose deadline is the given instant (or the parent's, when earlier).
  CancellationToken childWithDeadline(Clock::time_point deadline) const;

  // Cancels this token and its children. The first call wins; later calls do nothing.
  // The cause, when given, is what cause() reports (Go's WithCancelCause).
  void cancel(std::optional<Error> cause = std::nullopt) const;

  // Detaches a child from its parent (no more callbacks from the parent). Cancels the token
  // so that anything still waiting on it ends. Called by the owner when a child's scope ends.
  void release() const;

  // True once cancelled or past the deadline.
  bool isDone() const;
  // Empty while not done; else the error "context canceled" (Errc::kCancelled) or
  // "context deadline exceeded" (Errc::kDeadlineExceeded).
  std::optional<Error> error() const;
  // The cause given to cancel(), else error().
  std::optional<Error> cause() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<Clock::time_point> deadline() const;

  class Registration;
  // Runs fn once when the token is explicitly cancelled (at once, on this thread, if it
  // already is). The returned registration unregisters on destruction; after the destructor
  // returns fn is not running and will not run.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  // Blocks until the token is done (cancelled or deadline). For tests and simple waits.
  void wait() const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancellationToken::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void reset();

  struct Callback;

 private:
  friend class CancellationToken;
  Registration(std::shared_ptr<State> state, std::shared_ptr<Callback> cb)
      : state_(std::move(state)), cb_(std::move(cb)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<Callback> cb_;
};

// Owns a child token for one scope and releases it when the scope ends, however it ends: the
// token is done afterwards and its parent no longer holds on to it.
class ScopedToken {
 public:
  explicit ScopedToken(CancellationToken token) : token_(std::move(token)) {}
  ScopedToken(const ScopedToken&) = delete;
  ScopedToken& operator=(const ScopedToken&) = delete;
  ~ScopedToken() { token_.release(); }

  const CancellationToken& get() const { return token_; }

 private:
  CancellationToken token_;
};

// The error texts of a done token, shared with anything that reports a cancellation.
Error cancelledError();
Error deadlineExceededError();

}  // namespace ovra
