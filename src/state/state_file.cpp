#include "state/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"

namespace zud::state {
namespace {

constexpr std::array<json::Field<Snapshot>, 15> kFields{{
    {"format", &Snapshot::format},
    {"pid", &Snapshot::pid},
    {"proc_start", &Snapshot::procStart},
    {"version", &Snapshot::version},
    {"broker", &Snapshot::broker},
    {"connected", &Snapshot::connected},
    {"since", &Snapshot::since},
    {"address", &Snapshot::address},
    {"last_error", &Snapshot::lastError},
    {"last_error_at", &Snapshot::lastErrorAt},
    {"reconnections", &Snapshot::reconnections},
    {"results_waiting", &Snapshot::resultsWaiting},
    {"results_spooled", &Snapshot::resultsSpooled},
    {"command", &Snapshot::command},
    {"command_started", &Snapshot::commandStarted},
}};

struct FormatOnly {
  std::int64_t format = 0;
};
constexpr std::array<json::Field<FormatOnly>, 1> kFormatField{{{"format", &FormatOnly::format}}};

}  // namespace

std::string Encode(const Snapshot& s) {
  return json::Encode(s, std::span<const json::Field<Snapshot>>(kFields)) + "\n";
}

Expected<Snapshot> Decode(std::string_view text) {
  // The version first: a later format may change what the other keys hold.
  auto version = json::Decode(text, std::span<const json::Field<FormatOnly>>(kFormatField));
  if (!version) return Fail(Errorf("zustandsdatei lesen: %w", version.error()));
  if (version->format != kFormat) {
    return Fail(Format("zustandsdatei hat format %d, erwartet %d", version->format, kFormat));
  }
  auto s = json::Decode(text, std::span<const json::Field<Snapshot>>(kFields));
  if (!s) return Fail(Errorf("zustandsdatei lesen: %w", s.error()));
  return s;
}

Status Write(const std::string& dir, const Snapshot& s) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(FileError("mkdir", dir, errno));
  }
  return ReplaceFile(
      dir + "/state.json", 0600, Perm::Exact,
      [text = Encode(s)](int fd, const std::string& tmp) -> Status {
        if (int err = WriteAll(fd, text); err != 0) return Fail(FileError("write", tmp, err));
        return {};
      },
      Flush::No);
}

std::int64_t ProcStart(std::int64_t pid) {
  if (pid <= 0) return 0;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // After the command name in parentheses (which may hold anything): state is field 3, the
  // start time field 22.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::size_t at = close + 1;
  for (int field = 2; field < 22; ++field) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return 0;
    ++at;
  }
  std::int64_t ticks = 0;
  for (; at < stat->size() && (*stat)[at] >= '0' && (*stat)[at] <= '9'; ++at) {
    ticks = ticks * 10 + ((*stat)[at] - '0');
  }
  return ticks;
}

bool IsAgent(std::int64_t pid) {
  if (pid <= 0) return false;
  char buf[PATH_MAX + 1] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return false;
  std::string_view exe(buf, std::size_t(n));
  if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
  const auto slash = exe.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  return name == "zud-agent";
}

bool Alive(const Snapshot& s) {
  return s.procStart != 0 && ProcStart(s.pid) == s.procStart && IsAgent(s.pid);
}

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zud::state
