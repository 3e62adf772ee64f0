#include "mqtt/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "base/thread.hpp"
namespace zud::mqtt {

namespace {
constexpr std::size_t kLifecycle = 0;
constexpr std::size_t kMessages = 1;
}  // namespace

struct Dispatcher::State {
  struct Lane {
    std::condition_variable cv;
    std::deque<Task> tasks;
    std::size_t threads = 0;
  };
  std::mutex mu;
  std::array<Lane, 2> lanes;
  std::size_t maxQueued = 0;
  bool stopped = false;

  void run(std::size_t lane) {
    Lane& l = lanes[lane];
    std::unique_lock lock(mu);
    for (;;) {
      l.cv.wait(lock, [&] { return stopped || !l.tasks.empty(); });
      if (stopped) return;
      Task task = std::move(l.tasks.front());
      l.tasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A handler's exception must not end the process; the handler owns its error handling.
      }
      // The task (and what it holds) goes before the lock is taken again: its destructor may
      // destroy the session, and with it this dispatcher.
      task = nullptr;
      lock.lock();
    }
  }
};

Dispatcher::Dispatcher(std::size_t messageThreads, std::size_t maxQueued)
    : state_(std::make_shared<State>()) {
  state_->maxQueued = maxQueued;
  startThread(kLifecycle);
  for (std::size_t i = 0; i < std::max<std::size_t>(messageThreads, 1); ++i) {
    startThread(kMessages);
  }
}

Dispatcher::~Dispatcher() {
  Stop();
  Join();
}

void Dispatcher::startThread(std::size_t lane) {
  try {
    threads_.emplace_back([state = state_, lane] { state->run(lane); });
  } catch (const std::system_error&) {
    return;  // fewer threads; a lane without any is served by the other (see post)
  }
  ids_.push_back(threads_.back().get_id());
  std::lock_guard lock(state_->mu);
  ++state_->lanes[lane].threads;
}

void Dispatcher::PostLifecycle(Task task) { post(kLifecycle, std::move(task), false); }

bool Dispatcher::PostMessage(Task task, bool droppable) {
  return post(kMessages, std::move(task), droppable);
}

bool Dispatcher::post(std::size_t lane, Task task, bool droppable) {
  std::unique_lock lock(state_->mu);
  if (state_->stopped) return false;
  // A lane whose thread could not be started borrows the other lane's.
  if (state_->lanes[lane].threads == 0) lane = 1 - lane;
  State::Lane& l = state_->lanes[lane];
  if (l.threads == 0) {
    // No thread at all: run it here rather than never.
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    return true;
  }
  if (droppable && l.tasks.size() >= state_->maxQueued) return false;
  l.tasks.push_back(std::move(task));
  l.cv.notify_one();
  return true;
}

void Dispatcher::Stop() {
  std::deque<Task> dropped[2];
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    for (std::size_t i = 0; i < 2; ++i) {
      dropped[i].swap(state_->lanes[i].tasks);
      state_->lanes[i].cv.notify_all();
    }
  }
  // Destroyed outside the lock: a task may hold the last reference to its owner.
}

void Dispatcher::Join() {
  for (auto& t : threads_) JoinUnlessSelf(t);
}

bool Dispatcher::OnOwnThread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& id : ids_) {
    if (id == self) return true;
  }
  return false;
}

}  // namespace zud::mqtt
