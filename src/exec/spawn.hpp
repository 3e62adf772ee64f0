#pragma once
// Process start-up shared by the command runner and RunProgram: pipes, descriptor and signal
// hygiene for the child, and the texts of OS failures.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/fd.hpp"

namespace zud::exec::detail {

using Fd = zud::Fd;  // the name the runner uses

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe with close-on-exec on both ends, neither of them one of the standard descriptors.
// Returns errno on failure.
std::expected<Pipe, int> makePipe();

// Sets O_NONBLOCK on a descriptor of ours.
bool SetNonBlocking(int fd);

// The child's standard descriptors: a descriptor of ours to put there, or -1 for /dev/null.
struct ChildIo {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts the program at `path` (no search) with argv (argv[0] included) and the process's
// environment, in a new session when asked. The child inherits only descriptors 0, 1 and 2,
// and starts with every signal at its default action and nothing blocked, whatever the agent
// ignores or blocks. Returns the process id, or errno when the start failed (a missing or
// non-executable program included).
std::expected<pid_t, int> spawnProcess(const std::string& path,
                                       const std::vector<std::string>& argv, const ChildIo& io,
                                       bool newSession);

// The description of a signal in lower case ("killed", "terminated").
std::string SignalText(int sig);

}  // namespace zud::exec::detail
