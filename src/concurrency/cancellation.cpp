#include "concurrency/cancellation.hpp"

#include <thread>

namespace ovra {

struct CancellationToken::Registration::Callback {
  std::function<void()> fn;
  bool running = false;
};

struct CancellationToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancellable = true;
  bool cancelled = false;
  Clock::time_point cancelledAt{};
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  std::list<std::shared_ptr<Registration::Callback>> callbacks;
  std::thread::id runningOn;
  Registration parentRegistration;

  bool deadlinePassed(Clock::time_point now) const { return deadline && now >= *deadline; }
};

Error cancelledError() { return Error("context canceled", Errc::kCancelled); }
Error deadlineExceededError() {
  return Error("context deadline exceeded", Errc::kDeadlineExceeded);
}

namespace {

void cancelState(const std::shared_ptr<CancellationToken::State>& state,
                 std::optional<Error> cause) {
  std::list<std::shared_ptr<CancellationToken::Registration::Callback>> callbacks;
  {
    std::lock_guard lock(state->mu);
    if (!state->cancellable || state->cancelled) return;
    state->cancelled = true;
    state->cancelledAt = CancellationToken::Clock::now();
    state->cause = std::move(cause);
    callbacks.swap(state->callbacks);
    for (auto& cb : callbacks)
      cb->running = true;
    state->runningOn = std::this_thread::get_id();
  }
  state->cv.notify_all();
  for (auto& cb : callbacks) {
    cb->fn();
    std::lock_guard lock(state->mu);
    cb->running = false;
  }
  {
    std::lock_guard lock(state->mu);
    state->runningOn = {};
  }
  state->cv.notify_all();
}

std::shared_ptr<CancellationToken::State> backgroundState() {
  static const auto state = [] {
    auto s = std::make_shared<CancellationToken::State>();
    s->cancellable = false;
    return s;
  }();
  return state;
}

}  // namespace

CancellationToken CancellationToken::background() { return CancellationToken(backgroundState()); }

CancellationToken CancellationToken::create() {
  return CancellationToken(std::make_shared<State>());
}

CancellationToken CancellationToken::child() const {
  auto childState = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    childState->deadline = state_->deadline;
  }
  std::weak_ptr<State> weak = childState;
  childState->parentRegistration = onCancel([weak, parent = std::weak_ptr<State>(state_)] {
    auto c = weak.lock();
    if (!c) return;
    std::optional<Error> cause;
    if (auto p = parent.lock()) {
      std::lock_guard lock(p->mu);
      cause = p->cause;
    }
    cancelState(c, std::move(cause));
  });
  return CancellationToken(childState);
}

CancellationToken CancellationToken::childWithTimeout(std::chrono::nanoseconds timeout) const {
  // A timeout too long to add to the clock's reading is no deadline of this token's own.
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return child();
  return childWithDeadline(now + std::chrono::duration_cast<Clock::duration>(timeout));
}

CancellationToken CancellationToken::childWithDeadline(Clock::time_point deadline) const {
  auto c = child();
  std::lock_guard lock(c.state_->mu);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void CancellationToken::cancel(std::optional<Error> cause) const {
  cancelState(state_, std::move(cause));
}

void CancellationToken::release() const {
  state_->parentRegistration.reset();
  cancel();
}

bool CancellationToken::isDone() const { return error().has_value(); }

std::optional<Error> CancellationToken::error() const {
  std::lock_guard lock(state_->mu);
  const auto now = Clock::now();
  if (state_->deadlinePassed(now) &&
      (!state_->cancelled || state_->cancelledAt >= *state_->deadline)) {
    return deadlineExceededError();
  }
  if (state_->cancelled) return cancelledError();
  return std::nullopt;
}

std::optional<Error> CancellationToken::cause() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled && state_->cause) return state_->cause;
  }
  return error();
}

std::optional<CancellationToken::Clock::time_point> CancellationToken::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> fn) const {
  {
    std::unique_lock lock(state_->mu);
    if (!state_->cancellable) return Registration();
    if (!state_->cancelled) {
      auto cb = std::make_shared<Registration::Callback>();
      cb->fn = std::move(fn);
      state_->callbacks.push_back(cb);
      return Registration(state_, cb);
    }
  }
  fn();
  return Registration();
}

void CancellationToken::wait() const {
  std::unique_lock lock(state_->mu);
  while (!state_->cancelled) {
    if (state_->deadline) {
      if (state_->deadlinePassed(Clock::now())) return;
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), cb_(std::move(other.cb_)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    cb_ = std::move(other.cb_);
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  if (!state_ || !cb_) {
    state_.reset();
    cb_.reset();
    return;
  }
  {
    std::unique_lock lock(state_->mu);
    state_->callbacks.remove(cb_);
    // A callback that is running on another thread must finish before its owner goes away.
    if (state_->runningOn != std::this_thread::get_id()) {
      state_->cv.wait(lock, [&] { return !cb_->running; });
    }
  }
  state_.reset();
  cb_.reset();
}

}  // namespace ovra
