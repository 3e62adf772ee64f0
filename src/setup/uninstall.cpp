#include "setup/uninstall.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/format.hpp"
#include "exec/program.hpp"
#include "i18n/i18n.hpp"
#include "setup/console.hpp"
#include "setup/files.hpp"
#include "setup/service.hpp"
#include "spool/spool.hpp"

namespace zud::setup {

namespace {

constexpr std::string_view kConfigDir = "/etc/zud-agent";

// Runs a command with its output discarded; removal does not care how it went.
void runIgnored(std::string_view program, const std::vector<std::string>& args) {
  (void)exec::RunProgram(program, args, exec::Capture::None);
}

std::optional<pid_t> toPid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The parent of a process, from /proc/<pid>/stat (after the name in parentheses: the state,
// then the parent's id).
std::optional<pid_t> parentOf(pid_t pid) {
  Expected<std::string> stat = ReadFile(Format("/proc/%v/stat", pid));
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 2);  // "S 123 ..."
  const auto state = rest.find(' ');
  if (state == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(state + 1);
  return toPid(rest.substr(0, rest.find(' ')));
}

std::optional<pid_t> mainPid() {
  exec::ProgramRun run = exec::RunProgram(
      "systemctl", {"show", "-p", "MainPID", "--value", std::string(kServiceName) + ".service"},
      exec::Capture::Stdout);
  if (run.err) return std::nullopt;
  return toPid(run.output);
}

// This process or the ancestor of it that the service's main process started: the command.
std::optional<pid_t> commandProcess(pid_t main) {
  for (pid_t at = ::getpid();;) {
    const std::optional<pid_t> parent = parentOf(at);
    if (!parent || *parent <= 1) return std::nullopt;
    if (*parent == main) return at;
    at = *parent;
  }
}

// The removal runs as one of the service's commands: the service stops once that command has
// ended and the agent has had time to answer it. A transient unit outside the service waits
// for that; without one the stop is only queued, and then ends the command.
void stopAfterCommand() {
  const std::string unit = std::string(kServiceName) + ".service";
  const std::optional<pid_t> main = mainPid();
  const std::optional<pid_t> command = main ? commandProcess(*main) : std::nullopt;
  if (command) {
    const std::string script = Format("tail --pid=%v -f /dev/null; sleep %v; systemctl stop %s",
                                      *command, kStopGraceSeconds, unit);
    exec::ProgramRun run =
        exec::RunProgram("systemd-run",
                         {"--quiet", "--collect", "--description=zud-agent: stop after its removal",
                          "/bin/sh", "-c", script},
                         exec::Capture::None);
    if (!run.err) return;
  }
  runIgnored("systemctl", {"stop", "--no-block", unit});
}

bool insideService() {
  Expected<std::string> cgroups = ReadFile("/proc/self/cgroup");
  return cgroups && InsideServiceGroup(*cgroups);
}

}  // namespace

bool InsideServiceGroup(std::string_view cgroups) {
  const std::string unit = std::string(kServiceName) + ".service";
  while (!cgroups.empty()) {
    std::string_view line = cgroups.substr(0, cgroups.find('\n'));
    cgroups.remove_prefix(std::min(cgroups.size(), line.size() + 1));
    // hierarchy-id:controllers:path
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    while (!path.empty()) {
      const auto slash = path.find('/');
      if (path.substr(0, slash) == unit) return true;
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  }
  return false;
}

void disableService() {
  const std::string name(kServiceName);
  if (usesOpenRC()) {
    runIgnored("rc-service", {name, "stop"});
    runIgnored("rc-update", {"del", name, std::string(kOpenRCRunlevel)});
    return;
  }
  runIgnored("systemctl", {"disable", "--now", name});
}

Status Uninstall() {
  if (::geteuid() != 0) return Fail("uninstall benötigt root (sudo zud-agent uninstall)");

  // Part of the service itself (a command the agent runs), the removal would be ended by the
  // stop: the service then only leaves the boot here, and stops once the command has ended.
  const bool inside = !usesOpenRC() && insideService();
  if (inside) {
    runIgnored("systemctl", {"disable", std::string(kServiceName)});
  } else {
    disableService();
  }

  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(kConfigDir), ignored);
  // Results still waiting there would go to a server that has forgotten this host.
  std::filesystem::remove_all(std::filesystem::path(spool::kDefaultDir), ignored);

  // Only the unit that enrollment wrote goes; a package's unit stays with the package.
  if (PathExists(kUnitPath)) {
    std::filesystem::remove(std::filesystem::path(kUnitPath), ignored);
    runIgnored("systemctl", {"daemon-reload"});
  }

  // A running copy of this very file is not affected by its removal.
  std::filesystem::remove(std::filesystem::path(kInstalledBinary), ignored);

  PrintLine(i18n::T("zud-agent removed. If installed via apt: `apt remove zud-agent`.",
                    "zud-agent entfernt. Falls per apt installiert: `apt remove zud-agent`."));
  PrintLine(i18n::T("Afterwards delete the server entry in the ZUD web interface.",
                    "Den Server-Eintrag in ZUD anschließend über die Oberfläche löschen."));
  if (inside) stopAfterCommand();
  return {};
}

}  // namespace zud::setup
