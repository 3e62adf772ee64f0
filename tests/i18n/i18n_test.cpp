#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "support/env.hpp"

namespace {

using zud::i18n::ASCII;
using zud::i18n::isASCII;
using zud::i18n::Lang;
using zud::i18n::langOf;
using zud::i18n::T;
using zud::i18n::Tf;
using zud::i18n::TfUtf8;
using zud::i18n::TUtf8;

// Sets the three locale variables for one test and restores them afterwards; nullopt unsets.
struct LocaleEnv : zud::test::ScopedEnv {
  LocaleEnv(std::optional<std::string> lcAll, std::optional<std::string> lcMessages,
            std::optional<std::string> lang)
      : ScopedEnv({{"LC_ALL", std::move(lcAll)},
                   {"LC_MESSAGES", std::move(lcMessages)},
                   {"LANG", std::move(lang)}}) {}
};

struct LangCase {
  std::string name;
  std::optional<std::string> lcAll, lcMessages, lang;
  std::string want;
};

class LangTest : public testing::TestWithParam<LangCase> {};

TEST_P(LangTest, PicksLanguage) {
  const auto& c = GetParam();
  LocaleEnv env(c.lcAll, c.lcMessages, c.lang);
  EXPECT_EQ(Lang(), c.want);
  EXPECT_EQ(T("Show version", "Version anzeigen"),
            c.want == "de" ? "Version anzeigen" : "Show version");
}

const auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, LangTest,
    testing::Values(LangCase{"nothingSet", none, none, none, "en"},
                    LangCase{"allEmpty", "", "", "", "en"},
                    LangCase{"langGerman", none, none, "de_DE.UTF-8", "de"},
                    LangCase{"langEnglish", none, none, "en_US.UTF-8", "en"},
                    LangCase{"lcAllCBeatsGermanLang", "C", none, "de_DE.UTF-8", "en"},
                    LangCase{"lcAllGermanBeatsEnglishLang", "de_DE.UTF-8", none, "en_US.UTF-8",
                             "de"},
                    LangCase{"blankLcAllSkipped", "   ", none, "de_AT.UTF-8", "de"},
                    LangCase{"tabsAndNewlinesSkipped", "\t\n", "", "de_CH", "de"},
                    LangCase{"lcMessagesBeforeLang", none, "de_DE", "en_GB", "de"},
                    LangCase{"lcMessagesEnglishBeforeLang", none, "POSIX", "de_DE", "en"},
                    LangCase{"trimmedGerman", none, none, "  de_DE.UTF-8 \t", "de"},
                    LangCase{"dotSuffixIsNotGerman", none, none, "de.UTF-8", "en"},
                    LangCase{"upperCase", none, none, "DE", "de"},
                    LangCase{"hyphen", none, none, "de-CH", "de"},
                    LangCase{"danishIsNotGerman", none, none, "da_DK.UTF-8", "en"},
                    LangCase{"germanPrefixWordIsNotGerman", none, none, "deu", "en"}),
    [](const testing::TestParamInfo<LangCase>& info) { return info.param.name; });

TEST(LangOf, Codes) {
  const std::pair<std::string, std::string> cases[] = {
      {"de", "de"},    {"DE", "de"},       {"De_de", "de"},   {"de_DE.UTF-8", "de"},
      {"de-AT", "de"}, {"de.UTF-8", "en"}, {"de@euro", "en"}, {"", "en"},
      {"en_US", "en"}, {"C.UTF-8", "en"},  {"fr_FR", "en"},   {"d", "en"},
  };
  for (const auto& [locale, want] : cases) EXPECT_EQ(langOf(locale), want) << locale;
}

TEST(Lang, IsReadAtEveryCall) {
  LocaleEnv env(none, none, "en_US.UTF-8");
  EXPECT_EQ(T("Error:", "Fehler:"), "Error:");
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(T("Error:", "Fehler:"), "Fehler:");
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(T("Error:", "Fehler:"), "Error:");
}

struct AsciiCase {
  std::string name;
  std::string in;
  std::string want;
};

class AsciiTest : public testing::TestWithParam<AsciiCase> {};

