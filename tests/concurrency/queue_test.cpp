#include "concurrency/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace ovra {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, FifoWithinCapacity) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(q.post(i), PostResult::kPosted);
  EXPECT_EQ(q.size(), 3u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(q.tryTake(), i);
  EXPECT_EQ(q.tryTake(), std::nullopt);
}

TEST(BoundedQueueTest, FullQueueHoldsPostersUntilATakeMakesRoom) {
  BoundedQueue<int> q(1);
  ASSERT_EQ(q.post(1), PostResult::kPosted);
  auto second = std::async(std::launch::async, [&] { return q.post(2); });
  auto third = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);  // queue behind the second poster
    return q.post(3);
  });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.tryTake(), 1);
  EXPECT_EQ(second.get(), PostResult::kPosted);
  EXPECT_EQ(q.tryTake(), 2);
  EXPECT_EQ(third.get(), PostResult::kPosted);
  EXPECT_EQ(q.tryTake(), 3);
}

TEST(BoundedQueueTest, ZeroCapacityHandsOverOnlyToATaker) {
  BoundedQueue<int> q(0);
  EXPECT_EQ(q.tryTake(), std::nullopt);
  auto poster = std::async(std::launch::async, [&] { return q.post(7); });
  EXPECT_EQ(poster.wait_for(30ms), std::future_status::timeout);
  std::optional<int> got;
  for (int i = 0; i < 500 && !got; ++i) {
    got = q.tryTake();
    if (!got) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, 7);
  EXPECT_EQ(poster.get(), PostResult::kPosted);
}

TEST(BoundedQueueTest, TakeEndsOnValueCancelDeadlineOrClose) {
  BoundedQueue<bool> q(1);
  {
    auto token = CancellationToken::create();
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      token.cancel();
    });
    auto r = q.take(token);
    t.join();
    ASSERT_TRUE(std::holds_alternative<Error>(r));
    EXPECT_TRUE(std::get<Error>(r).is(Errc::kCancelled));
  }
  {
    auto r = q.take(CancellationToken::create().childWithTimeout(20ms));
    ASSERT_TRUE(std::holds_alternative<Error>(r));
    EXPECT_EQ(std::get<Error>(r).message(), "context deadline exceeded");
  }
  {
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      q.post(true);
    });
    auto r = q.take(CancellationToken::background());
    t.join();
    ASSERT_TRUE(std::holds_alternative<bool>(r));
  }
  {
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      q.close();
    });
    auto r = q.take(CancellationToken::background());
    t.join();
    EXPECT_TRUE(std::holds_alternative<BoundedQueue<bool>::Closed>(r));
  }
}

TEST(BoundedQueueTest, CloseReleasesWaitingPostersAndDropsLaterPosts) {
  BoundedQueue<int> q(1);
  ASSERT_EQ(q.post(1), PostResult::kPosted);
  auto blocked = std::async(std::launch::async, [&] { return q.post(2); });
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  q.close();
  EXPECT_EQ(blocked.get(), PostResult::kClosed);
  EXPECT_EQ(q.post(3), PostResult::kClosed);
  // What was buffered before the close is still there.
  EXPECT_EQ(q.tryTake(), 1);
  EXPECT_EQ(q.tryTake(), std::nullopt);
}

TEST(BoundedQueueTest, CancelledPosterWithdrawsItsValue) {
  BoundedQueue<int> q(1);
  ASSERT_EQ(q.post(1), PostResult::kPosted);
  auto token = CancellationToken::create();
  auto blocked = std::async(std::launch::async, [&] { return q.post(2, token); });
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  token.cancel();
  EXPECT_EQ(blocked.get(), PostResult::kCancelled);
  EXPECT_EQ(q.tryTake(), 1);
  EXPECT_EQ(q.tryTake(), std::nullopt);
}

TEST(BoundedQueueTest, ManyProducersOneConsumerLoseNothing) {
  BoundedQueue<int> q(4);
  constexpr int kPer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i)
        q.post(p * kPer + i);
    });
  }
  std::vector<int> seen(3 * kPer, 0);
  int got = 0;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (got < 3 * kPer && std::chrono::steady_clock::now() < limit) {
    auto r = q.take(CancellationToken::create().childWithTimeout(1s));
    if (auto* v = std::get_if<int>(&r)) {
      ++seen[*v];
      ++got;
    }
  }
  for (auto& t : producers)
    t.join();
  EXPECT_EQ(got, 3 * kPer);
  for (int n : seen)
    EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace ovra
