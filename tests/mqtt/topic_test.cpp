#include "mqtt/topic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zud::mqtt {
namespace {

TEST(TopicMatches, Table) {
  struct Case {
    std::string filter;
    std::string topic;
    bool match;
  };
  const std::vector<Case> cases = {
      {"zud/a/x/cmd", "zud/a/x/cmd", true},
      {"zud/a/x/cmd", "zud/a/y/cmd", false},
      {"zud/a/x/cmd", "zud/a/x/cmd/more", false},
      {"zud/a/x/cmd/more", "zud/a/x/cmd", false},
      {"zud/a/+/cmd", "zud/a/x/cmd", true},
      {"zud/a/+/cmd", "zud/a//cmd", true},
      {"zud/a/+", "zud/a", false},
      {"zud/a/#", "zud/a", true},
      {"zud/a/#", "zud/a/x/y/z", true},
      {"#", "anything/at/all", true},
      {"+/+", "a/b", true},
      {"+/+", "a/b/c", false},
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"Zud/a", "zud/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
  }
}

TEST(ValidateTopic, Names) {
  EXPECT_TRUE(ValidateTopicName("zud/a/x/res"));
  EXPECT_TRUE(ValidateTopicName("/"));
  EXPECT_EQ(ValidateTopicName("").error().text(), "topic is empty");
  EXPECT_EQ(ValidateTopicName("a/+/b").error().text(), "topic contains a wildcard character");
  EXPECT_EQ(ValidateTopicName("a/#").error().text(), "topic contains a wildcard character");
  EXPECT_EQ(ValidateTopicName(std::string("a\0b", 3)).error().text(),
            "topic contains a NUL character");
  EXPECT_EQ(ValidateTopicName(std::string(65536, 'a')).error().text(),
            "topic is longer than 65535 bytes");
  EXPECT_TRUE(ValidateTopicName(std::string(65535, 'a')));
}

TEST(ValidateTopic, Filters) {
  for (const char* ok : {"a/b", "+", "#", "a/+/b", "a/#", "+/+/#", "a//b"}) {
    EXPECT_TRUE(ValidateTopicFilter(ok)) << ok;
  }
  for (const char* bad : {"a/#/b", "a#", "a/b+", "+a", "#/"}) {
    EXPECT_FALSE(ValidateTopicFilter(bad)) << bad;
  }
  EXPECT_FALSE(ValidateTopicFilter(""));
}

}  // namespace
}  // namespace zud::mqtt
