#pragma once
// Process-level test helpers: temporary directories, child processes with their output in a
// file, one-shot commands, free loopback ports.
//
//   zud::test::TempDir dir;                        // removed again by the destructor
//   zud::test::ChildProcess p({"tinyproxy", "-d", "-c", conf}, dir / "proxy.log");
//   auto r = zud::test::RunCommand({"mosquitto_passwd", "-b", file, "user", "pw"});
//   ASSERT_EQ(r.exitCode, 0) << r.output;
//
// Failures to set something up throw std::runtime_error (GoogleTest reports it as a failure).
// Children get SIGKILL when the test process dies, so nothing outlives a crashed test.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zud::test {

using namespace std::chrono_literals;

// A fresh directory under /tmp (mode 0755, so a service that dropped privileges can read it).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);
std::string ReadFile(const std::filesystem::path& path);  // empty when missing
// The permission bits of path itself (a link is not followed); 0 when it does not exist.
unsigned FileMode(const std::filesystem::path& path);
// The names in a directory, sorted.
std::set<std::string> DirEntries(const std::filesystem::path& dir);

bool IsRoot();

// A mount namespace of the calling thread's own (and of the threads it starts afterwards), so
// that mounts made here reach nobody else; ok() is false when it could not be made (not root).
class PrivateMounts {
 public:
  PrivateMounts();
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Bind-mounts `dir` over itself read-only, in the caller's mount namespace.
bool MakeReadOnly(const std::string& dir);

// Runs a command to its end (stdin from /dev/null); output is stdout and stderr together.
// exitCode is -1 when the command could not start, was killed by a signal or timed out.
struct RunResult {
  int exitCode = -1;
  std::string output;
};
RunResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

// A child process whose stdout and stderr are appended to a file. The destructor kills it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM, then SIGKILL after `grace`; returns the wait status (or -1 if not running).
  int Stop(std::chrono::milliseconds grace = 5s);
  // SIGKILL at once (a crash, as far as peers can tell); waits for the process.
  void Kill();
  void Signal(int sig);

 private:
  int Reap(bool block);
  pid_t pid_ = -1;
  int status_ = -1;
};

// A numeric IPv4 or IPv6 address with a port, as the socket calls take it.
struct SocketAddress {
  int family = 0;
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
SocketAddress MakeSocketAddress(const std::string& host, std::uint16_t port);
// The port of a bound socket, or 0.
std::uint16_t BoundPort(int fd);

// A port that was free on `host` and on every address a moment ago, outside the range that
// outgoing connections take their ports from.
std::uint16_t FreePort(const std::string& host = "127.0.0.1");
// True once a TCP connection to host:port succeeds within the timeout.
bool WaitForPort(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
// Polls `done` every 10 ms until it returns true or the timeout passes; returns the last result.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// The descriptors this process has open (the entries of /proc/self/fd, its own reading included).
int OpenDescriptors();
// True once thread `tid` of this process waits in a futex (a mutex or condition variable)
// within the timeout: the event "it has parked", without guessing how long that takes.
bool WaitThreadBlocked(pid_t tid, std::chrono::milliseconds timeout = 10s);

}  // namespace zud::test
