#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zud::unicode::Decode;
using zud::unicode::IsPrint;
using zud::unicode::IsSpace;
using zud::unicode::kReplacement;

struct DecodeCase {
  std::string name;
  std::string in;
  char32_t code;
  std::size_t size;
  bool valid;
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesFirstCharacter) {
  const auto r = Decode(GetParam().in, 0);
  EXPECT_EQ(r.code, GetParam().code);
  EXPECT_EQ(r.size, GetParam().size);
  EXPECT_EQ(r.valid, GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    testing::Values(DecodeCase{"ascii", "A", U'A', 1, true},
                    DecodeCase{"nul", std::string(1, '\0'), 0, 1, true},
                    DecodeCase{"twoBytes", "\xc3\xa4", 0xE4, 2, true},
                    DecodeCase{"threeBytes", "\xe2\x80\xa6", 0x2026, 3, true},
                    DecodeCase{"fourBytes", "\xf0\x9f\x98\x80", 0x1F600, 4, true},
                    DecodeCase{"largest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
                    DecodeCase{"continuationFirst", "\x80", kReplacement, 1, false},
                    DecodeCase{"overlongTwo", "\xc1\xbf", kReplacement, 1, false},
                    DecodeCase{"overlongThree", "\xe0\x9f\xbf", kReplacement, 1, false},
                    DecodeCase{"overlongFour", "\xf0\x8f\xbf\xbf", kReplacement, 1, false},
                    DecodeCase{"surrogate", "\xed\xbf\xbf", kReplacement, 1, false},
                    DecodeCase{"aboveRange", "\xf4\x90\x80\x80", kReplacement, 1, false},
                    DecodeCase{"f5", "\xf5\x80\x80\x80", kReplacement, 1, false},
                    DecodeCase{"truncated", "\xe2\x80", kReplacement, 1, false},
                    DecodeCase{"badThirdByte", "\xe2\x80\x41", kReplacement, 1, false},
                    DecodeCase{"encodedReplacement", "\xef\xbf\xbd", kReplacement, 3, true}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(Decode, StartsAtPositionAndStopsAtEnd) {
  const std::string s = "a\xc3\xa4";
  EXPECT_EQ(Decode(s, 1).code, 0xE4u);
  EXPECT_EQ(Decode(s, 1).size, 2u);
  // A sequence cut off by the end of the text is one invalid byte.
  EXPECT_FALSE(Decode(std::string_view(s).substr(0, 2), 1).valid);
  EXPECT_EQ(Decode(s, 3).size, 0u);
}

struct PropertyCase {
  std::string name;
  char32_t code;
  bool print;
  bool space;
};

class PropertyTest : public testing::TestWithParam<PropertyCase> {};

TEST_P(PropertyTest, MatchesCharacterDatabase) {
  EXPECT_EQ(IsPrint(GetParam().code), GetParam().print);
  EXPECT_EQ(IsSpace(GetParam().code), GetParam().space);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PropertyTest,
    testing::Values(
        PropertyCase{"letter", U'a', true, false}, PropertyCase{"digit", U'7', true, false},
        PropertyCase{"punctuation", U'!', true, false},
        PropertyCase{"symbolTilde", U'~', true, false},
        PropertyCase{"asciiSpace", U' ', true, true}, PropertyCase{"tab", U'\t', false, true},
        PropertyCase{"lineFeed", U'\n', false, true}, PropertyCase{"nul", 0, false, false},
        PropertyCase{"delete", 0x7F, false, false}, PropertyCase{"nextLine", 0x85, false, true},
        PropertyCase{"noBreakSpace", 0xA0, false, true},
        PropertyCase{"softHyphenIsFormat", 0xAD, false, false},
        PropertyCase{"umlaut", 0xE4, true, false},
        PropertyCase{"combiningMark", 0x301, true, false},
        PropertyCase{"ogham", 0x1680, false, true}, PropertyCase{"enQuad", 0x2000, false, true},
        PropertyCase{"zeroWidthSpace", 0x200B, false, false},
        PropertyCase{"lineSeparator", 0x2028, false, true},
        PropertyCase{"ellipsis", 0x2026, true, false}, PropertyCase{"euro", 0x20AC, true, false},
        PropertyCase{"ideographicSpace", 0x3000, false, true},
        PropertyCase{"cjkRangeStart", 0x4E00, true, false},
        PropertyCase{"cjkRangeInside", 0x7A00, true, false},
        PropertyCase{"hangulInside", 0xAC01, true, false},
        PropertyCase{"surrogate", 0xD800, false, false},
        PropertyCase{"privateUse", 0xE000, false, false},
        PropertyCase{"byteOrderMark", 0xFEFF, false, false},
        PropertyCase{"replacement", 0xFFFD, true, false},
        PropertyCase{"nonCharacter", 0xFFFF, false, false},
        PropertyCase{"emoji", 0x1F600, true, false},
        PropertyCase{"unicode15Addition", 0x1F6DC, true, false},
        PropertyCase{"cjkExtensionB", 0x20000, true, false},
        PropertyCase{"tag", 0xE0001, false, false}, PropertyCase{"largest", 0x10FFFF, false, false},
        PropertyCase{"beyond", 0x110000, false, false}),
    [](const testing::TestParamInfo<PropertyCase>& info) { return info.param.name; });

}  // namespace
