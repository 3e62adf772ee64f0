#include "agent/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.hpp"
#include "base/os_error.hpp"
#include "safego/safego.hpp"

extern char** environ;

namespace zud::agent {

namespace {

sigset_t signalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

// Ends the process by `sig` with its default action, as if nobody had waited for it.
[[noreturn]] void endBy(int sig) {
  std::fflush(nullptr);
  std::signal(sig, SIG_DFL);
  const sigset_t set = signalSet({sig});
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

bool sameFile(const std::string& path, const char* other) {
  struct stat a {};
  struct stat b {};
  return ::stat(path.c_str(), &a) == 0 && ::stat(other, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

std::string absolute(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  std::string out = cwd;
  if (!out.ends_with('/')) out += '/';
  return out.append(path);
}

// Where execvp would have found a name without a slash.
std::string searchPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return absolute(candidate);
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// Calls fn for every descriptor from 3 on, as listed in /proc/self/fd.
template <class F>
void forEachDescriptorFrom3(F fn) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  for (int fd : fds) fn(fd);
}

// Marks every descriptor from 3 on close-on-exec: the kernel's close_range where it has the
// flag, else one by one.
void closeAllOnExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  forEachDescriptorFrom3([](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  });
}

}  // namespace

std::string OwnExecutable(std::string_view argv0, std::string_view fallback) {
  std::string path;
  if (argv0.find('/') != std::string_view::npos) {
    path = absolute(argv0);
  } else if (!argv0.empty()) {
    path = searchPath(argv0);
  }
  if (!path.empty() && sameFile(path, "/proc/self/exe")) return path;
  return std::string(fallback);
}

void CloseInheritedDescriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  forEachDescriptorFrom3([](int fd) { ::close(fd); });
}

void HoldSignals() {
  const sigset_t set = signalSet({SIGHUP, SIGTERM});
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status WatchSignals(std::function<void()> onHangup, std::function<void()> onTerminate) {
  try {
    std::thread([hangup = std::move(onHangup), terminate = std::move(onTerminate)] {
      const sigset_t set = signalSet({SIGHUP, SIGTERM});
      for (;;) {
        const int sig = ::sigwaitinfo(&set, nullptr);
        if (sig == SIGHUP) safego::RunGuarded("agent-restart", hangup);
        if (sig == SIGTERM) {
          safego::RunGuarded("agent-stop", terminate);
          endBy(SIGTERM);
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(Format("signal-thread starten: %s", ErrnoText(e.code().value())));
  }
  return {};
}

Error ExecSelf(const Restart& restart) {
  std::vector<char*> argv;
  argv.reserve(restart.args.size() + 1);
  for (const std::string& a : restart.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  closeAllOnExec();
  std::fflush(nullptr);
  const sigset_t term = signalSet({SIGTERM});
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::execve(restart.executable.c_str(), argv.data(), environ);
  const int err = errno;
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  return FileError("execve", restart.executable, err);
}

}  // namespace zud::agent
