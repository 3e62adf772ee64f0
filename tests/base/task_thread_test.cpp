// The queue-plus-thread that serves the handler lane, the command worker and the timers.

#include "base/task_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace zud {
namespace {

using namespace std::chrono_literals;

// The thread sleeps until its earliest task is due; stopping it then drops that task while the
// thread still waits on the task's due time.
TEST(TaskThread, StoppingWhileTheThreadWaitsForALaterTaskDropsItSafely) {
  for (int round = 0; round < 20; ++round) {
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran = false;
    TaskThread thread;
    ASSERT_TRUE(thread.PostAt(TaskThread::Clock::now() + 1h, [held, &ran] { ran = true; }));
    std::this_thread::sleep_for(2ms);  // the thread is asleep until the task is due
    thread.Stop();
    EXPECT_EQ(held.use_count(), 1) << "round " << round;
    thread.Join();
    EXPECT_FALSE(ran) << "round " << round;
  }
}

TEST(TaskThread, TasksDueTogetherRunInTheOrderPosted) {
  TaskThread thread;
  const auto at = TaskThread::Clock::now() + 20ms;
  std::vector<int> order;
  std::atomic<int> done = 0;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(thread.PostAt(at, [&, i] { order.push_back(i), ++done; }));
  ASSERT_TRUE(thread.Post([&] { order.push_back(-1), ++done; }));
  for (int i = 0; i < 2000 && done < 6; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(done, 6);
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace zud
