#include "exec/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "base/text.hpp"

extern char** environ;

namespace zud::exec::detail {

namespace {

// Moves a descriptor that landed on 0, 1 or 2 (possible when the agent runs with a standard
// descriptor closed) above them, so the child's dup2 cannot clobber it.
std::expected<Fd, int> aboveStdio(int fd) {
  Fd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return Fd(moved);
}

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrOk = false;
  bool actionsOk = false;
  ~SpawnSetup() {
    if (actionsOk) posix_spawn_file_actions_destroy(&actions);
    if (attrOk) posix_spawnattr_destroy(&attr);
  }
};

int placeStdio(posix_spawn_file_actions_t* actions, int from, int to, int nullFlags) {
  if (from < 0) return posix_spawn_file_actions_addopen(actions, to, "/dev/null", nullFlags, 0);
  return posix_spawn_file_actions_adddup2(actions, from, to);
}

}  // namespace

std::expected<Pipe, int> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  // Own both ends at once, so that neither leaks when moving the other fails.
  Fd first(fds[0]);
  Fd second(fds[1]);
  auto read = aboveStdio(first.release());
  if (!read) return std::unexpected(read.error());
  auto write = aboveStdio(second.release());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::expected<pid_t, int> spawnProcess(const std::string& path,
                                       const std::vector<std::string>& argv, const ChildIo& io,
                                       bool newSession) {
  SpawnSetup s;
  int rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return std::unexpected(rc);
  s.attrOk = true;
  rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return std::unexpected(rc);
  s.actionsOk = true;

  // The agent may ignore SIGPIPE and its threads may block signals; a command must not
  // inherit either (`yes | head -1` has to end by SIGPIPE as usual).
  // Every bit set, not sigfillset: that leaves out the C library's two internal real-time
  // signals, which posix_spawn would then hand to the program as ignored.
  sigset_t all;
  sigset_t none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  if ((rc = posix_spawnattr_setsigdefault(&s.attr, &all)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0 ||
      (rc = posix_spawnattr_setflags(&s.attr, flags)) != 0) {
    return std::unexpected(rc);
  }

  if ((rc = placeStdio(&s.actions, io.in, 0, O_RDONLY)) != 0 ||
      (rc = placeStdio(&s.actions, io.out, 1, O_WRONLY)) != 0 ||
      (rc = placeStdio(&s.actions, io.err, 2, O_WRONLY)) != 0) {
    return std::unexpected(rc);
  }
  // Descriptors opened elsewhere in the process without close-on-exec (by libraries, or by
  // another thread racing with this start) must not reach the command.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) != 0) {
    return std::unexpected(rc);
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::string SignalText(int sig) {
  const char* text = sigdescr_np(sig);
  if (text == nullptr) return "signal " + std::to_string(sig);
  return LowerFirst(text);
}

}  // namespace zud::exec::detail
