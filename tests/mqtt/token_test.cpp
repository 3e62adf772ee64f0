#include "mqtt/token.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zud::mqtt {
namespace {

TEST(TokenTest, CallbackRunsOnceWithTheOutcomeWhetherRegisteredBeforeOrAfterCompletion) {
  Token token;
  int before = 0, after = 0;
  std::optional<Error> seenBefore, seenAfter;
  token.OnComplete([&](const std::optional<Error>& e) { ++before, seenBefore = e; });
  EXPECT_EQ(before, 0);
  token.Complete(Error("gone"));
  token.Complete();  // ignored: a token completes once
  token.OnComplete([&](const std::optional<Error>& e) { ++after, seenAfter = e; });
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  ASSERT_TRUE(seenBefore && seenAfter);
  EXPECT_EQ(seenBefore->text(), "gone");
  EXPECT_EQ(seenAfter->text(), "gone");
}

TEST(TokenTest, WaitersWakeAndCallbackRunsWhenCompletedOnAnotherThread) {
  Token token;
  bool called = false;
  token.OnComplete([&](const std::optional<Error>& e) { called = !e; });
  std::thread t([&] { token.Complete(); });
  token.Wait();
  t.join();
  EXPECT_TRUE(called);
  EXPECT_TRUE(token.WaitFor(std::chrono::hours(24 * 365 * 200)));
}

}  // namespace
}  // namespace zud::mqtt
