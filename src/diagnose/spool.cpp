// The spool step: the directory where results wait is writable and has room.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"
#include "base/os_error.hpp"
#include "diagnose/checker.hpp"
#include "i18n/i18n.hpp"
#include "spool/spool.hpp"

namespace zud::diagnose {

boost::asio::awaitable<void> CheckSpool(Checker& c) {
  const auto started = Clock::now();
  const std::string dir = c.o.spoolDir.empty() ? std::string(spool::kDefaultDir) : c.o.spoolDir;
  const std::string lost = i18n::TUtf8(
      "results are then kept in memory only, and a restart loses those waiting",
      "Ergebnisse werden dann nur im Speicher gehalten, ein Neustart verliert die wartenden");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    const std::string parent = DirName(dir);
    if (err == ENOENT && ::access(parent.c_str(), W_OK) == 0) {
      c.Add("spool", Result::Ok,
            i18n::TfUtf8("%s does not exist yet: the service makes it",
                         "%s gibt es noch nicht: der Dienst legt es an", dir),
            "", started);
      co_return;
    }
    c.Add(
        "spool", Result::Fail, FileError("stat", dir, err).text(),
        i18n::TfUtf8("make %s a writable directory: %s", "%s beschreibbar anlegen: %s", dir, lost),
        started);
    co_return;
  }
  // An unnamed file: nothing appears in the directory, even for a moment.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
    err = ::access(dir.c_str(), W_OK) == 0 ? 0 : errno;
  }
  if (err != 0) {
    c.Add("spool", Result::Fail,
          i18n::TfUtf8("%s is not writable: %s", "%s ist nicht beschreibbar: %s", dir,
                       ErrnoText(err)),
          i18n::TfUtf8("make %s writable (a read-only or full file system?): %s",
                       "%s beschreibbar machen (Dateisystem schreibgeschützt oder voll?): %s", dir,
                       lost),
          started);
    co_return;
  }
  struct statvfs fs {};
  const std::int64_t freeMiB = ::statvfs(dir.c_str(), &fs) == 0
                                   ? static_cast<std::int64_t>(fs.f_bavail) *
                                         static_cast<std::int64_t>(fs.f_frsize) / (1 << 20)
                                   : -1;
  // The spool keeps up to 64 MiB.
  const std::string detail =
      i18n::TfUtf8("%s is writable, %d MiB free", "%s ist beschreibbar, %d MiB frei", dir, freeMiB);
  if (freeMiB >= 0 && freeMiB < 64) {
    c.Add("spool", Result::Warn, detail,
          i18n::TUtf8("free some space: the spool keeps up to 64 MiB of results",
                      "Platz schaffen: der Spool hält bis zu 64 MiB Ergebnisse"),
          started);
    co_return;
  }
  c.Add("spool", Result::Ok, detail, "", started);
}

}  // namespace zud::diagnose
