#include "wire/token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zud::wire {
namespace {

// Unpadded URL-safe Base64, written independently of the decoder under test.
std::string b64url(std::string_view in) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlpha[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    const unsigned v =
        static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

std::string token(std::string_view json) { return "zuda1." + b64url(json); }

const std::string kFull = R"({"u":"agent-7","k":"s3cr3t","f":"AB12cd"})";

struct OkCase {
  std::string name;
  std::string text;
  TokenPayload want;
};

class TokenOk : public testing::TestWithParam<OkCase> {};

TEST_P(TokenOk, Parses) {
  auto got = ParseToken(GetParam().text);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->AgentID, GetParam().want.AgentID);
  EXPECT_EQ(got->Secret, GetParam().want.Secret);
  EXPECT_EQ(got->Fingerprint, GetParam().want.Fingerprint);
}

std::string withBreaks(std::string t) {
  t.insert(10, "\r\n");
  t.insert(20, "\n");
  return t + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Token, TokenOk,
    testing::Values(
        OkCase{"full", token(kFull), {"agent-7", "s3cr3t", "AB12cd"}},
        OkCase{"no_fingerprint", token(R"({"u":"a","k":"b"})"), {"a", "b", ""}},
        OkCase{"empty_fingerprint", token(R"({"u":"a","k":"b","f":""})"), {"a", "b", ""}},
        OkCase{"capital_keys", token(R"({"U":"a","K":"b","F":"c"})"), {"a", "b", "c"}},
        OkCase{
            "extra_members", token(R"({"u":"a","k":"b","exp":123,"x":{"y":[]}})"), {"a", "b", ""}},
        OkCase{"values_not_trimmed", token(R"({"u":" a ","k":" ","f":"zz"})"), {" a ", " ", "zz"}},
        OkCase{"line_breaks_skipped", withBreaks(token(kFull)), {"agent-7", "s3cr3t", "AB12cd"}},
        OkCase{"white_space_in_json", token(" {\"u\" : \"a\",\n\"k\":\"b\"}\n"), {"a", "b", ""}}),
    [](const auto& info) { return info.param.name; });

struct FailCase {
  std::string name;
  std::string text;
  std::string error;
};

class TokenFail : public testing::TestWithParam<FailCase> {};

TEST_P(TokenFail, Fails) {
  auto got = ParseToken(GetParam().text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), GetParam().error);
}

const std::string kPrefixError = "kein ZUD-Agent-Token (Präfix zuda1. fehlt)";

INSTANTIATE_TEST_SUITE_P(
    Token, TokenFail,
    testing::Values(
        FailCase{"empty", "", kPrefixError}, FailCase{"short", "zuda1", kPrefixError},
        FailCase{"capital_prefix", "ZUDA1." + b64url(kFull), kPrefixError},
        FailCase{"other_version", "zuda2." + b64url(kFull), kPrefixError},
        FailCase{"blank_before", " " + token(kFull), kPrefixError},
        FailCase{"prefix_only", "zuda1.", "token lesen: json endet unerwartet"},
        FailCase{"blank_after", token(kFull) + " ",
                 "token dekodieren: ungültiges base64-zeichen \" \" an position 55"},
        FailCase{"padding", token(R"({"u":"a","k":"b"})") + "=",
                 "token dekodieren: ungültiges base64-zeichen \"=\" an position 23"},
        FailCase{"tab_inside", "zuda1.ab\tcd",
                 "token dekodieren: ungültiges base64-zeichen \"\\t\" an position 2"},
        FailCase{"non_ascii", "zuda1.ab\xC3\xA4",
                 "token dekodieren: ungültiges base64-zeichen \"\xC3\xA4\" an position 2"},
        FailCase{"lone_final_char", "zuda1.eyJ1IjoiYSJ9Q",
                 "token dekodieren: unvollständige base64-gruppe am ende"},
        FailCase{"lone_char_before_break", "zuda1.Q\n",
                 "token dekodieren: unvollständige base64-gruppe am ende"},
        FailCase{"not_json", token("u=a&k=b"),
                 "token lesen: ungültiges zeichen \"u\" in json an position 0"},
        FailCase{"trailing_after_object", token(R"({"u":"a","k":"b"} x)"),
                 "token lesen: ungültiges zeichen \"x\" nach dem json-wert an position 18"},
        FailCase{"array", token(R"([1])"), "token lesen: objekt erwartet, array gefunden"},
        FailCase{"u_number", token(R"({"u":7,"k":"b"})"),
                 "token lesen: feld \"u\": text erwartet, zahl gefunden"},
        FailCase{"null_payload", token("null"), "unvollständiges Token"},
        FailCase{"u_missing", token(R"({"k":"b"})"), "unvollständiges Token"},
        FailCase{"k_null", token(R"({"u":"a","k":null})"), "unvollständiges Token"},
        FailCase{"u_empty", token(R"({"u":"","k":"b","f":"c"})"), "unvollständiges Token"}),
    [](const auto& info) { return info.param.name; });

TEST(Token, StandardAlphabetRejected) {
  // A payload whose URL-safe form holds both "-" and "_", which the standard alphabet writes
  // as "+" and "/".
  const std::string json = R"({"u":"a","k":"b","x":"~~~???"})";
  const std::string good = b64url(json);
  ASSERT_NE(good.find('-'), std::string::npos);
  ASSERT_NE(good.find('_'), std::string::npos);
  ASSERT_TRUE(ParseToken("zuda1." + good).has_value());
  for (auto [from, to] : {std::pair{'-', '+'}, std::pair{'_', '/'}}) {
    std::string standard = good;
    for (char& c : standard) {
      if (c == from) c = to;
    }
    auto got = ParseToken("zuda1." + standard);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("token dekodieren: ungültiges base64-zeichen \"" +
                                               std::string(1, to) + "\""))
        << got.error().text();
  }
}

TEST(Token, CauseStaysAttached) {
  auto decodeErr = ParseToken("zuda1.=");
  ASSERT_FALSE(decodeErr.has_value());
  ASSERT_NE(decodeErr.error().cause(), nullptr);
  EXPECT_EQ(decodeErr.error().cause()->text(), "ungültiges base64-zeichen \"=\" an position 0");

  auto readErr = ParseToken("zuda1.");
  ASSERT_FALSE(readErr.has_value());
  ASSERT_NE(readErr.error().cause(), nullptr);
  EXPECT_EQ(readErr.error().cause()->text(), "json endet unerwartet");

  auto incomplete = ParseToken(token("{}"));
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().cause(), nullptr);
}

struct B64Case {
  std::string in;
  std::string want;
};

TEST(Base64URL, Groups) {
  const B64Case cases[] = {
      {"", ""},
      {"QQ", "A"},
      {"QUI", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA", "ABCD"},
      {"QR", "A"},    // unused low bits set: not checked
      {"QUJ", "AB"},  // likewise
      {"Q\rU\nJ\r\nD", "ABC"},
      {"-_-_", "\xFB\xFF\xBF"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64URL(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(DecodeBase64URL("Q").has_value());
  EXPECT_FALSE(DecodeBase64URL("QUJDR").has_value());
  EXPECT_FALSE(DecodeBase64URL("QQ==").has_value());
  EXPECT_FALSE(DecodeBase64URL("QU+D").has_value());
}

TEST(Base64URL, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 64; ++n) {
    auto got = DecodeBase64URL(b64url(bytes));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bytes);
    bytes += static_cast<char>(n * 37 + 11);
  }
}

}  // namespace
}  // namespace zud::wire
