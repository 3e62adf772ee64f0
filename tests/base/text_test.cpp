#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  de_DE.UTF-8 \n", "de_DE.UTF-8"},
      {"a b", "a b"},                  // inner space stays
      {"\u00a0\u2003x\u3000", "x"},    // no-break, em and ideographic space
      {"\u200bx", "\u200bx"},          // zero width space is no white space
      {"\xff x \xfe", "\xff x \xfe"},  // invalid bytes count as text
      {" 6.1.0-13-amd64\n", "6.1.0-13-amd64"},
  };
  for (const auto& c : cases) EXPECT_EQ(zud::TrimSpace(c.in), c.want) << c.in;
}

TEST(LowerASCII, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(zud::LowerASCII("HTTPS://Host:443"), "https://host:443");
  EXPECT_EQ(zud::LowerASCII("DE_at.UTF-8"), "de_at.utf-8");
  EXPECT_EQ(zud::LowerASCII("\u00c4RGER @[`{"),
            "\u00c4rger @[`{");  // Ä stays; no neighbours of A-Z
  EXPECT_EQ(zud::LowerASCII(""), "");
}

TEST(LowerFirst, LowersOnlyALeadingAsciiCapital) {
  EXPECT_EQ(zud::LowerFirst("No such file or directory"), "no such file or directory");
  EXPECT_EQ(zud::LowerFirst("Killed"), "killed");
  EXPECT_EQ(zud::LowerFirst("already lower"), "already lower");
  EXPECT_EQ(zud::LowerFirst("\u00c4rger"), "\u00c4rger");
  EXPECT_EQ(zud::LowerFirst(""), "");
}

}  // namespace
