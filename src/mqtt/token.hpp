#pragma once
// Completion of a session operation (connect, subscribe, publish): waited on from any thread,
// or observed through a callback.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace zud::mqtt {

class Token {
 public:
  using Callback = std::function<void(const std::optional<Error>&)>;

  void Wait() const;
  // True when the operation completed within the time.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  bool Done() const;
  // The operation's error once completed; none while pending or on success.
  std::optional<Error> Err() const;
  // Calls `fn` once with the outcome: at once (on this thread) when already completed, else on
  // the thread that completes the token. It must return quickly and must not wait on the token.
  void OnComplete(Callback fn);

  // For the session: completes the token once; later calls are ignored.
  void Complete(std::optional<Error> err = std::nullopt);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::optional<Error> err_;
  std::vector<Callback> callbacks_;
};
using TokenPtr = std::shared_ptr<Token>;

}  // namespace zud::mqtt
