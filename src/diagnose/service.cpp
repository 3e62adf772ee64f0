// The service step: whether `zud-agent run` runs, by the spool's lock, the state file and the
// service manager; the login step asks the same before it logs in.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <sstream>

#include "base/file.hpp"
#include "base/text.hpp"
#include "diagnose/checker.hpp"
#include "exec/program.hpp"
#include "i18n/i18n.hpp"
#include "setup/service.hpp"
#include "spool/spool.hpp"

namespace zud::diagnose {
namespace {

std::int64_t number(std::string_view text) {
  text = TrimSpace(text);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// The process holding an exclusive flock on `path` (/proc/locks), or 0. The lock a spool
// takes in its directory tells that a `zud-agent run` works there.
std::int64_t lockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  auto locks = ReadFile("/proc/locks");
  if (!locks) return 0;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::istringstream lines(*locks);
  std::string line;
  while (std::getline(lines, line)) {
    // "1: FLOCK  ADVISORY  WRITE 812 fe:00:1068937 0 EOF"; waiters have "->" after the number.
    std::istringstream fields(line);
    std::string index, kind, mode, access, pid, where;
    fields >> index >> kind >> mode >> access >> pid >> where;
    if (kind == "FLOCK" && access == "WRITE" && where == file) return number(pid);
  }
  return 0;
}

// What the service manager says about the service.
void askManager(ServiceProbe& p) {
  const std::string name(setup::kServiceName);
  if (exec::LookPath("systemctl")) {
    p.manager = ServiceProbe::Manager::Systemd;
    // "active", "inactive", "failed", ...; nothing when systemd does not run.
    auto state = exec::RunProgram("systemctl", {"is-active", name}, exec::Capture::Stdout);
    p.managerState = std::string(TrimSpace(state.output.substr(0, state.output.find('\n'))));
    p.managerActive = p.managerState == "active" || p.managerState == "reloading";
    if (p.managerActive) {
      auto pid = exec::RunProgram("systemctl", {"show", "-p", "MainPID", "--value", name},
                                  exec::Capture::Stdout);
      if (!pid.err) p.managerPid = number(pid.output);
    }
    return;
  }
  if (setup::usesOpenRC() || exec::LookPath("rc-service")) {
    p.manager = ServiceProbe::Manager::OpenRC;
    auto status = exec::RunProgram("rc-service", {name, "status"}, exec::Capture::Stdout);
    p.managerActive = !status.err;
    p.managerState = p.managerActive ? "started" : "stopped";
  }
}

// The state file of the service that runs, or why there is none.
void readState(ServiceProbe& p) {
  auto text = ReadFile(p.stateFile);
  if (!text) {
    p.stateProblem = text.error().text();
    return;
  }
  auto s = state::Decode(*text);
  if (!s) {
    p.stateProblem = p.stateFile + ": " + s.error().text();
    return;
  }
  if (!state::Alive(*s)) {
    p.stateProblem = i18n::TfUtf8("%s is from process %d, which has ended",
                                  "%s ist von Prozess %d, der beendet ist", p.stateFile, s->pid);
    return;
  }
  p.state = std::move(*s);
}

// How long the process has run, in seconds; -1 when unknown.
std::int64_t runningFor(std::int64_t pid) {
  const std::int64_t start = state::ProcStart(pid);
  auto uptime = ReadFile("/proc/uptime");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (start <= 0 || !uptime || ticks <= 0) return -1;
  const std::int64_t up = number(uptime->substr(0, uptime->find('.')));
  return up >= start / ticks ? up - start / ticks : -1;
}

std::string managerWords(const ServiceProbe& p) {
  switch (p.manager) {
    case ServiceProbe::Manager::Systemd:
      return "systemd: " +
             (p.managerState.empty() ? i18n::TUtf8("no answer", "keine Antwort") : p.managerState);
    case ServiceProbe::Manager::OpenRC:
      return "OpenRC: " + p.managerState;
    case ServiceProbe::Manager::None:
      break;
  }
  return i18n::TUtf8("no service manager", "kein Dienstverwalter");
}

}  // namespace

std::int64_t ServiceProbe::Pid() const {
  if (lockHolder > 0) return lockHolder;
  if (state) return state->pid;
  return managerPid;
}

ServiceProbe ProbeService(const Options& o) {
  const auto started = Clock::now();
  ServiceProbe p;
  const std::string dir = o.spoolDir.empty() ? std::string(spool::kDefaultDir) : o.spoolDir;
  // The spool's lock file (spool.cpp).
  p.lockHolder = lockHolder(dir + "/lock");
  p.stateFile = o.stateFile.empty() ? std::string(state::kFile) : o.stateFile;
  readState(p);
  askManager(p);
  p.took = Clock::now() - started;
  return p;
}

boost::asio::awaitable<void> CheckService(Checker& c) {
  const ServiceProbe& p = c.Service();
  const auto started = Clock::now() - p.took;
  const bool systemd = p.manager == ServiceProbe::Manager::Systemd && !p.managerState.empty();
  const bool openrc = p.manager == ServiceProbe::Manager::OpenRC;
  const std::int64_t pid = p.Pid();
  // A process of the service, or the manager's word for it.
  const bool runs = p.lockHolder > 0 || p.state.has_value();
  if (runs || p.managerActive) {
    const std::int64_t age = pid > 0 ? runningFor(pid) : -1;
    std::string detail = pid <= 0  ? i18n::TUtf8("running", "läuft")
                         : age < 0 ? i18n::TfUtf8("running: process %d", "läuft: Prozess %d", pid)
                                   : i18n::TfUtf8("running: process %d, for %s",
                                                  "läuft: Prozess %d, seit %s", pid, Span(age));
    detail += " (" + managerWords(p) + ")";
    if (runs && (systemd || openrc) && !p.managerActive) {
      // Started by hand: it does not come back after a reboot or a crash.
      c.Add("service", Result::Warn, std::move(detail),
            systemd ? i18n::TUtf8("it runs outside the service manager: stop it, then "
                                  "systemctl start zud-agent",
                                  "er läuft außerhalb des Dienstverwalters: ihn beenden, dann "
                                  "systemctl start zud-agent")
                    : i18n::TUtf8("it runs outside the service manager: stop it, then "
                                  "rc-service zud-agent start",
                                  "er läuft außerhalb des Dienstverwalters: ihn beenden, dann "
                                  "rc-service zud-agent start"),
            started);
      co_return;
    }
    c.Add("service", Result::Ok, std::move(detail), "", started);
    co_return;
  }
  std::string advice;
  if (systemd) {
    advice = i18n::TUtf8(
        "see why in systemctl status zud-agent and journalctl -u zud-agent, then "
        "systemctl start zud-agent",
        "den Grund in systemctl status zud-agent und journalctl -u zud-agent "
        "nachsehen, dann systemctl start zud-agent");
  } else if (openrc) {
    advice = i18n::TUtf8(
        "see why in rc-service zud-agent status and the system log, then "
        "rc-service zud-agent start",
        "den Grund in rc-service zud-agent status und im Systemprotokoll "
        "nachsehen, dann rc-service zud-agent start");
  } else {
    advice = i18n::TUtf8("start it: zud-agent run (enrolling installs it as a service)",
                         "ihn starten: zud-agent run (die Einrichtung installiert ihn als Dienst)");
  }
  c.Add("service", Result::Fail,
        i18n::TUtf8("not running", "läuft nicht") + " (" + managerWords(p) + ")", std::move(advice),
        started);
}

}  // namespace zud::diagnose
