#include "agent/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"

namespace zud::agent {

namespace {

struct Line {
  std::int64_t key = 0;
  std::string id;
  std::string cmd;
  std::string stdinText;
  std::int64_t idleTimeoutSec = 0;
};

constexpr std::array<json::Field<Line>, 5> kLineFields{{
    {"key", &Line::key},
    {"id", &Line::id},
    {"cmd", &Line::cmd},
    {"stdin", &Line::stdinText},
    {"idle_timeout_sec", &Line::idleTimeoutSec},
}};

constexpr std::span<const json::Field<Line>> kFields(kLineFields);

}  // namespace

std::string HandoffPath(std::string_view spoolDir) {
  return std::string(spoolDir) + "/" + std::string(kHandoffName);
}

Status WriteHandoff(std::string_view spoolDir, const std::vector<Handed>& commands) {
  std::string text;
  for (const Handed& h : commands) {
    const Line line{.key = static_cast<std::int64_t>(h.key),
                    .id = h.cmd.ID,
                    .cmd = h.cmd.Cmd,
                    .stdinText = h.cmd.Stdin,
                    .idleTimeoutSec = h.cmd.IdleTimeoutSec};
    json::AppendEncoded(text, line, kFields);
    text += '\n';
  }
  // No flush: the file has to outlive the exec, not a power loss (after which the spool answers
  // the commands as cut short).
  return ReplaceFile(
      HandoffPath(spoolDir), 0600, Perm::Exact,
      [&](int fd, const std::string& tmp) -> Status {
        if (const int err = WriteAll(fd, text); err != 0) return Fail(FileError("write", tmp, err));
        return {};
      },
      Flush::No);
}

std::vector<Handed> TakeHandoff(std::string_view spoolDir, const log::Logger& log,
                                std::size_t maxBytes) {
  std::vector<Handed> out;
  const std::string path = HandoffPath(spoolDir);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return out;
  Expected<std::string> text = [&]() -> Expected<std::string> {
    struct stat st {};
    if (!fd) return Fail(FileError("open", path, errno));
    if (::fstat(fd.get(), &st) != 0) return Fail(FileError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Format("%s: keine reguläre datei", path));
    if (st.st_uid != ::geteuid()) return Fail(Format("%s: gehört uid %d", path, st.st_uid));
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
      return Fail(Format("%s: %d bytes, mehr als %d", path, st.st_size, maxBytes));
    }
    return ReadFd(fd.get(), path, maxBytes);
  }();
  fd.reset();
  // Gone for good before any of its commands runs: a later start must not run them again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log.Warn("handoff not removed", {{"error", FileError("unlink", path, errno)}});
    return out;
  }
  if (Fd dir(::open(std::string(spoolDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      !dir || ::fsync(dir.get()) != 0) {
    log.Warn("handoff not removed", {{"error", FileError("sync", std::string(spoolDir), errno)}});
    return out;
  }
  if (!text) {
    log.Warn("handoff unreadable", {{"error", text.error()}});
    return out;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view raw = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    Expected<Line> line = json::Decode(raw, kFields);
    if (!line || line->id.empty() || line->key <= 0) {
      log.Warn("handoff line unreadable",
               {{"error", line ? Error("unvollständiger eintrag") : line.error()}});
      continue;
    }
    out.push_back({.key = static_cast<spool::Key>(line->key),
                   .cmd = wire::Command{.ID = std::move(line->id),
                                        .Cmd = std::move(line->cmd),
                                        .Stdin = std::move(line->stdinText),
                                        .IdleTimeoutSec = line->idleTimeoutSec}});
  }
  return out;
}

}  // namespace zud::agent
