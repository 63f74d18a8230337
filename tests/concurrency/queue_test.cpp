#include "concurrency/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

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

// Records how parked posts ended, as an event loop would learn it.
struct Settlements {
  std::mutex mu;
  std::vector<std::pair<int, PostResult>> seen;
  BoundedQueue<int>::Settled tell(int id) {
    return [this, id](PostResult r) {
      std::lock_guard lock(mu);
      seen.emplace_back(id, r);
    };
  }
  std::vector<std::pair<int, PostResult>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

using Seen = std::vector<std::pair<int, PostResult>>;

TEST(BoundedQueueTest, ParkedPostWaitsInLineWithBlockingPosters) {
  Settlements s;
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.postOrPark(1, s.tell(1)), PostResult::kPosted);  // room: no callback
  EXPECT_EQ(q.postOrPark(2, s.tell(2)), std::nullopt);
  auto blocked = std::async(std::launch::async, [&] { return q.post(3); });
  for (int i = 0; i < 2500 && q.size() < 3; ++i)  // until the blocking poster waits
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q.postOrPark(4, s.tell(4)), std::nullopt);
  EXPECT_EQ(q.size(), 4u);
  EXPECT_TRUE(s.get().empty());

  EXPECT_EQ(q.tryTake(), 1);  // 2 moves into the room made
  EXPECT_EQ(s.get(), (Seen{{2, PostResult::kPosted}}));
  auto taken = q.take(CancellationToken::background());
  ASSERT_TRUE(std::holds_alternative<int>(taken));
  EXPECT_EQ(std::get<int>(taken), 2);
  EXPECT_EQ(blocked.get(), PostResult::kPosted);
  EXPECT_EQ(q.tryTake(), 3);
  EXPECT_EQ(s.get(), (Seen{{2, PostResult::kPosted}, {4, PostResult::kPosted}}));
  EXPECT_EQ(q.tryTake(), 4);
  EXPECT_EQ(q.tryTake(), std::nullopt);
}

TEST(BoundedQueueTest, ParkedPostOnZeroCapacityIsHandedToATaker) {
  Settlements s;
  BoundedQueue<int> q(0);
  EXPECT_EQ(q.postOrPark(7, s.tell(7)), std::nullopt);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.tryTake(), 7);
  EXPECT_EQ(s.get(), (Seen{{7, PostResult::kPosted}}));
  EXPECT_EQ(q.size(), 0u);

  // A taker that waits already gets the parked value too.
  auto taker = std::async(std::launch::async,
                          [&] { return q.take(CancellationToken::create().childWithTimeout(5s)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.postOrPark(8, s.tell(8)), std::nullopt);
  auto got = taker.get();
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 8);
  EXPECT_EQ(s.get().back(), (std::pair{8, PostResult::kPosted}));
}

TEST(BoundedQueueTest, CloseDropsParkedValues) {
  Settlements s;
  BoundedQueue<int> q(1);
  ASSERT_EQ(q.postOrPark(1, s.tell(1)), PostResult::kPosted);
  ASSERT_EQ(q.postOrPark(2, s.tell(2)), std::nullopt);
  q.close();
  EXPECT_EQ(s.get(), (Seen{{2, PostResult::kClosed}}));
  EXPECT_EQ(q.postOrPark(3, s.tell(3)), PostResult::kClosed);
  q.close();
  EXPECT_EQ(s.get().size(), 1u);
  EXPECT_EQ(q.tryTake(), 1);
  EXPECT_EQ(q.tryTake(), std::nullopt);
}

// Two posters that never block (each resumes only when told its parked value went in) and one
// that blocks, against a consumer that takes with and without waiting: nothing is lost or
// reordered within a poster, and no callback comes twice.
TEST(BoundedQueueTest, ParkedAndBlockingPostersAgainstOneConsumer) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{3}}) {
    BoundedQueue<int> q(capacity);
    constexpr int kPer = 400;
    auto parking = [&](int base) {
      for (int i = 0; i < kPer; ++i) {
        std::promise<PostResult> settled;
        auto result = q.postOrPark(base + i, [&settled](PostResult r) { settled.set_value(r); });
        if (!result) {
          auto f = settled.get_future();
          if (f.wait_for(10s) != std::future_status::ready) return;
          result = f.get();
        }
        if (*result != PostResult::kPosted) return;
      }
    };
    std::thread a(parking, 0);
    std::thread b(parking, kPer);
    std::thread c([&] {
      for (int i = 0; i < kPer; ++i)
        q.post(2 * kPer + i);
    });
    std::vector<int> last(3, -1);
    int got = 0;
    bool ordered = true;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (got < 3 * kPer && std::chrono::steady_clock::now() < limit) {
      std::optional<int> v;
      if (got % 2 == 0) {
        v = q.tryTake();
      } else if (auto r = q.take(CancellationToken::create().childWithTimeout(1s));
                 std::holds_alternative<int>(r)) {
        v = std::get<int>(r);
      }
      if (!v) continue;
      ordered = ordered && *v > last[*v / kPer];
      last[*v / kPer] = *v;
      ++got;
    }
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(got, 3 * kPer) << "capacity " << capacity;
    EXPECT_TRUE(ordered) << "capacity " << capacity;
    EXPECT_EQ(q.size(), 0u);
  }
}

}  // namespace
}  // namespace ovra
