#include "wire/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace zud::wire {
namespace {

TEST(Topics, AgentIdTakenAsIs) {
  EXPECT_EQ(TopicCmd("a1"), "zud/a/a1/cmd");
  EXPECT_EQ(TopicStatus("a1"), "zud/a/a1/status");
  EXPECT_EQ(TopicInv("a1"), "zud/a/a1/inv");
  EXPECT_EQ(TopicRes("a1"), "zud/a/a1/res");
  // Not escaped or checked.
  EXPECT_EQ(TopicRes("x/+#"), "zud/a/x/+#/res");
  EXPECT_EQ(TopicCmd(""), "zud/a//cmd");
  EXPECT_EQ(kStatusOnline, "online");
  EXPECT_EQ(kStatusOffline, "offline");
}

struct ResultCase {
  std::string name;
  Result result;
  std::string want;
};

class ResultWire : public testing::TestWithParam<ResultCase> {};

TEST_P(ResultWire, Bytes) {
  auto got = Encode(GetParam().result);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, GetParam().want);
}

Result progress(std::string id, std::int64_t bytes) {
  Result r;
  r.ID = std::move(id);
  r.Progress = true;
  r.OutputBytes = bytes;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Wire, ResultWire,
    testing::Values(
        ResultCase{
            "progress", progress("c1", 4194305),
            R"({"id":"c1","output":"","exit_code":0,"progress":true,"output_bytes":4194305})"},
        ResultCase{"progress_zero_bytes", progress("c1", 0),
                   R"({"id":"c1","output":"","exit_code":0,"progress":true})"},
        ResultCase{"final_empty_ok", Result{"c1"}, R"({"id":"c1","output":"","exit_code":0})"},
        ResultCase{"final_with_output_and_status", Result{"c2", "hallo\n", 3},
                   R"({"id":"c2","output":"hallo\n","exit_code":3})"},
        ResultCase{"final_killed", Result{"c3", "partial", -1},
                   R"({"id":"c3","output":"partial","exit_code":-1})"},
        ResultCase{"final_start_error", Result{"c4", "", -1, "fork/exec /bin/sh: kaputt"},
                   R"({"id":"c4","output":"","exit_code":-1,"error":"fork/exec /bin/sh: kaputt"})"},
        ResultCase{"final_truncated", Result{"c5", "x", 0, "", true},
                   R"({"id":"c5","output":"x","exit_code":0,"truncated":true})"},
        ResultCase{"final_all_members", Result{"c6", "o", 1, "e", true},
                   R"({"id":"c6","output":"o","exit_code":1,"error":"e","truncated":true})"},
        ResultCase{"output_escaped", Result{"c7", "<b>&\xFF\xE2\x80\xA8\"\x01"},
                   "{\"id\":\"c7\",\"output\":\"\\u003cb\\u003e\\u0026\xEF\xBF\xBD\\u2028\\\""
                   "\\u0001\",\"exit_code\":0}"},
        ResultCase{"cut_multibyte_char", Result{"c8", "ab\xE2\x82"},
                   "{\"id\":\"c8\",\"output\":\"ab\xEF\xBF\xBD\xEF\xBF\xBD\",\"exit_code\":0}"}),
    [](const auto& info) { return info.param.name; });

