#pragma once
// Installs a process-wide logger that keeps its lines for the test, and puts the previous
// logger back afterwards.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace zud::test {

class LogCapture {
 public:
  LogCapture() : previous_(log::Default()) {
    log::SetDefault(std::make_shared<const log::Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    }));
  }
  ~LogCapture() { log::SetDefault(previous_); }

  // Waits up to 10 s for at least n lines; returns the lines seen by then.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::shared_ptr<const log::Logger> previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The part of a log line after its time stamp.
inline std::string WithoutTime(const std::string& line) {
  const auto at = line.find(" level=");
  return at == std::string::npos ? line : line.substr(at + 1);
}

}  // namespace zud::test
