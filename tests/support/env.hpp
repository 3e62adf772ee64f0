#pragma once
// Environment variables set (or, with nullopt, unset) for one test and restored afterwards,
// the time zone's included.

#include <stdlib.h>

#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zud::test {

class ScopedEnv {
 public:
  using Setting = std::pair<const char*, std::optional<std::string>>;

  explicit ScopedEnv(std::initializer_list<Setting> settings) {
    for (const auto& [name, value] : settings) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
    ::tzset();
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
    ::tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<Setting> saved_;
};

}  // namespace zud::test
