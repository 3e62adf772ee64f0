#include "base/task_thread.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/thread.hpp"

namespace zud {

// Shared with the thread, which may outlive its owner when a task dropped the owner.
struct TaskThread::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  // Keyed by due time, then by posting order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> tasks;
  std::uint64_t nextSeq = 0;
  std::thread::id id;
  bool stop = false;

  void serve() {
    std::unique_lock lock(mu);
    while (!stop) {
      if (tasks.empty()) {
        cv.wait(lock);
        continue;
      }
      const auto first = tasks.begin();
      // A copy: the wait reads the time again after waking, when Stop may have dropped the task.
      const Clock::time_point due = first->first.first;
      if (due != Clock::time_point::min() && Clock::now() < due) {
        cv.wait_until(lock, due);
        continue;
      }
      Task task = std::move(first->second);
      tasks.erase(first);
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks guard their own work; nothing may end the thread that serves all of them.
      }
      task = nullptr;  // what the task held (perhaps the owner itself) goes before the lock
      lock.lock();
    }
  }
};

TaskThread::TaskThread() : state_(std::make_shared<State>()) {}

TaskThread::~TaskThread() {
  Stop();
  Join();
}

void TaskThread::Join() {
  std::thread t;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->stop) return;
    t.swap(thread_);  // no thread is started once stopped
  }
  JoinUnlessSelf(t);
}

std::expected<void, int> TaskThread::Post(Task task) {
  return post(Clock::time_point::min(), std::move(task));
}

std::expected<void, int> TaskThread::PostAt(Clock::time_point at, Task task) {
  return post(std::max(at, Clock::time_point::min() + Clock::duration(1)), std::move(task));
}

std::expected<void, int> TaskThread::post(Clock::time_point at, Task task) {
  std::expected<void, int> started;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop) return {};
    state_->tasks.emplace(std::pair(at, state_->nextSeq++), std::move(task));
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([state = state_] { state->serve(); });
        state_->id = thread_.get_id();
      } catch (const std::system_error& e) {
        started = std::unexpected(e.code().value());
      }
    }
  }
  state_->cv.notify_one();
  return started;
}

std::size_t TaskThread::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

bool TaskThread::OnOwnThread() const {
  std::lock_guard lock(state_->mu);
  return state_->id == std::this_thread::get_id();
}

void TaskThread::Stop() {
  decltype(state_->tasks) dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    dropped.swap(state_->tasks);
  }
  state_->cv.notify_all();
}

}  // namespace zud
