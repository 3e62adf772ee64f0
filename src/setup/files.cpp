#include "setup/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/os_error.hpp"

namespace zud::setup {

bool PathExists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

Expected<std::string> RunningExecutable() {
  constexpr const char* self = "/proc/self/exe";
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(self, buf, sizeof buf);
  if (n < 0) return Fail(FileError("readlink", self, errno));
  if (static_cast<size_t>(n) >= sizeof buf) return Fail(FileError("readlink", self, ENAMETOOLONG));
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks a replaced or removed executable; the path itself is what we want.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

Status CopyContents(int in, std::string_view inPath, int out, std::string_view outPath) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", inPath, errno));
    }
    if (const int err = WriteAll(out, std::string_view(buf, static_cast<size_t>(n))); err != 0) {
      return Fail(FileError("write", outPath, err));
    }
  }
}

Status WriteFile(const std::string& path, std::string_view text, mode_t perm) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!fd) return Fail(FileError("open", path, errno));
  if (const int err = WriteAll(fd.get(), text); err != 0)
    return Fail(FileError("write", path, err));
  if (fd.close() != 0) return Fail(FileError("close", path, errno));
  return {};
}

}  // namespace zud::setup
