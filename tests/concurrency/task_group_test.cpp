#include "concurrency/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ovra {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, AllSucceed) {
  std::atomic<int> ran{0};
  TaskGroup g(CancellationToken::background());
  for (int i = 0; i < 3; ++i) {
    g.spawn([&](const CancellationToken&) -> Status {
      ++ran;
      return {};
    });
  }
  EXPECT_TRUE(g.wait().has_value());
  EXPECT_EQ(ran.load(), 3);
}

TEST(TaskGroupTest, FirstErrorCancelsTheOthersAndIsReturnedUnchanged) {
  auto parent = CancellationToken::create();
  TaskGroup g(parent);
  std::atomic<bool> sawCancel{false};
  g.spawn([&](const CancellationToken& t) -> Status {
    t.wait();  // stands for a request in flight
    sawCancel = true;
    return std::unexpected(*t.error());  // its own failure is not reported
  });
  g.spawn([](const CancellationToken&) -> Status {
    std::this_thread::sleep_for(10ms);
    return fail(Error::wrap("unable to get function configuration", Error("boom")));
  });
  auto result = g.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "unable to get function configuration: boom");
  EXPECT_TRUE(sawCancel.load());
  EXPECT_TRUE(g.token().isDone());
  EXPECT_EQ(g.token().cause()->message(), "unable to get function configuration: boom");
  EXPECT_FALSE(parent.isDone());
}

TEST(TaskGroupTest, TaskRunOnTheCallingThreadIsAMemberLikeTheSpawnedOnes) {
  TaskGroup g(CancellationToken::background());
  std::atomic<bool> sawCancel{false};
  g.spawn([&](const CancellationToken& t) -> Status {
    t.wait();  // ended only by the failure of the task below
    sawCancel = true;
    return {};
  });
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  g.run([&](const CancellationToken&) -> Status {
    ranOn = std::this_thread::get_id();
    return fail("failed to get concurrency: boom");
  });
  EXPECT_EQ(ranOn, caller);
  auto result = g.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed to get concurrency: boom");
  EXPECT_TRUE(sawCancel.load());
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  auto parent = CancellationToken::create();
  TaskGroup g(parent);
  g.spawn([](const CancellationToken& t) -> Status {
    t.wait();
    return std::unexpected(*t.error());
  });
  std::this_thread::sleep_for(10ms);
  parent.cancel();
  auto result = g.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(Errc::kCancelled));
}

}  // namespace
}  // namespace ovra
