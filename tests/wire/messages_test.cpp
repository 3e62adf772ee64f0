#include "wire/messages.hpp"

#include <gtest/gtest.h>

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
