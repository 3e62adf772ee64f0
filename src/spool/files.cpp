#include "spool/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/os_error.hpp"

namespace zud::spool {

namespace {

class RealFileSystem final : public Files {
 public:
  std::vector<std::string> List(const std::string& dir) override {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code typeErr;
      if (e.is_regular_file(typeErr)) names.push_back(e.path().filename().string());
    }
    return names;
  }

  Expected<std::string> Read(const std::string& path) override { return ReadFile(path); }

  Status Write(const std::string& path, std::span<const std::string_view> parts) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Fail(FileError("open", path, errno));
    int err = 0;
    for (std::string_view part : parts) {
      if ((err = WriteAll(fd.get(), part)) != 0) break;
    }
    if (err == 0 && fd.close() != 0) err = errno;
    if (err == 0) return {};
    ::unlink(path.c_str());
    return Fail(FileError("write", path, err));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return Fail(Format("rename %s %s: %s", from, to, ErrnoText(errno)));
  }

  Status Unlink(const std::string& path) override {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return Fail(FileError("unlink", path, errno));
  }

  Status SyncFile(const std::string& path) override {
    return sync(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, false);
  }

  Status SyncDir(const std::string& dir) override {
    return sync(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, true);
  }

 private:
  static Status sync(const std::string& path, int flags, bool all) {
    Fd fd(::open(path.c_str(), flags));
    if (!fd) return Fail(FileError("open", path, errno));
    if ((all ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0) {
      return Fail(FileError("sync", path, errno));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Files> RealFiles() { return std::make_shared<RealFileSystem>(); }

}  // namespace zud::spool
