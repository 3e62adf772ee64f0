#pragma once
// Jobs served one after another, in order of arrival, by one thread: commands wait for their
// turn in a queue instead of in threads of their own.

#include <expected>
#include <functional>
#include <memory>
#include <thread>

namespace zud::agent {

struct WorkerState;

class SerialWorker {
 public:
  SerialWorker();
  // The job being served runs to its end (on its own when the worker drops itself from within
  // a job); jobs still waiting are dropped.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues a job behind the waiting ones. The thread is started with the first job and kept,
  // so that later jobs never need a new one; when it cannot be started, the job is dropped and
  // the errno of the failed start comes back (a later job tries again).
  std::expected<void, int> Post(std::function<void()> job);

 private:
  const std::shared_ptr<WorkerState> state_;
  std::thread thread_;  // guarded by the state's lock
};

}  // namespace zud::agent
