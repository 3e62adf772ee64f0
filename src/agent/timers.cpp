#include "agent/timers.hpp"

#include <utility>

#include "base/task_thread.hpp"

namespace zud::agent {

namespace {

class TimerThread final : public Timers {
 public:
  Clock::time_point Now() const override { return Clock::now(); }

  void At(Clock::time_point at, std::function<void()> fn) override {
    // Without a thread now, the call waits for the next one that brings a thread.
    (void)thread_.PostAt(at, std::move(fn));
  }

 private:
  TaskThread thread_;
};

}  // namespace

std::shared_ptr<Timers> NewTimerThread() { return std::make_shared<TimerThread>(); }

}  // namespace zud::agent
