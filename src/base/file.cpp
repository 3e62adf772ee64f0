#include "base/file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/os_error.hpp"

namespace zud {
namespace {

constexpr std::string_view kTempMarker = "XXXXXX";

// Six characters for a temporary name, random so that the name cannot be foreseen.
std::string randomSuffix() {
  constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    // No randomness to be had (early boot): a name that differs per process and call still
    // works, since the file is created exclusively.
    static std::atomic<std::uint64_t> calls{0};
    value = (std::uint64_t(::getpid()) << 24) ^ std::uint64_t(::time(nullptr)) ^ calls++;
  }
  std::string out;
  for (std::size_t i = 0; i < kTempMarker.size(); ++i, value /= alphabet.size()) {
    out += alphabet[value % alphabet.size()];
  }
  return out;
}

// Creates a new temporary file next to path; *name receives its name. On failure *name holds
// the name's pattern, which the error text shows.
Expected<Fd> createTemporary(const std::string& path, mode_t mode, std::string* name) {
  const auto slash = path.find_last_of('/');
  const std::string prefix =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
      path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = prefix + randomSuffix();
    Fd fd(::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return fd;
    if (errno != EEXIST) break;
  }
  const int err = errno;
  *name = prefix + std::string(kTempMarker);
  return Fail(FileError("open", *name, err));
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Expected<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(FileError("open", path, errno));
  return ReadFd(fd.get(), path);
}

Expected<std::string> ReadFd(int fd, const std::string& path, std::size_t maxBytes) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", path, errno));
    }
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
      return Fail(FileError("read", path, EFBIG));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::string DirName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Status ReplaceFile(const std::string& path, mode_t mode, Perm perm, const FileWriter& write,
                   Flush flush) {
  std::string tmp;
  Expected<Fd> fd = createTemporary(path, mode, &tmp);
  if (!fd) return Fail(fd.error());
  const auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (perm == Perm::Exact && ::fchmod(fd->get(), mode) != 0) {
    return fail(FileError("chmod", tmp, errno));
  }
  if (Status written = write(fd->get(), tmp); !written) return fail(written.error());
  if (flush == Flush::ToDisk && ::fsync(fd->get()) != 0) {
    return fail(FileError("sync", tmp, errno));
  }
  if (fd->close() != 0) return fail(FileError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error(Format("rename %s %s: %s", tmp, path, ErrnoText(errno))));
  }
  if (flush == Flush::No) return {};
  // The new file is in place already, so a failure here is not reported as a failed write.
  Fd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode, Perm perm) {
  return ReplaceFile(path, mode, perm, [data](int fd, const std::string& tmp) -> Status {
    if (const int err = WriteAll(fd, data); err != 0) return Fail(FileError("write", tmp, err));
    return {};
  });
}

}  // namespace zud
