#pragma once
// Tasks served one at a time by one thread of their own: in order of their due time and, for
// tasks due together, in the order they were posted. The one home of the queue-plus-thread
// pattern: the session's handler lane, the command worker and the delivery timers use it.
//
// The thread is started with the first task and kept, so later tasks never need a new one; when
// it cannot be started, the task stays queued (it runs once a later post brings the thread) and
// the errno of the failed start comes back. Safe to destroy from any thread, one of its own
// tasks included (that thread then ends on its own once the task returns).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <thread>

namespace zud {

class TaskThread {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  TaskThread();
  // Stop, then join (unless called on the thread itself).
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Runs `task` as soon as the tasks before it have run.
  std::expected<void, int> Post(Task task);
  // Runs `task` once `at` has come.
  std::expected<void, int> PostAt(Clock::time_point at, Task task);
  // Tasks waiting (due or not), the running one not counted.
  std::size_t Waiting() const;
  bool OnOwnThread() const;
  // Drops the waiting tasks (outside the lock: a task may hold the last reference to its
  // owner); the running one finishes; later posts are dropped.
  void Stop();
  // After Stop: waits for the thread to end, unless called on the thread itself.
  void Join();

 private:
  struct State;
  std::expected<void, int> post(Clock::time_point at, Task task);

  const std::shared_ptr<State> state_;
  std::thread thread_;  // guarded by the state's lock
};

}  // namespace zud