TEST_P(AsciiTest, Reduces) {
  const std::string got = ASCII(GetParam().in);
  EXPECT_EQ(got, GetParam().want);
  EXPECT_TRUE(isASCII(got));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsciiTest,
    testing::Values(
        AsciiCase{"empty", "", ""},
        AsciiCase{"asciiUnchanged", "line 1\nline\t2\r\n\x01", "line 1\nline\t2\r\n\x01"},
        AsciiCase{"umlauts", "äöüÄÖÜß", "aeoeueAeOeUess"},
        AsciiCase{"sentence", "Den Server-Eintrag in ZUD anschließend über die Oberfläche löschen.",
                  "Den Server-Eintrag in ZUD anschliessend ueber die Oberflaeche loeschen."},
        AsciiCase{"ellipsis", "Verbindungstest zu %s …", "Verbindungstest zu %s ..."},
        AsciiCase{"doubleQuotes", "„a“ ”b”", "\"a\" \"b\""},
        AsciiCase{"singleQuotes", "‚a‘ ’", "'a' '"},
        AsciiCase{"symbols", "2×3 → x · y", "2x3 -> x - y"},
        AsciiCase{"noBreakSpace", "a\u00a0b", "a b"}, AsciiCase{"otherDropped", "Café", "Caf"},
        AsciiCase{"capitalSharpSDropped", "GRO\u1E9EE", "GROE"},
        AsciiCase{"emojiDropped", "ok \U0001F600!", "ok !"},
        AsciiCase{"invalidBytesDropped",
                  "a\xff"
                  "b\xc3"
                  "c\x80",
                  "abc"},
        AsciiCase{"truncatedUmlautDropped", "ab\xc3", "ab"},
        AsciiCase{"replacementNotRescanned", "ä…", "ae..."},
        AsciiCase{"mixed", "Größe: 4 MiB → fertig ✓", "Groesse: 4 MiB -> fertig "}),
    [](const testing::TestParamInfo<AsciiCase>& info) { return info.param.name; });

TEST(IsASCII, Bytes) {
  EXPECT_TRUE(isASCII(""));
  EXPECT_TRUE(isASCII(std::string("\x00\x7f", 2)));
  EXPECT_FALSE(isASCII("\x80"));
  EXPECT_FALSE(isASCII("ä"));
  EXPECT_FALSE(isASCII("abc\xff"));
}

TEST(T, ReducesChosenText) {
  {
    LocaleEnv env(none, none, "de_DE.UTF-8");
    EXPECT_EQ(T("Testing connection to %s ...", "Verbindungstest zu %s …"),
              "Verbindungstest zu %s ...");
  }
  {
    LocaleEnv env(none, none, "en_US.UTF-8");
    EXPECT_EQ(T("Testing connection to %s …", "Verbindungstest zu %s …"),
              "Testing connection to %s ...");
  }
}

TEST(Tf, ArgumentsAreNotReduced) {
  LocaleEnv env(none, none, "de_DE.UTF-8");
  EXPECT_EQ(Tf("Installed to %s", "Installiert nach %s …", "/opt/zürich"),
            "Installiert nach /opt/zürich ...");
  EXPECT_EQ(Tf("unknown command %q", "unbekanntes Kommando %q", "Grüß\n"),
            "unbekanntes Kommando \"Grüß\\n\"");
  const zud::Error err("zugriff verweigert: ä");
  EXPECT_EQ(Tf("failed: %v", "fehlgeschlagen: %v", err), "fehlgeschlagen: zugriff verweigert: ä");
  ::setenv("LANG", "C", 1);
  EXPECT_EQ(Tf("unknown command %q", "unbekanntes Kommando %q", ""), "unknown command \"\"");
}

TEST(TUtf8, ChoosesWithoutReducing) {
  {
    LocaleEnv env(none, none, "de_DE.UTF-8");
    EXPECT_EQ(TUtf8("Name lookup …", "Namensauflösung über Größe …"),
              "Namensauflösung über Größe …");
    EXPECT_EQ(
        TfUtf8("%s is not writable for %s", "%s ist für %s nicht beschreibbar", "/tmp/ä", "Jörg"),
        "/tmp/ä ist für Jörg nicht beschreibbar");
  }
  LocaleEnv env(none, none, "C");
  EXPECT_EQ(TUtf8("Name lookup …", "Namensauflösung …"), "Name lookup …");
}

}  // namespace
