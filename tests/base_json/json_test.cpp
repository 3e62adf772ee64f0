#include "base/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace zud::json {
namespace {

struct Rec {
  std::string Name;
  bool On = false;
  std::int64_t Count = 0;
  std::string Note;
};

constexpr std::array<Field<Rec>, 4> kRecFields{{
    {"name", &Rec::Name},
    {"on", &Rec::On},
    {"count_max", &Rec::Count},
    {"note", &Rec::Note, true},
}};

Expected<Rec> decode(std::string_view text) { return Decode<Rec>(text, kRecFields); }

struct ReadCase {
  std::string name;
  std::string input;
  Rec want;
};

class ReadOk : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadOk, Decodes) {
  const auto& c = GetParam();
  auto got = decode(c.input);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->Name, c.want.Name);
  EXPECT_EQ(got->On, c.want.On);
  EXPECT_EQ(got->Count, c.want.Count);
  EXPECT_EQ(got->Note, c.want.Note);
}

INSTANTIATE_TEST_SUITE_P(
    Json, ReadOk,
    testing::Values(
        ReadCase{
            "plain", R"({"name":"a","on":true,"count_max":42,"note":"n"})", {"a", true, 42, "n"}},
        ReadCase{"white_space_around", " \t\r\n{ \"name\" : \"a\" ,\n\"on\":false } \n", {"a"}},
        ReadCase{"empty_object", "{}", {}}, ReadCase{"null_whole_input", "null", {}},
        ReadCase{"null_with_space", "  null \n", {}},
        ReadCase{
            "null_member_keeps", R"({"name":"a","name":null,"on":null,"count_max":null})", {"a"}},
        ReadCase{"duplicate_last_wins",
                 R"({"name":"a","name":"b","count_max":1,"count_max":2})",
                 {"b", false, 2}},
        ReadCase{"capital_keys", R"({"NAME":"a","On":true,"COUNT_MAX":7})", {"a", true, 7}},
        ReadCase{"exact_match_preferred_any_order", R"({"Name":"x","name":"y"})", {"y"}},
        ReadCase{"case_match_then_exact_last_wins", R"({"name":"y","Name":"x"})", {"x"}},
        ReadCase{"non_letter_must_match", "{\"n\xC3\xA1me\":\"x\",\"\xC5\xBFon\":true}", {}},
        ReadCase{"unknown_keys_ignored",
                 R"({"x":[1,{"y":[true,false,null,"s\"]"]}],"z":{},"w":[],"name":"a","v":-1.5e+3})",
                 {"a"}},
        ReadCase{"underscore_must_match", R"({"countmax":5,"count-max":6})", {}},
        ReadCase{"int64_max", R"({"count_max":9223372036854775807})", {"", false, INT64_MAX}},
        ReadCase{"int64_min", R"({"count_max":-9223372036854775808})", {"", false, INT64_MIN}},
        ReadCase{"minus_zero", R"({"count_max":-0})", {}},
        ReadCase{"escapes",
                 R"({"name":"\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00"})",
                 {"\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
        ReadCase{"lone_high_surrogate",
                 R"({"name":"a\ud800b"})",
                 {"a\xEF\xBF\xBD"
                  "b"}},
        ReadCase{"lone_low_surrogate", R"({"name":"\udc00"})", {"\xEF\xBF\xBD"}},
        ReadCase{
            "high_then_pair", R"({"name":"\ud800\ud83d\ude00"})", {"\xEF\xBF\xBD\xF0\x9F\x98\x80"}},
        ReadCase{"high_then_escaped_ascii",
                 R"({"name":"\ud800\u0041"})",
                 {"\xEF\xBF\xBD"
                  "A"}},
        ReadCase{"invalid_utf8_each_byte",
                 "{\"name\":\"a\xFF\xFE"
                 "b\xC3\"}",
                 {"a\xEF\xBF\xBD\xEF\xBF\xBD"
                  "b\xEF\xBF\xBD"}},
        ReadCase{"truncated_sequence_bytes",
                 "{\"name\":\"\xE2\x82"
                 "x\"}",
                 {"\xEF\xBF\xBD\xEF\xBF\xBD"
                  "x"}},
        ReadCase{"encoded_surrogate_bytes",
                 "{\"name\":\"\xED\xA0\x80\"}",
                 {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        ReadCase{"valid_utf8_kept",
                 "{\"name\":\"gr\xC3\xBC\xC3\x9F \xE2\x80\xA8\"}",
                 {"gr\xC3\xBC\xC3\x9F \xE2\x80\xA8"}},
        ReadCase{"huge_exponent_unknown_key", R"({"x":1e99999999999,"name":"a"})", {"a"}},
        ReadCase{"deep_nesting_unknown_key",
                 "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
                 {}}),
    [](const auto& info) { return info.param.name; });

struct FailCase {
  std::string name;
  std::string input;
  std::string error;
};

class ReadFail : public testing::TestWithParam<FailCase> {};

TEST_P(ReadFail, Fails) {
  const auto& c = GetParam();
  auto got = decode(c.input);
  ASSERT_FALSE(got.has_value()) << c.input;
  EXPECT_EQ(got.error().text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Json, ReadFail,
    testing::Values(
        FailCase{"empty", "", "json endet unerwartet"},
        FailCase{"only_space", "  \n", "json endet unerwartet"},
        FailCase{"truncated_object", R"({"name":"a")", "json endet unerwartet"},
        FailCase{"truncated_string", R"({"name":"a)", "json endet unerwartet"},
        FailCase{"array", "[1,2]", "objekt erwartet, array gefunden"},
        FailCase{"string", R"("x")", "objekt erwartet, text gefunden"},
        FailCase{"number", "1", "objekt erwartet, zahl gefunden"},
        FailCase{"bool", "true", "objekt erwartet, wahrheitswert gefunden"},
        FailCase{"broken_array_syntax_wins", "[1,", "json endet unerwartet"},
        FailCase{"trailing_garbage", "{} x",
                 "ungültiges zeichen \"x\" nach dem json-wert an position 3"},
        FailCase{"two_values", "{}{}", "ungültiges zeichen \"{\" nach dem json-wert an position 2"},
        FailCase{"null_then_garbage", "nullx",
                 "ungültiges zeichen \"x\" nach dem json-wert an position 4"},
        FailCase{"bom", "\xEF\xBB\xBF{}", "ungültiges zeichen \"\\ufeff\" in json an position 0"},
        FailCase{"text_gets_number", R"({"name":1})",
                 "feld \"name\": text erwartet, zahl gefunden"},
        FailCase{"text_gets_bool", R"({"name":true})",
                 "feld \"name\": text erwartet, wahrheitswert gefunden"},
        FailCase{"text_gets_object", R"({"name":{}})",
                 "feld \"name\": text erwartet, objekt gefunden"},
        FailCase{"flag_gets_string", R"({"on":"true"})",
                 "feld \"on\": wahrheitswert erwartet, text gefunden"},
        FailCase{"flag_gets_number", R"({"on":1})",
                 "feld \"on\": wahrheitswert erwartet, zahl gefunden"},
        FailCase{"int_gets_string", R"({"count_max":"30"})",
                 "feld \"count_max\": ganze zahl erwartet, text gefunden"},
        FailCase{"int_fraction", R"({"count_max":30.0})",
                 "feld \"count_max\": ganze zahl im 64-bit-bereich erwartet, 30.0 gefunden"},
        FailCase{"int_exponent", R"({"count_max":3e1})",
                 "feld \"count_max\": ganze zahl im 64-bit-bereich erwartet, 3e1 gefunden"},
        FailCase{"int_above_max", R"({"count_max":9223372036854775808})",
                 "feld \"count_max\": ganze zahl im 64-bit-bereich erwartet, "
                 "9223372036854775808 gefunden"},
        FailCase{"int_below_min", R"({"count_max":-9223372036854775809})",
                 "feld \"count_max\": ganze zahl im 64-bit-bereich erwartet, "
                 "-9223372036854775809 gefunden"},
        FailCase{"int_far_above", R"({"count_max":123456789012345678901234567890})",
                 "feld \"count_max\": ganze zahl im 64-bit-bereich erwartet, "
                 "123456789012345678901234567890 gefunden"},
        FailCase{"type_error_then_syntax_error", R"({"name":1,)", "json endet unerwartet"},
        FailCase{"first_type_error_reported", R"({"on":1,"name":2})",
                 "feld \"on\": wahrheitswert erwartet, zahl gefunden"},
        FailCase{"leading_zero", R"({"count_max":01})",
                 "ungültiges zeichen \"1\" in json an position 14"},
        FailCase{"plus_sign", R"({"count_max":+1})",
                 "ungültiges zeichen \"+\" in json an position 13"},
        FailCase{"bare_minus", R"({"count_max":-})",
                 "ungültiges zeichen \"}\" in json an position 14"},
        FailCase{"trailing_comma", R"({"name":"a",})",
                 "ungültiges zeichen \"}\" in json an position 12"},
        FailCase{"single_quotes", R"({'name':'a'})",
                 "ungültiges zeichen \"'\" in json an position 1"},
        FailCase{"raw_control_char", "{\"name\":\"a\nb\"}",
                 "ungültiges zeichen \"\\n\" in json an position 10"},
        FailCase{"bad_escape", R"({"name":"\x"})",
                 "ungültiges zeichen \"x\" in json an position 10"},
        FailCase{"short_unicode_escape", R"({"name":"\u12"})",
                 "ungültige escape-sequenz in json an position 9"},
        FailCase{"literal_typo", R"({"on":tru})", "ungültiges zeichen \"}\" in json an position 9"},
        FailCase{"missing_colon", R"({"name" "a"})",
                 "ungültiges zeichen \"\\\"\" in json an position 8"},
        FailCase{"unclosed_nested_unknown", R"({"x":[{"a":1]})",
                 "ungültiges zeichen \"]\" in json an position 12"},
        FailCase{"nan", R"({"x":NaN})", "ungültiges zeichen \"N\" in json an position 5"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonRead, FailureLeavesNoPartialRecord) {
  // The record is only handed out on success.
  auto got = decode(R"({"name":"a","on":"x"})");
  ASSERT_FALSE(got.has_value());
}

TEST(JsonRead, KeyMatchesOnlyLettersIgnoringCase) {
  EXPECT_TRUE(KeyMatches("AGENT_ID", "agent_id"));
  EXPECT_TRUE(KeyMatches("Agent_Id", "agent_id"));
  EXPECT_FALSE(KeyMatches("AGENTID", "agent_id"));
  EXPECT_FALSE(KeyMatches("agent_id ", "agent_id"));
  EXPECT_FALSE(KeyMatches("agent_i", "agent_id"));
  EXPECT_FALSE(KeyMatches("", "u"));
  EXPECT_TRUE(KeyMatches("U", "u"));
  EXPECT_TRUE(KeyMatches("\xE2\x84\xAA", "k"));  // KELVIN SIGN
  EXPECT_TRUE(KeyMatches("\xC5\xBF", "s"));      // LONG S
  EXPECT_FALSE(KeyMatches("\xC5\xBF", "t"));
  EXPECT_FALSE(KeyMatches("\xC3\x9C", "u"));  // U with diaeresis is another letter
}

// ---- writing ----

std::string str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

struct EscapeCase {
  std::string name;
  std::string input;
  std::string want;
};

class Escapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escapes, Written) { EXPECT_EQ(str(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Json, Escapes,
    testing::Values(
        EscapeCase{"empty", "", R"("")"}, EscapeCase{"plain", "hello world", R"("hello world")"},
        EscapeCase{"quote_backslash", "a\"b\\c", R"("a\"b\\c")"},
        EscapeCase{"short_controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        EscapeCase{"other_controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        EscapeCase{"del_and_slash_kept", "\x7f/", "\"\x7f/\""},
        EscapeCase{"html", "<a href=\"x\">&</a>",
                   R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        EscapeCase{"line_separators",
                   "a\xE2\x80\xA8"
                   "b\xE2\x80\xA9"
                   "c",
                   R"("a\u2028b\u2029c")"},
        EscapeCase{"valid_utf8_kept", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        EscapeCase{"invalid_bytes_each_replaced", "a\xFF\xC3(b\xE2\x82",
                   "\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"encoded_surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"two_byte_start_at_end", "ab\xC3", "\"ab\xEF\xBF\xBD\""},
        EscapeCase{"two_byte_start_before_ascii",
                   "\xC3"
                   "a\xC3\xA4",
                   "\"\xEF\xBF\xBD"
                   "a\xC3\xA4\""},
        EscapeCase{"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        // Specials at every position of an eight-byte word, so the word scan cannot skip one.
        EscapeCase{"special_in_long_run", "abcdefgh<bcdefghabcdefg>abcdefgh&",
                   R"("abcdefgh\u003cbcdefghabcdefg\u003eabcdefgh\u0026")"},
        EscapeCase{"control_after_words", "0123456789abcdef\x1f", R"("0123456789abcdef\u001f")"},
        EscapeCase{"high_byte_after_words",
                   "0123456789abcdef\xFF"
                   "0123456",
                   "\"0123456789abcdef\xEF\xBF\xBD"
                   "0123456\""}),
    [](const auto& info) { return info.param.name; });

TEST(JsonWrite, EverySpecialAtEveryOffset) {
  // Cross-checks the scans against the byte rules for each position: 40 bytes go through the
  // 16-byte (SSE2) and the 8-byte word loop and the byte-wise tail, or through the word loop
  // alone in the portable build (test_base_json_portable, and every build without SSE2).
  const std::string specials[] = {
      "\"", "\\", "<", ">", "&", "\n", std::string(1, '\0'), "\x1f", "\xFF", "\xE2\x80\xA8"};
  const std::string escaped[] = {"\\\"", "\\\\",    "\\u003c", "\\u003e",      "\\u0026",
                                 "\\n",  "\\u0000", "\\u001f", "\xEF\xBF\xBD", "\\u2028"};
  for (std::size_t k = 0; k < std::size(specials); ++k) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'x');
      const std::string after(39 - at, 'y');
      EXPECT_EQ(str(before + specials[k] + after), "\"" + before + escaped[k] + after + "\"")
          << "special " << k << " at " << at;
    }
  }
}

TEST(JsonWrite, CompactMembersInOrderWithOmission) {
  Rec r{"n", false, 0, ""};
  EXPECT_EQ(Encode<Rec>(r, kRecFields), R"({"name":"n","on":false,"count_max":0})");
  r = {"", true, -5, "x"};
  EXPECT_EQ(Encode<Rec>(r, kRecFields), R"({"name":"","on":true,"count_max":-5,"note":"x"})");
  r.Count = INT64_MIN;
  EXPECT_EQ(Encode<Rec>(r, kRecFields),
            R"({"name":"","on":true,"count_max":-9223372036854775808,"note":"x"})");
}

TEST(JsonWrite, OmitsEveryEmptyKind) {
  constexpr std::array<Field<Rec>, 3> allOmit{{
      {"name", &Rec::Name, true},
      {"on", &Rec::On, true},
      {"count_max", &Rec::Count, true},
  }};
  EXPECT_EQ(Encode<Rec>(Rec{}, allOmit), "{}");
  EXPECT_EQ(Encode<Rec>(Rec{}, allOmit, Layout::Indented), "{}");
  EXPECT_EQ(Encode<Rec>(Rec{"a", true, 1, ""}, allOmit), R"({"name":"a","on":true,"count_max":1})");
}

TEST(JsonWrite, Indented) {
  Rec r{"a<b", true, 3, ""};
  EXPECT_EQ(Encode<Rec>(r, kRecFields, Layout::Indented),
            "{\n  \"name\": \"a\\u003cb\",\n  \"on\": true,\n  \"count_max\": 3\n}");
}

TEST(JsonWrite, RoundTrip) {
  Rec r{std::string("\x01<\"\\\xE2\x80\xA8\xC3\xBC", 9), true, INT64_MAX, "\t"};
  auto back = decode(Encode<Rec>(r, kRecFields));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->Name, r.Name);
  EXPECT_EQ(back->Count, INT64_MAX);
  EXPECT_EQ(back->Note, "\t");
  auto indented = decode(Encode<Rec>(r, kRecFields, Layout::Indented));
  ASSERT_TRUE(indented.has_value());
  EXPECT_EQ(indented->Name, r.Name);
}

}  // namespace
}  // namespace zud::json
