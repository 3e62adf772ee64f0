// The configuration file: loading at every start of the service, writing at enrollment.

#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"

namespace zud::config {
namespace {

constexpr std::array<json::Field<Config>, 4> kFields{{
    {"url", &Config::URL},
    {"agent_id", &Config::AgentID},
    {"secret", &Config::Secret},
    {"cert_fingerprint", &Config::CertFingerprint, true},
}};

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error can show up here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Expected<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(FileError("open", path, errno));
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::string dirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir and its missing parents with mode 0700; existing ones keep their mode.
Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(FileError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = dirName(dir);
  if (parent != dir && parent != ".") {
    if (auto st2 = makeDirs(parent); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(FileError("mkdir", dir, errno));
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(FileError("mkdir", dir, ENOTDIR));
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces path with data as one step: a reader (or a crash) sees the old file or the new one,
// never a half-written one. The file holds the broker secret, so it is always owner-only
// (0600), also when it replaces a file that was more open; a failure leaves the old file as it
// was and removes the temporary one.
Status replaceFile(const std::string& path, std::string_view data) {
  const std::string dir = dirName(path);
  const auto slash = path.find_last_of('/');
  std::string tmp =
      dir + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail(FileError("open", tmp, errno));
  const auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // Exactly 0600 whatever the process's file-creation mask.
  if (::fchmod(fd.get(), 0600) != 0) return fail(FileError("chmod", tmp, errno));
  if (auto st = writeAll(fd.get(), data, tmp); !st) return fail(st.error());
  if (::fsync(fd.get()) != 0) return fail(FileError("sync", tmp, errno));
  if (fd.close() != 0) return fail(FileError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error(Format("rename %s %s: %s", tmp, path, ErrnoText(errno))));
  }
  // Makes the rename itself durable. The new file is in place already, so a failure here is
  // not reported as a failed write.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

}  // namespace

Expected<Config> LoadConfig(const std::string& path) {
  auto data = readFile(path);
  if (!data) return Fail(data.error());
  auto cfg = json::Decode<Config>(*data, kFields);
  if (!cfg) return Fail(Errorf("%s lesen: %w", path, cfg.error()));
  if (cfg->URL.empty() || cfg->AgentID.empty() || cfg->Secret.empty()) {
    return Fail(Format("%s unvollständig (url/agent_id/secret)", path));
  }
  return cfg;
}

Status Config::Save(const std::string& path) const {
  if (auto st = makeDirs(dirName(path)); !st) return st;
  std::string content = json::Encode<Config>(*this, kFields, json::Layout::Indented);
  content += '\n';
  return replaceFile(path, content);
}

}  // namespace zud::config
