#pragma once
// Ending a thread owned by an object that any thread, its own included, may destroy.

#include <thread>

namespace zud {

// Joins `t`, or detaches it when the caller is `t` itself (the last reference to the owner was
// dropped on the owner's own thread, which then ends on its own); nothing when `t` is not
// running.
inline void JoinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace zud
