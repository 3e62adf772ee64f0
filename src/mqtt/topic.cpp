#include "mqtt/topic.hpp"

namespace zud::mqtt {
namespace {

constexpr std::size_t kMaxTopic = 65535;

Status checkCommon(std::string_view s, std::string_view what) {
  if (s.empty()) return Fail(std::string(what) + " is empty");
  if (s.size() > kMaxTopic) return Fail(std::string(what) + " is longer than 65535 bytes");
  if (s.find('\0') != std::string_view::npos) {
    return Fail(std::string(what) + " contains a NUL character");
  }
  return {};
}

// Splits off the level up to the next "/"; `rest` loses it and the separator.
std::string_view nextLevel(std::string_view& rest, bool& more) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    const auto level = rest;
    rest = {};
    more = false;
    return level;
  }
  const auto level = rest.substr(0, slash);
  rest.remove_prefix(slash + 1);
  more = true;
  return level;
}

}  // namespace

Status ValidateTopicName(std::string_view topic) {
  if (auto s = checkCommon(topic, "topic"); !s) return s;
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return Fail("topic contains a wildcard character");
  }
  return {};
}

Status ValidateTopicFilter(std::string_view filter) {
  if (auto s = checkCommon(filter, "topic filter"); !s) return s;
  std::string_view rest = filter;
  bool more = true;
  while (more) {
    const auto level = nextLevel(rest, more);
    if (level == "#") {
      if (more) return Fail("topic filter has \"#\" before its last level");
    } else if (level != "+" && level.find_first_of("+#") != std::string_view::npos) {
      return Fail("topic filter has a wildcard inside a level");
    }
  }
  return {};
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  bool moreFilter = true;
  bool moreTopic = true;
  while (moreFilter) {
    const auto f = nextLevel(filter, moreFilter);
    if (f == "#") return true;  // also matches the parent level itself ("a/#" matches "a")
    if (!moreTopic) return false;
    const auto t = nextLevel(topic, moreTopic);
    if (f != "+" && f != t) return false;
  }
  return !moreTopic;
}

}  // namespace zud::mqtt
