#include "safego/safego.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/log.hpp"

namespace zud::safego {

namespace {

using std::chrono::steady_clock;

constexpr std::size_t kStackLimit = 65536;
constexpr auto kRecentWindow = std::chrono::seconds(900);

// Text of a panic whose value is of a type we know nothing about.
constexpr std::string_view kUnknownPanic = "ausnahme unbekannten typs";

struct History {
  std::mutex mu;
  std::uint64_t total = 0;
  std::vector<PanicEvent> recent;  // oldest first
  std::function<steady_clock::time_point()> clock;
};

// Never destroyed: a task on another thread may still fail while the process exits.
History& history() {
  static History* h = new History;
  return *h;
}

// The error a panic stands for: an error is taken as it is, a text or a number becomes an
// error with that text.
Error errorOf(const std::exception_ptr& panic) {
  try {
    std::rethrow_exception(panic);
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (const std::string& s) {
    return Error(s);
  } catch (const char* s) {
    return Error(s != nullptr ? s : "");
  } catch (long long n) {
    return Error(std::to_string(n));
  } catch (long n) {
    return Error(std::to_string(n));
  } catch (int n) {
    return Error(std::to_string(n));
  } catch (unsigned long long n) {
    return Error(std::to_string(n));
  } catch (unsigned long n) {
    return Error(std::to_string(n));
  } catch (unsigned n) {
    return Error(std::to_string(n));
  } catch (...) {
    return Error(std::string(kUnknownPanic));
  }
}

// One libbacktrace state for the whole process, kept because it caches the executable's
// parsed debug information. Traces are rare (one per panic), so they are simply taken one
// at a time under this lock (a leaf: nothing else is locked while it is held).
std::mutex stackMu;
backtrace_state* stackState() {
  static backtrace_state* state = backtrace_create_state(nullptr, 0, nullptr, nullptr);
  return state;
}

std::string demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(symbol);
}

// What is known about one return address.
struct FrameInfo {
  std::string function;
  std::string file;
  int line = 0;
};

void onSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) static_cast<FrameInfo*>(data)->function = demangle(symbol);
}

int onLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<FrameInfo*>(data);
  if (file != nullptr) {
    info->file = file;
    info->line = line;
  }
  if (info->function.empty() && function != nullptr) info->function = demangle(function);
  return 1;  // the innermost location of an address is enough
}

void onStackError(void*, const char*, int) {}

int onAddress(void* data, std::uintptr_t pc) {
  auto* addresses = static_cast<std::vector<std::uintptr_t>*>(data);
  // libbacktrace ends some stacks with an all-ones address that is no frame.
  if (pc != 0 && pc != ~std::uintptr_t{0}) addresses->push_back(pc);
  return 0;
}

}  // namespace

std::string CurrentStack(std::size_t limit) {
  std::lock_guard lock(stackMu);
  backtrace_state* state = stackState();
  if (state == nullptr) return {};
  std::vector<std::uintptr_t> addresses;
  backtrace_simple(state, 1, onAddress, onStackError, &addresses);

  std::string text;
  // Frames past the limit would be cut off anyway: they are not looked up.
  for (std::size_t i = 0; i < addresses.size() && text.size() < limit; ++i) {
    FrameInfo info;
    // The symbol table gives the qualified name, the debug information file and line.
    backtrace_syminfo(state, addresses[i], onSymbol, onStackError, &info);
    backtrace_pcinfo(state, addresses[i], onLine, onStackError, &info);
    if (info.function.empty()) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(addresses[i]));
      info.function = hex;
    }
    text += Format("%d# %s", i, info.function);
    if (!info.file.empty()) text += Format(" at %s:%d", info.file, info.line);
    text += '\n';
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

void Record(std::string_view name) {
  History& h = history();
  std::lock_guard lock(h.mu);
  ++h.total;
  const steady_clock::time_point now = h.clock ? h.clock() : steady_clock::now();
  h.recent.push_back(PanicEvent{std::string(name), std::chrono::system_clock::now(), now});
  const steady_clock::time_point cutoff = now - kRecentWindow;
  std::erase_if(h.recent, [cutoff](const PanicEvent& e) { return e.atMono <= cutoff; });
}

namespace {

// The guard. `panic` is what escaped the task's function: logs and records it. Never throws.
void recover(std::string_view name, const std::exception_ptr& panic) noexcept {
  try {
    // Taken here, after the exception has unwound the task's function: the trace shows the
    // task's thread from here down to where the task was started, not the place of the throw.
    // What failed is told by `error` (the exception's text) and `task`.
    const std::string stack = CurrentStack(kStackLimit);
    const Error err = errorOf(panic);
    Record(name);
    if (auto logger = log::Default()) {
      logger->Error("PANIC in background task recovered - the service keeps running",
                    {{"task", name}, {"error", err}, {"stack", stack}});
    }
  } catch (...) {
    // Out of memory while reporting a crash: nothing sensible is left to do.
  }
}

}  // namespace

bool RunGuarded(std::string_view name, const std::function<void()>& fn) noexcept {
  std::exception_ptr panic;
  try {
    fn();
  } catch (...) {
    panic = std::current_exception();
  }
  if (panic) recover(name, panic);
  return !panic;
}

namespace testsupport {

std::uint64_t Total() {
  History& h = history();
  std::lock_guard lock(h.mu);
  return h.total;
}

std::vector<PanicEvent> Recent() {
  History& h = history();
  std::lock_guard lock(h.mu);
  return h.recent;
}

void SetClock(std::function<steady_clock::time_point()> clock) {
  History& h = history();
  std::lock_guard lock(h.mu);
  h.clock = std::move(clock);
}

}  // namespace testsupport

}  // namespace zud::safego
