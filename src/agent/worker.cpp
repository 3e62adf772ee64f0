#include "agent/worker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/thread.hpp"
namespace zud::agent {

// Shared with the thread, which may outlive the worker when the worker is dropped by a job.
struct WorkerState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
};

namespace {

void serve(const std::shared_ptr<WorkerState>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
    if (state->stop) return;
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs guard their own work; nothing may end the thread that serves all of them.
    }
    job = nullptr;  // what the job held (perhaps the worker itself) goes before the lock
    lock.lock();
  }
}

}  // namespace

SerialWorker::SerialWorker() : state_(std::make_shared<WorkerState>()) {}

SerialWorker::~SerialWorker() {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
  JoinUnlessSelf(thread_);
}

std::expected<void, int> SerialWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([state = state_] { serve(state); });
      } catch (const std::system_error& e) {
        return std::unexpected(e.code().value());
      }
    }
    state_->jobs.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return {};
}

}  // namespace zud::agent
