#pragma once
// Guarded tasks: an exception that escapes a task's function (a "panic") is caught,
// logged at ERROR with the task's name, its text and the stack trace of the task's thread as it
// is when the exception has been caught (which shows the task, not the place of the throw), and
// counted; the process carries on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zud::safego {

struct PanicEvent {
  std::string name;                              // task name
  std::chrono::system_clock::time_point at;      // when it was recorded
  std::chrono::steady_clock::time_point atMono;  // the same moment, for the 900 s window
};

// Runs fn on this thread under the guard, as the task `name`: a panic is logged and recorded,
// and swallowed. True when fn returned normally.
bool RunGuarded(std::string_view name, const std::function<void()>& fn) noexcept;

// Internal: adds one event to the process-wide history.
void Record(std::string_view name);

// The current thread's stack trace as text, cut at `limit` bytes.
std::string CurrentStack(std::size_t limit);

// Read access and a clock for tests only. They stay here because the history is state private
// to safego.cpp that nothing else reads; the service itself only logs and counts.
namespace testsupport {
std::uint64_t Total();
std::vector<PanicEvent> Recent();
// nullptr restores std::chrono::steady_clock::now.
void SetClock(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace testsupport

}  // namespace zud::safego
