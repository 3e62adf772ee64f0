#pragma once
// Runs the session's handlers on a fixed set of threads, created once: one lane for the connect
// and connection-lost handlers (in order, one at a time), and a few threads for inbound
// messages (no order among them). A connect handler that blocks, for instance waiting for its
// subscription, therefore never holds up message delivery, and a burst of messages never needs
// more threads.
//
// Floods: at most `maxQueued` message tasks wait; beyond that, droppable tasks (QoS 0
// messages, which may be lost anyway) are dropped. QoS 1 messages are always queued: their
// number is bounded by the broker's in-flight window, since each waits for a PUBACK that is
// sent only after its handlers have run.
//
// Safe to destroy from any thread, one of its own included (that thread is then left to end
// on its own once its task returns).

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace zud::mqtt {

class Dispatcher {
 public:
  using Task = std::function<void()>;

  Dispatcher(std::size_t messageThreads, std::size_t maxQueued);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void PostLifecycle(Task task);
  // False when the task was dropped (droppable and the queue full, or stopped).
  bool PostMessage(Task task, bool droppable);
  // Drops waiting tasks; running tasks finish; the threads end.
  void Stop();
  // Waits for the threads to end, except the calling thread if it is one of them.
  void Join();
  bool OnOwnThread() const;

 private:
  struct State;
  bool post(std::size_t lane, Task task, bool droppable);
  void startThread(std::size_t lane);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
};

}  // namespace zud::mqtt
