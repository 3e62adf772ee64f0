// Topic checks: names, filters and matching. Input: "filter \0 topic".
#include "mqtt/topic.hpp"
#include "fuzz/fuzz.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  const std::string_view in = fuzz::AsText(data, size);
  const auto cut = in.find('\n');
  const std::string_view filter = in.substr(0, cut);
  const std::string_view topic = cut == std::string_view::npos ? in : in.substr(cut + 1);
  const bool nameOk = mqtt::ValidateTopicName(topic).has_value();
  const bool filterOk = mqtt::ValidateTopicFilter(filter).has_value();
  const bool matches = mqtt::TopicMatches(filter, topic);
  // Every valid name is a valid filter that matches itself.
  if (nameOk) {
    fuzz::Require(mqtt::ValidateTopicFilter(topic).has_value(), "a name is a filter");
    fuzz::Require(mqtt::TopicMatches(topic, topic), "a name matches itself");
    if (filterOk && !topic.starts_with('$')) {
      fuzz::Require(mqtt::TopicMatches("#", topic), "# matches every topic");
    }
  }
  if (filterOk && nameOk) {
    // Without wildcards a filter matches exactly its own name; '+' stands for one level, so
    // without '#' a match has as many levels as the filter.
    if (filter.find_first_of("+#") == std::string_view::npos) {
      fuzz::Require(matches == (filter == topic), "a plain filter matches only itself");
    }
    if (matches && filter.find('#') == std::string_view::npos) {
      fuzz::Require(std::count(filter.begin(), filter.end(), '/') ==
                        std::count(topic.begin(), topic.end(), '/'),
                    "a match without # has the filter's levels");
    }
  }
  return 0;
}
