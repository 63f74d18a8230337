/*
 * Tests CancellationToken: cancellation and deadlines spreading from a parent to its children,
 * callbacks registered with onCancel, the cause kept apart from the error, the background token
 * that is never done, release and ScopedToken ending a child's scope, and wait() waking across
 * threads. Each test makes its own root with create(), so no token state is shared between tests.
 */
#include "concurrency/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace ovra {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTest, CancelReachesChildrenAndCallbacksOnce) {
  auto root = CancellationToken::create();
  auto child = root.child();
  auto grandchild = child.childWithTimeout(1h);
  std::atomic<int> calls{0};
  auto reg = grandchild.onCancel([&] { ++calls; });
  EXPECT_FALSE(grandchild.isDone());
  EXPECT_FALSE(grandchild.error().has_value());

  root.cancel();
  // The second cancel changes nothing: the callback count stays at 1.
  root.cancel();
  EXPECT_EQ(calls.load(), 1);
  for (const auto* t : {&root, &child, &grandchild}) {
    ASSERT_TRUE(t->isDone());
    EXPECT_EQ(t->error()->message(), "context canceled");
    EXPECT_TRUE(t->error()->is(Errc::kCancelled));
  }
  // Registering on a done token runs the callback at once.
  auto late = grandchild.onCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(CancellationTest, DeadlineIsToldApartFromCancellation) {
  auto root = CancellationToken::create();
  // A zero timeout is done at creation, with no waiting.
  auto expired = root.childWithTimeout(0ns);
  EXPECT_TRUE(expired.isDone());
  EXPECT_EQ(expired.error()->message(), "context deadline exceeded");
  EXPECT_TRUE(expired.error()->is(Errc::kDeadlineExceeded));

  auto shortLived = root.childWithTimeout(20ms);
  EXPECT_FALSE(shortLived.isDone());
  shortLived.wait();  // returns at the deadline
  EXPECT_TRUE(shortLived.error()->is(Errc::kDeadlineExceeded));
  EXPECT_FALSE(root.isDone());

  // A child never outlives its parent's deadline.
  auto bounded = root.childWithTimeout(10ms).childWithTimeout(1h);
  ASSERT_TRUE(bounded.deadline().has_value());
  EXPECT_LT(*bounded.deadline(), CancellationToken::Clock::now() + 1s);

  // An instant as the deadline; again the parent's wins when it is earlier.
  const auto at = CancellationToken::Clock::now() + 1h;
  EXPECT_EQ(root.childWithDeadline(at).deadline(), at);
  const auto parent = root.childWithDeadline(at);
  EXPECT_EQ(parent.childWithDeadline(at + 1h).deadline(), at);
  // A deadline already in the past gives a token that is done at once.
  EXPECT_TRUE(root.childWithDeadline(CancellationToken::Clock::now() - 1ms).isDone());

  // A timeout beyond what the clock can count sets no deadline, rather than one in the past.
  const auto unbounded = root.childWithTimeout(std::chrono::nanoseconds::max());
  EXPECT_FALSE(unbounded.deadline().has_value());
  EXPECT_FALSE(unbounded.isDone());
}

TEST(CancellationTest, CauseIsKeptAndChildrenInheritIt) {
  auto root = CancellationToken::create();
  auto child = root.child();
  root.cancel(Error("first failure"));
  EXPECT_EQ(root.cause()->message(), "first failure");
  EXPECT_EQ(child.cause()->message(), "first failure");
  // The cause holds the given Error, while error() stays the generic cancellation.
  EXPECT_EQ(child.error()->message(), "context canceled");
}

TEST(CancellationTest, BackgroundIsNeverDone) {
  auto bg = CancellationToken::background();
  // Cancelling the background token is a no-op.
  bg.cancel();
  EXPECT_FALSE(bg.isDone());
  EXPECT_FALSE(bg.deadline().has_value());
}

TEST(CancellationTest, ReleasedChildNoLongerFollowsItsParent) {
  auto root = CancellationToken::create();
  std::atomic<int> calls{0};
  auto child = root.child();
  auto reg = child.onCancel([&] { ++calls; });
  child.release();  // ends the child's scope: it is done, its callbacks ran
  EXPECT_TRUE(child.isDone());
  EXPECT_EQ(calls.load(), 1);
  // The released child is no longer linked, so the root's cancel does not run its callback again.
  root.cancel();
  EXPECT_EQ(calls.load(), 1);
}

TEST(CancellationTest, ScopedTokenReleasesItsChildWhenTheScopeEnds) {
  auto root = CancellationToken::create();
  std::atomic<int> calls{0};
  std::optional<CancellationToken> kept;
  std::optional<CancellationToken::Registration> reg;
  // Both the early return and the normal end must release the child through ScopedToken's
  // destructor.
  const auto scope = [&](bool leaveEarly) {
    const ScopedToken window(root.childWithTimeout(std::chrono::hours(1)));
    kept = window.get();
    reg.emplace(window.get().onCancel([&] { ++calls; }));
    if (leaveEarly) return;
    EXPECT_FALSE(window.get().isDone());
  };
  for (bool early : {true, false}) {
    calls = 0;
    scope(early);
    EXPECT_TRUE(kept->isDone());
    EXPECT_EQ(calls.load(), 1);
    // Drops the registration before the next round registers anew.
    reg.reset();
  }
  EXPECT_FALSE(root.isDone());
}

TEST(CancellationTest, UnregisteringWaitsForARunningCallback) {
  auto token = CancellationToken::create();
  std::atomic<bool> entered{false}, finished{false};
  auto reg = token.onCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  // Spins until the callback is running on the canceller thread.
  while (!entered)
    std::this_thread::yield();
  // Must block until the running callback returns, which finished being true proves.
  reg.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(CancellationTest, WaitWakesOnCancelFromAnotherThread) {
  auto token = CancellationToken::create();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const auto start = CancellationToken::Clock::now();
  token.wait();
  EXPECT_LT(CancellationToken::Clock::now() - start, 5s);
  t.join();
}

}  // namespace
}  // namespace ovra
