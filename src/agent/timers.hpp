#pragma once
// Deferred calls on one shared thread: the timing of result delivery (attempt limits, pauses)
// without a thread per waiting result. Tests put a clock of their own in its place.

#include <chrono>
#include <functional>
#include <memory>

namespace zud::agent {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Timers() = default;
  // The monotonic time the calls are scheduled by.
  virtual Clock::time_point Now() const = 0;
  // Calls fn once `at` has come (calls due at the same time in the order they were made). fn
  // runs on the timers' thread and must return quickly; it may schedule further calls.
  virtual void At(Clock::time_point at, std::function<void()> fn) = 0;
};

// Timers on the steady clock, served by one thread, which is started with the first call
// scheduled (and again with a later one if it could not be started then). Calls still pending
// when the object goes are dropped.
std::shared_ptr<Timers> NewTimerThread();

}  // namespace zud::agent
