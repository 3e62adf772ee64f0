#include "app/status.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/file.hpp"
#include "i18n/i18n.hpp"

namespace zud::app {
namespace {

// "2026-12-17 22:40:01", local time.
std::string clockTime(std::int64_t micros) {
  const std::time_t t = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// "3d4h", "2h5m", "5m3s", "12s": the time since, in whole seconds, its two largest units.
std::string elapsed(std::int64_t fromMicros, std::int64_t nowMicros) {
  std::int64_t s = nowMicros > fromMicros ? (nowMicros - fromMicros) / 1'000'000 : 0;
  const std::int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60;
  s %= 60;
  if (d > 0) return std::to_string(d) + "d" + std::to_string(h) + "h";
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

std::string lastError(const state::Snapshot& s) {
  if (s.lastError.empty())
    return i18n::T("Last connection error: none.", "Letzter Verbindungsfehler: keiner.");
  return i18n::Tf("Last connection error: %s (%s).", "Letzter Verbindungsfehler: %s (%s).",
                  s.lastError, clockTime(s.lastErrorAt));
}

void errorLine(std::ostream& err, const std::string& text) {
  err << i18n::T("Error:", "Fehler:") + ' ' + text + '\n';
  err.flush();
}

}  // namespace

std::vector<std::string> StatusLines(const state::Snapshot& s, std::int64_t now) {
  std::vector<std::string> lines;
  lines.push_back(i18n::Tf("zud-agent %s is running (process %d).",
                           "zud-agent %s läuft (Prozess %d).", s.version, s.pid));
  if (s.connected) {
    lines.push_back(i18n::Tf("Connected to %s (%s) since %s (%s).",
                             "Verbunden mit %s (%s) seit %s (%s).", s.broker, s.address,
                             clockTime(s.since), elapsed(s.since, now)));
  } else {
    lines.push_back(i18n::Tf("Not connected to %s since %s (%s).",
                             "Nicht verbunden mit %s seit %s (%s).", s.broker, clockTime(s.since),
                             elapsed(s.since, now)));
  }
  lines.push_back(lastError(s));
  lines.push_back(i18n::Tf("Reconnections: %d.", "Wiederverbindungen: %d.", s.reconnections));
  lines.push_back(i18n::Tf("Results waiting for the broker: %d (%d of them in the spool).",
                           "Ergebnisse, die auf den Broker warten: %d (davon %d im Spool).",
                           s.resultsWaiting, s.resultsSpooled));
  if (s.command.empty()) {
    lines.push_back(i18n::T("Running command: none.", "Laufendes Kommando: keines."));
  } else {
    lines.push_back(i18n::Tf("Running command: %s (for %s).", "Laufendes Kommando: %s (seit %s).",
                             s.command, elapsed(s.commandStarted, now)));
  }
  return lines;
}

int ShowStatus(const std::string& file, std::ostream& out, std::ostream& err) {
  if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
    out << i18n::Tf("zud-agent is not running (no state file %s).",
                    "zud-agent läuft nicht (keine Zustandsdatei %s).", file)
        << '\n';
    out.flush();
    return kStatusNotRunning;
  }
  auto text = ReadFile(file);
  if (!text) {
    if (::geteuid() != 0) {
      errorLine(err, i18n::T("zud-agent status needs root (sudo zud-agent status).",
                             "zud-agent status benötigt root (sudo zud-agent status)."));
    } else {
      errorLine(err, text.error().text());
    }
    return kStatusUnknown;
  }
  auto snapshot = state::Decode(*text);
  if (!snapshot) {
    errorLine(err, file + ": " + snapshot.error().text());
    return kStatusUnknown;
  }
  if (!state::Alive(*snapshot)) {
    out << i18n::Tf("zud-agent is not running (process %d has ended).",
                    "zud-agent läuft nicht (Prozess %d ist beendet).", snapshot->pid)
        << '\n'
        << lastError(*snapshot) << '\n';
    out.flush();
    return kStatusNotRunning;
  }
  for (const auto& line : StatusLines(*snapshot, state::NowMicros())) out << line << '\n';
  out.flush();
  return snapshot->connected ? kStatusConnected : kStatusNotConnected;
}

}  // namespace zud::app
