#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/nosigpipe.hpp"
#include "base/quote.hpp"
#include "base/unicode.hpp"

namespace zud::log {
namespace {

// A value is written bare unless a reader could not tell where it ends or what it holds.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t pos = 0; pos < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7F || b == '=' || b == '"') return true;
      ++pos;
      continue;
    }
    const unicode::Rune r = unicode::Decode(s, pos);
    if (!r.valid || unicode::IsSpace(r.code) || !unicode::IsPrint(r.code)) return true;
    pos += r.size;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void appendValue(std::string& out, const Attr::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    appendText(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else {
    out += std::get<bool>(v) ? "true" : "false";
  }
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// Local time: 2026-12-15T16:04:05.123+01:00, milliseconds truncated, Z for a zero offset.
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t).time_since_epoch().count();
  // floor keeps times before 1970 in the right second.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  out.append(buf, static_cast<std::size_t>(n));
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  out.append(buf, static_cast<std::size_t>(n));
}

void writeStdout(std::string_view line) {
  // One write per line keeps lines from different processes apart; a short write (full
  // pipe, signal) continues where it stopped. A line nobody reads any more (the collector of
  // standard output is gone) is dropped: losing log lines must not cost the service its life.
  while (!line.empty()) {
    const ssize_t n = WriteNoSigpipe(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed log write
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex defaultMu;
std::shared_ptr<const Logger>& defaultLogger() {
  static std::shared_ptr<const Logger> logger = std::make_shared<const Logger>();
  return logger;
}

}  // namespace

Logger::Logger() : Logger(writeStdout) {}

Logger::Logger(Sink sink, Clock clock)
    : sink_(sink ? std::move(sink) : Sink(writeStdout)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      mu_(std::make_shared<std::mutex>()) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (level < Level::Info) return;
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  appendTime(line, clock_());
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendText(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    appendText(line, a.key);
    line += '=';
    appendValue(line, a.value);
  }
  line += '\n';
  // The lock keeps the sink from being entered by two records at once.
  std::lock_guard lock(*mu_);
  sink_(line);
}

std::shared_ptr<const Logger> Default() {
  std::lock_guard lock(defaultMu);
  return defaultLogger();
}

void SetDefault(std::shared_ptr<const Logger> logger) {
  if (!logger) return;
  std::lock_guard lock(defaultMu);
  defaultLogger() = std::move(logger);
}

}  // namespace zud::log
