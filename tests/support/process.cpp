#include "support/process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zud::test {

namespace {

[[noreturn]] void Throw(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Forks and execs argv with stdin from /dev/null and stdout+stderr on outFd.
pid_t Spawn(const std::vector<std::string>& argv, int outFd) {
  if (argv.empty()) throw std::runtime_error("spawn: empty command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) Throw("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    dup2(outFd, 1);
    dup2(outFd, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = "/tmp/zud-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Throw("mkdtemp");
  chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("write " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> DirEntries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  return names;
}

bool IsRoot() { return geteuid() == 0; }

PrivateMounts::PrivateMounts() {
  ok_ = IsRoot() && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool MakeReadOnly(const std::string& dir) {
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

RunResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  RunResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Throw("pipe");
  pid_t pid;
  try {
    pid = Spawn(argv, fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool exited = false;
  char buf[4096];
  while (true) {
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, size_t(n));
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (exited && n == 0) break;  // output closed and process gone
    if (std::chrono::steady_clock::now() > deadline) {
      if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      close(fds[0]);
      result.output += "\n[timed out]";
      return result;
    }
    std::this_thread::sleep_for(5ms);
  }
  close(fds[0]);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& outputFile) {
  int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) Throw("open " + outputFile.string());
  try {
    pid_ = Spawn(argv, fd);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

ChildProcess::~ChildProcess() { Kill(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

int ChildProcess::Reap(bool block) {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    status_ = status;
    return 1;
  }
  return 0;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  Reap(false);
  return pid_ > 0;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return -1;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Reap(false) == 1) return status_;
    std::this_thread::sleep_for(5ms);
  }
  Kill();
  return status_;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap(true);
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

SocketAddress MakeSocketAddress(const std::string& host, std::uint16_t port) {
  SocketAddress out;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = out.family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    out.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = out.family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    out.length = sizeof *a;
  }
  return out;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

namespace {

// Binds a TCP socket to host:port (port 0: one the kernel picks); the bound port, or 0.
std::uint16_t TryBind(const std::string& host, std::uint16_t port) {
  const auto address = MakeSocketAddress(host, port);
  const int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Throw("socket");
  const std::uint16_t bound = bind(fd, address.get(), address.length) == 0 ? BoundPort(fd) : 0;
  close(fd);
  return bound;
}

// The first port the kernel hands out to outgoing connections.
int FirstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  in >> first;
  return first;
}

}  // namespace

std::uint16_t FreePort(const std::string& host) {
  // Below the range of ports that outgoing connections get, so that no connection of a test
  // running beside this one takes the port before its listener is opened; free on every address
  // too, since some listeners bind them all.
  static const int below = FirstEphemeralPort();
  static std::atomic<unsigned> draws{static_cast<unsigned>(getpid()) * 7919u};
  constexpr int kFirst = 10000;
  if (below > kFirst + 1000) {
    const std::string any = host.find(':') != std::string::npos ? "::" : "0.0.0.0";
    for (int i = 0; i < 200; ++i) {
      const unsigned draw = draws.fetch_add(1) * 2654435761u;
      const auto port = static_cast<std::uint16_t>(kFirst + draw % unsigned(below - kFirst));
      if (TryBind(host, port) == port && TryBind(any, port) == port) return port;
    }
  }
  if (const auto port = TryBind(host, 0)) return port;
  Throw("bind " + host);
}

bool WaitForPort(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto address = MakeSocketAddress(host, port);
  return WaitUntil(
      [&] {
        const int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool ok = connect(fd, address.get(), address.length) == 0;
        close(fd);
        return ok;
      },
      timeout);
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool WaitThreadBlocked(pid_t tid, std::chrono::milliseconds timeout) {
  // The first field of /proc/<tid>/syscall is the number of the call the thread is blocked in.
  const auto file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const std::string futex = std::to_string(SYS_futex) + " ";
  return WaitUntil([&] { return ReadFile(file).starts_with(futex); }, timeout);
}

}  // namespace zud::test
