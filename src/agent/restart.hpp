#pragma once
// Restarting the service into the executable on disk, asked for with SIGHUP: which file to run,
// the signal's watcher, and the exec that keeps the process id (so the service manager sees no
// restart and the processes of the commands are never stopped by it).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zud::agent {

using namespace std::chrono_literals;

struct Restart {
  // Absolute path of the executable to run; empty: SIGHUP is not watched.
  std::string executable;
  // The argument vector the process was started with, passed on unchanged.
  std::vector<std::string> args;
  // A restart that still waits for a running command this long after it was asked for is told
  // once (WARN); it goes on waiting, and nothing is killed.
  std::chrono::steady_clock::duration patience = 15min;
  // Before the exec the service publishes "offline" itself and waits up to `offlineWait` for the
  // broker to take it, then `offlineGrace` for the commands the server sent before it saw it
  // (they are handed over like the others).
  std::chrono::steady_clock::duration offlineWait = 2s;
  std::chrono::steady_clock::duration offlineGrace = 250ms;
  // Replaces ExecSelf (in-process tests, which must not be replaced); returns the failure.
  std::function<Error(const Restart&)> exec;
};

// The file a restart executes: `argv0` made absolute (against the working directory, or looked up
// in PATH as execvp would when it has no slash), that is the path the service manager started,
// which after an upgrade names the new file. The running process's own file (/proc/self/exe) is
// no use: once the package has replaced the path, it is the old, deleted file. When `argv0` does
// not lead to the file that is running now, `fallback`.
std::string OwnExecutable(std::string_view argv0, std::string_view fallback);

// Closes every descriptor from 3 on. The service starts with nothing open beyond the standard
// ones: a descriptor another thread of the previous image opened while it executed this one
// (marking them close-on-exec and the exec are not one step) is closed before anything here
// opens its own. Call it first, before any thread.
void CloseInheritedDescriptors();

// Blocks SIGHUP and SIGTERM in the calling thread and so in every thread started from it
// afterwards: call it before the first thread, and WatchSignals after it. The block of SIGHUP
// outlives the exec, so a SIGHUP that comes while the new executable starts waits for its
// watcher instead of ending the process.
void HoldSignals();

// On a thread of its own that lives as long as the process: calls `onHangup` (guarded, as the
// task "agent-restart") for every SIGHUP; for SIGTERM calls `onTerminate` (guarded) and then
// ends the process by that signal, as it would have ended without the watcher.
Status WatchSignals(std::function<void()> onHangup, std::function<void()> onTerminate);

// execve of restart.executable with restart.args and the environment, SIGTERM unblocked (an older
// executable may not watch for it); every descriptor beyond standard error is closed by it (the
// spool's lock, sockets and pipes that libraries opened without close-on-exec included), so the new
// image starts as a fresh process does. Returns only when the exec failed, with the reason.
Error ExecSelf(const Restart& restart);

}  // namespace zud::agent