// The rules for output text, written out plainly byte by byte: what the fast encoder must match.
std::string referenceString(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;  // of a valid UTF-8 character starting here, else 0
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      len = cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      len = cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const std::string_view ch = s.substr(i, len);
    i += len;
    if (ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9") {
      out += ch == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029";
    } else if (len > 1) {
      out += ch;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const char* shortForm = c == '\b'   ? "\\b"
                                       : c == '\f' ? "\\f"
                                       : c == '\n' ? "\\n"
                                       : c == '\r' ? "\\r"
                                       : c == '\t' ? "\\t"
                                                   : nullptr) {
      out += shortForm;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char esc[7];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// `n` bytes repeating `unit`.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(n + unit.size());
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

struct OutputCase {
  std::string name;
  std::string output;
};

class OutputWire : public testing::TestWithParam<OutputCase> {};

// The encoded output, its size counted beforehand and the bytes appended to a packet under way
// all agree with the plain rules, for the worst and the largest outputs a command can produce.
TEST_P(OutputWire, MatchesThePlainRules) {
  const Result r{.ID = "big", .Output = GetParam().output, .ExitCode = 0, .Truncated = true};
  const std::string want = R"({"id":"big","output":)" + referenceString(r.Output) +
                           R"(,"exit_code":0,"truncated":true})";
  auto got = Encode(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == want) << "first difference at "
                            << std::ranges::mismatch(*got, want).in1 - got->begin();
  EXPECT_EQ(EncodedSize(r), want.size());
  std::string packet = "head";
  AppendEncoded(packet, r);
  EXPECT_TRUE(packet == "head" + want);
}

std::string everyByte() {
  std::string s;
  for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

constexpr std::size_t kCap = 4 * 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Wire, OutputWire,
    testing::Values(
        OutputCase{"every_byte_value", everyByte()},
        OutputCase{"every_escape_class",
                   "\"\\/\b\f\n\r\t\x01\x1f\x7f<>&\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA"
                   "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 plain"},
        OutputCase{"invalid_utf8",
                   "\x80\xBF\xC0\x80\xC1\xBF\xE0\x80\x80\xED\xA0\x80\xF0\x80\x80\x80\xF4\x90"
                   "\x80\x80\xF5\xFE\xFF\xC3\xE2\x82\xF0\x9F\x98"
                   "a\xE2\x80"},
        OutputCase{"escapes_at_every_word_offset", repeat("abcdefg\"", 1000) + repeat("\x01", 9)},
        OutputCase{"nul_bytes_4_MiB", std::string(kCap, '\0')},
        OutputCase{"text_exactly_4_MiB", repeat("Zeile mit Text 0123456789\n", kCap)},
        OutputCase{"text_4_MiB_and_one_byte_cut_in_a_character", repeat("Gr\xC3\xB6\xC3\x9F"
                                                                        "e \xE2\x82\xAC<&>\t",
                                                                        kCap + 1)},
        OutputCase{"random_bytes_1_MiB",
                   [] {
                     std::string s(1 << 20, '\0');
                     std::uint32_t x = 2463534242u;
                     for (auto& c : s) {
                       x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                       c = static_cast<char>(x);
                     }
                     return s;
                   }()}),
    [](const auto& info) { return info.param.name; });

TEST(InventoryWire, Bytes) {
  EXPECT_EQ(*Encode(Inventory{"1.42.3 (Build 1933, 1244a6eae1a5)", "web-01", "6.1.0-18-amd64"}),
            R"j({"agent_version":"1.42.3 (Build 1933, 1244a6eae1a5)","hostname":"web-01",)j"
            R"j("kernel":"6.1.0-18-amd64"})j");
  // No kernel release: left out; no host name: written empty.
  EXPECT_EQ(*Encode(Inventory{"1.0", "", ""}), R"({"agent_version":"1.0","hostname":""})");
}

struct CommandCase {
  std::string name;
  std::string payload;
  Command want;
};

class CommandOk : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandOk, Decodes) {
  const auto& c = GetParam();
  auto got = DecodeCommand(c.payload);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->ID, c.want.ID);
  EXPECT_EQ(got->Cmd, c.want.Cmd);
  EXPECT_EQ(got->Stdin, c.want.Stdin);
  EXPECT_EQ(got->Cancel, c.want.Cancel);
  EXPECT_EQ(got->IdleTimeoutSec, c.want.IdleTimeoutSec);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, CommandOk,
    testing::Values(
        CommandCase{"full",
                    R"({"id":"c1","cmd":"apt-get update","stdin":"y\n","idle_timeout_sec":30})",
                    {"c1", "apt-get update", "y\n", false, 30}},
        CommandCase{"cancel", R"({"id":"c1","cancel":true})", {"c1", "", "", true, 0}},
        CommandCase{"capital_id",
                    R"({"ID":"c1","CMD":"true","Idle_Timeout_Sec":5})",
                    {"c1", "true", "", false, 5}},
        CommandCase{
            "unknown_member", R"({"id":"c1","cmd":"x","prio":[1,{"a":null}]})", {"c1", "x"}},
        CommandCase{"null", "null", {}},
        CommandCase{
            "null_values_keep", R"({"id":"c1","id":null,"cmd":null,"cancel":null})", {"c1"}},
        CommandCase{"duplicate_last_wins", R"({"id":"a","id":"b"})", {"b"}},
        CommandCase{
            "negative_timeout", R"({"id":"c","idle_timeout_sec":-5})", {"c", "", "", false, -5}},
        CommandCase{
            "invalid_utf8", "{\"id\":\"c\",\"cmd\":\"echo \xFF\"}", {"c", "echo \xEF\xBF\xBD"}},
        CommandCase{"underscore_needed", R"({"id":"c","idletimeoutsec":9})", {"c"}}),
    [](const auto& info) { return info.param.name; });

class CommandFail : public testing::TestWithParam<std::string> {};

TEST_P(CommandFail, Rejected) {
  auto got = DecodeCommand(GetParam());
  EXPECT_FALSE(got.has_value()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Wire, CommandFail,
                         testing::Values(R"({"id":"c","idle_timeout_sec":"30"})",
                                         R"({"id":"c","idle_timeout_sec":30.0})",
                                         R"({"id":"c","idle_timeout_sec":3e1})",
                                         R"({"id":"c","idle_timeout_sec":9223372036854775808})",
                                         R"({"id":"c","cancel":"true"})",
                                         R"({"id":"c","cancel":1})", R"({"id":1})",
                                         R"({"id":"c","cmd":["ls"]})", R"([{"id":"c"}])", R"("c")",
                                         "", R"({"id":"c"} x)", R"({"id":"c")"));

TEST(CommandWire, ErrorTextNamesTheField) {
  auto got = DecodeCommand(R"({"id":"c","idle_timeout_sec":"30"})");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "feld \"idle_timeout_sec\": ganze zahl erwartet, text gefunden");
}

}  // namespace
}  // namespace zud::wire
