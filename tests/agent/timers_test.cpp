// The timer thread behind result delivery, and what waiting results cost.

#include "agent/timers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/client.hpp"
#include "agent/fakes.hpp"

namespace zud::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::LogCapture;

// Names of the calls made, in order.
class CallLog {
 public:
  std::function<void()> Call(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      names_.push_back(name);
      cv_.notify_all();
    };
  }
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return names_.size() >= n; });
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

TEST(TimerThread, CallsRunInTimeOrderAndInOrderOfSchedulingAtEqualTimes) {
  auto timers = NewTimerThread();
  CallLog log;
  const auto start = timers->Now();
  timers->At(start + 40ms, log.Call("late-1"));
  timers->At(start + 10ms, [&, first = log.Call("early")] {
    first();
    // A call may schedule the next one, also one that is already due.
    timers->At(timers->Now() - 1s, log.Call("from-early"));
  });
  timers->At(start + 40ms, log.Call("late-2"));
  EXPECT_EQ(log.WaitFor(4), (std::vector<std::string>{"early", "from-early", "late-1", "late-2"}));
  EXPECT_GE(timers->Now() - start, 40ms);
}

TEST(TimerThread, DroppedTimersDropTheirPendingCalls) {
  auto held = std::make_shared<int>(0);
  auto timers = NewTimerThread();
  timers->At(timers->Now() + 1h, [held] {});
  ASSERT_EQ(held.use_count(), 2);
  timers.reset();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(TimerThread, ACallMayDropTheLastReferenceToItsTimers) {
  auto timers = NewTimerThread();
  CallLog log;
  std::weak_ptr<Timers> weak = timers;
  timers->At(timers->Now(), [&log, keep = timers, done = log.Call("done")]() mutable {
    keep.reset();
    done();
  });
  timers.reset();
  EXPECT_EQ(log.WaitFor(1), std::vector<std::string>{"done"});
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
}

// Through an outage, results wait for their acknowledgement on the one timer thread, not on a
// thread each.
TEST(TimerThread, HundredsOfWaitingResultsShareOneThread) {
  LogCapture logs;
  auto session = std::make_shared<FakeSession>();
  session->SetPublishScript([](const FakeSession::Call&) {});  // never acknowledged
  auto client =
      NewClient(config::Config{.URL = "http://127.0.0.1:1883", .AgentID = "agent-1", .Secret = "s"},
                logs.logger(), "1.0");
  ClientTestPeer::setSession(*client, session);
  const long before = testing::ThreadCount();
  constexpr int kResults = 300;
  for (int i = 0; i < kResults; ++i) {
    ClientTestPeer::publishResult(*client, wire::Result{.ID = "r" + std::to_string(i)});
  }
  EXPECT_LE(testing::ThreadCount() - before, 1);
  EXPECT_EQ(session->Publications("zud/a/agent-1/res").size(), std::size_t{kResults});
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace zud::agent
