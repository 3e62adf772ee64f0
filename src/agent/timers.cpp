#include "agent/timers.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread.hpp"
namespace zud::agent {

namespace {

// What the thread works on; shared with it, so that a thread that could not be joined (the
// timers were dropped by one of their own calls) still finds it.
struct TimerState {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Timers::Clock::time_point, std::function<void()>> due;  // equal keys in order
  bool stop = false;
};

void serve(const std::shared_ptr<TimerState>& state) {
  std::unique_lock lock(state->mu);
  while (!state->stop) {
    if (state->due.empty()) {
      state->cv.wait(lock);
      continue;
    }
    const auto first = state->due.begin();
    if (Timers::Clock::now() < first->first) {
      state->cv.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    state->due.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // The callers guard their own work; nothing may end the thread that every result needs.
    }
    fn = nullptr;  // what the call held goes before the lock is taken again
    lock.lock();
  }
}

class TimerThread final : public Timers {
 public:
  ~TimerThread() override {
    decltype(state_->due) dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mu);
      state_->stop = true;
      dropped.swap(state_->due);
    }
    state_->cv.notify_all();
    JoinUnlessSelf(thread_);
  }

  Clock::time_point Now() const override { return Clock::now(); }

  void At(Clock::time_point at, std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      state_->due.emplace(at, std::move(fn));
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([state = state_] { serve(state); });
        } catch (const std::system_error&) {
          // No thread to be had now: the call waits for the next one that brings a thread.
        }
      }
    }
    state_->cv.notify_one();
  }

 private:
  const std::shared_ptr<TimerState> state_ = std::make_shared<TimerState>();
  std::thread thread_;  // guarded by state_->mu
};

}  // namespace

std::shared_ptr<Timers> NewTimerThread() { return std::make_shared<TimerThread>(); }

}  // namespace zud::agent
