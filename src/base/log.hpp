#pragma once
// The process-wide key=value logger: one line per record on standard output,
//   time=2026-12-15T16:04:05.123+01:00 level=INFO msg="connected to zud server" broker=wss://h/mqtt
// Values are bare unless they need quoting (then they are written like %q).
// Records below INFO are not written. Safe for use from any thread: each record is one write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace zud::log {

enum class Level { Debug, Info, Warn, Error };

// One attribute of a record: a key and a text, integer or flag.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, bool>;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  Attr(std::string_view k, bool b) : key(k), value(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Attr(std::string_view k, I i)
      : key(k), value(static_cast<std::int64_t>(i)) {}

  std::string_view key;
  Value value;
};

class Logger {
 public:
  // Receives each finished line, line feed included.
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard output, one write(2) per line.
  Logger();
  // A null sink writes to standard output, a null clock reads the system clock.
  explicit Logger(Sink sink, Clock clock = nullptr);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

 private:
  Sink sink_;
  Clock clock_;
  // Shared by copies, which write to the same sink.
  std::shared_ptr<std::mutex> mu_;
};

// The process-wide default logger (stdout until the entry installs its own).
std::shared_ptr<const Logger> Default();
void SetDefault(std::shared_ptr<const Logger> logger);

}  // namespace zud::log
