#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuoteCase {
  std::string name;
  std::string in;
  std::string want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) { EXPECT_EQ(zud::Quote(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    testing::Values(
        QuoteCase{"empty", "", R"("")"}, QuoteCase{"plain", "HELP", R"("HELP")"},
        QuoteCase{"blank", "a b", R"("a b")"},
        QuoteCase{"quoteAndBackslash", R"(say "hi" \ now)", R"("say \"hi\" \\ now")"},
        QuoteCase{"letterEscapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"otherControls", std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
        QuoteCase{"delete", "\x7f", R"("\x7f")"},
        QuoteCase{"invalidBytes",
                  "a\xff\xfe"
                  "b",
                  R"("a\xff\xfeb")"},
        QuoteCase{"loneContinuation", "\x80", R"("\x80")"},
        QuoteCase{"truncatedSequence", "\xe2\x82", R"("\xe2\x82")"},
        QuoteCase{"overlongSlash", "\xc0\xaf", R"("\xc0\xaf")"},
        QuoteCase{"encodedSurrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"aboveUnicode", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"printableNonASCII", "Grüße €", "\"Grüße €\""},
        QuoteCase{"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"replacementCharacterIsPrintable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"c1Control", "\xc2\x85", R"("\u0085")"},
        QuoteCase{"noBreakSpace", "\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"lineSeparator", "\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"zeroWidthSpace", "\xe2\x80\x8b", R"("\u200b")"},
        QuoteCase{"byteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"unassigned", "\xf3\xa0\x80\x80", R"("\U000e0000")"},
        QuoteCase{"privateUsePlane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
        QuoteCase{"mixed", "--Version\n\xff", R"("--Version\n\xff")"}),
    [](const testing::TestParamInfo<QuoteCase>& info) { return info.param.name; });

}  // namespace
