#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace zud::config {
namespace {

struct NormalCase {
  std::string name;
  std::string typed;
  std::string want;  // the stored address, or the error text
  bool ok;
};

class Normalize : public testing::TestWithParam<NormalCase> {};

TEST_P(Normalize, Result) {
  const auto& c = GetParam();
  auto got = NormalizeServerURL(c.typed);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    // Applied to its own result it changes nothing.
    auto again = NormalizeServerURL(*got);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *got);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Address, Normalize,
    testing::Values(
        NormalCase{"host_port_with_blanks", "  zud.example.com:8443 \t\n",
                   "https://zud.example.com:8443", true},
        NormalCase{"capital_scheme_path_query_fragment", "HTTP://Zud.Example/pfad/x?a=1&b#frag",
                   "http://Zud.Example", true},
        NormalCase{"lone_slash", "https://zud.example/", "https://zud.example", true},
        NormalCase{"userinfo_without_scheme", "admin:geheim@zud.example",
                   "https://admin:geheim@zud.example", true},
        NormalCase{"ipv6_with_port", "[2001:db8::1]:8443", "https://[2001:db8::1]:8443", true},
        NormalCase{"lone_question_mark", "https://zud.example?", "https://zud.example", true},
        NormalCase{"port_without_host", "https://:8443", "https://:8443", true},
        NormalCase{"default_port_stays", "https://zud.example:443", "https://zud.example:443",
                   true},
        NormalCase{"host_case_kept", "HTTPS://ZUD.Example.COM", "https://ZUD.Example.COM", true},
        NormalCase{"escapes_kept", "https://us%65r:p%40ss@h%41st.example",
                   "https://us%65r:p%40ss@h%41st.example", true},
        NormalCase{"unicode_white_space_trimmed", "\xC2\xA0\xE3\x80\x80zud.example\xE2\x80\xA8",
                   "https://zud.example", true},
        NormalCase{"ipv4", "http://192.0.2.7:8080/x", "http://192.0.2.7:8080", true},
        NormalCase{"empty_port_kept", "https://zud.example:", "https://zud.example:", true},
        NormalCase{"ftp", "ftp://zud.example",
                   "server-adresse \"ftp://zud.example\": nur http(s) erlaubt", false},
        NormalCase{"ftp_password_hidden", "ftp://admin:geheim@zud.example",
                   "server-adresse \"ftp://admin:xxxxx@zud.example\": nur http(s) erlaubt", false},
        NormalCase{"scheme_only", "https://", "server-adresse \"https://\": host fehlt", false},
        NormalCase{"scheme_and_query", "https://?x", "server-adresse \"https://?x\": host fehlt",
                   false},
        NormalCase{"blank_in_host", "zud example.com",
                   "server-adresse \"https://zud example.com\": ungültiges zeichen \" \" in der "
                   "adresse",
                   false},
        NormalCase{"blank_in_host_password_hidden", " a:geheim@zud example.com ",
                   "server-adresse \"https://a:xxxxx@zud example.com\": ungültiges zeichen \" \" "
                   "in der adresse",
                   false},
        NormalCase{"only_blanks", " \t \n ", "leere server-adresse", false},
        NormalCase{"empty", "", "leere server-adresse", false},
        NormalCase{"only_unicode_blanks", "\xE2\x80\x83\xC2\xA0", "leere server-adresse", false},
        NormalCase{"scheme_only_in_query", "zud.example/?next=https://x",
                   "server-adresse \"zud.example/?next=https://x\": nur http(s) erlaubt", false},
        NormalCase{"port_not_a_number", "https://zud.example:abc",
                   "server-adresse \"https://zud.example:abc\": ungültiger port \"abc\" in der "
                   "adresse",
                   false},
        NormalCase{"port_with_letters", "zud.example:8443x/p",
                   "server-adresse \"https://zud.example:8443x/p\": ungültiger port \"8443x\" in "
                   "der adresse",
                   false},
        NormalCase{"at_in_password", "https://user:p@ss@zud.example",
                   "server-adresse \"https://user:xxxxx@zud.example\": ungültiges zeichen \"@\" "
                   "in der adresse",
                   false},
        NormalCase{"bad_percent", "https://zud%zz.example",
                   "server-adresse \"https://zud%zz.example\": ungültige %-kodierung \"%zz\" in "
                   "der adresse",
                   false},
        NormalCase{"percent_at_end", "https://zud.example/%4",
                   "server-adresse \"https://zud.example/%4\": ungültige %-kodierung \"%4\" in "
                   "der adresse",
                   false},
        NormalCase{"control_character", "https://zud\x01.example",
                   "server-adresse \"https://zud\\x01.example\": ungültiges zeichen \"\\x01\" in "
                   "der adresse",
                   false},
        NormalCase{"non_ascii_host",
                   "https://b\xC3\xBC"
                   "cher.example",
                   "server-adresse \"https://b\xC3\xBC"
                   "cher.example\": ungültiges zeichen "
                   "\"\xC3\xBC\" in der adresse",
                   false},
        NormalCase{"broken_ipv6", "https://[2001:db8::1",
                   "server-adresse \"https://[2001:db8::1\": keine gültige url-syntax", false},
        NormalCase{"escaped_line_break_in_host", "https://evil%0d%0aX-Injected%3a%20y.example",
                   "server-adresse \"https://evil%0d%0aX-Injected%3a%20y.example\": "
                   "steuerzeichen im host \"evil\\r\\nX-Injected: y.example\" der adresse",
                   false},
        NormalCase{"escaped_nul_in_host", "https://zud%00.example",
                   "server-adresse \"https://zud%00.example\": steuerzeichen im host "
                   "\"zud\\x00.example\" der adresse",
                   false},
        NormalCase{"escaped_delete_in_host", "https://zud%7F.example:8443",
                   "server-adresse \"https://zud%7F.example:8443\": steuerzeichen im host "
                   "\"zud\\x7f.example\" der adresse",
                   false},
        NormalCase{"escaped_printable_host_kept", "https://zud%2Dx.example",
                   "https://zud%2Dx.example", true},
        NormalCase{"missing_scheme_name", "://zud.example",
                   "server-adresse \"://zud.example\": keine gültige url-syntax", false}),
    [](const auto& info) { return info.param.name; });

TEST(Address, ParserErrorIsKeptAsCause) {
  auto got = NormalizeServerURL("zud example");
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), "ungültiges zeichen \" \" in der adresse");
}

TEST(ServerHost, TheNameTheCertificateIsCheckedFor) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://zud.example:8443", "zud.example"},
      {"https://[::1]:8443", "::1"},
      {"https://ops:pw@10.0.0.7", "10.0.0.7"},
      {"h:#", ""},
  };
  for (const auto& [url, host] : cases) {
    EXPECT_EQ((Config{.URL = url}).ServerHost(), host) << url;
  }
}

TEST(SplitUserInfo, TakesTheLoginOutOfTheAddress) {
  struct Case {
    std::string broker;
    std::string address;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const std::vector<Case> cases = {
      {"ws://alice:s%40cret@127.0.0.1:1883/mqtt", "ws://127.0.0.1:1883/mqtt", "alice", "s@cret"},
      {"ws://bob@h:80/mqtt", "ws://h:80/mqtt", "bob", std::nullopt},
      {"wss://:only@h/mqtt", "wss://h/mqtt", "", "only"},
      {"ws://@h/mqtt", "ws://h/mqtt", "", std::nullopt},
      {"ws://h/mqtt?x=a@b", "ws://h/mqtt?x=a@b", std::nullopt, std::nullopt},
      {"wss://u%3Ax:p:q@[::1]:8443/mqtt", "wss://[::1]:8443/mqtt", "u:x", "p:q"},
      {"ws://h/mqtt", "ws://h/mqtt", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker);
    const BrokerLogin got = SplitUserInfo(c.broker);
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password, c.password);
  }
}

struct BrokerCase {
  std::string name;
  std::string url;
  std::string want;
  bool ok;
};

class Broker : public testing::TestWithParam<BrokerCase> {};

TEST_P(Broker, Address) {
  const auto& c = GetParam();
  Config cfg{c.url, "agent", "secret", ""};
  auto got = cfg.BrokerURL();
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(got.error().cause(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Address, Broker,
    testing::Values(
        BrokerCase{"http", "http://zud.example:8080", "ws://zud.example:8080/mqtt", true},
        BrokerCase{"https", "https://zud.example", "wss://zud.example/mqtt", true},
        BrokerCase{"capital_scheme", "HTTPS://Zud.Example", "wss://Zud.Example/mqtt", true},
        BrokerCase{"userinfo_kept", "https://u:p%40w@zud.example:1",
                   "wss://u:p%40w@zud.example:1/mqtt", true},
        BrokerCase{"ipv6", "https://[::1]:8443", "wss://[::1]:8443/mqtt", true},
        BrokerCase{"path_replaced_query_fragment_kept", "https://zud.example/alt?x=1#f",
                   "wss://zud.example/mqtt?x=1#f", true},
        BrokerCase{"no_host_not_checked", "https://", "wss:///mqtt", true},
        BrokerCase{"ftp", "ftp://zud.example", "unerwartetes schema \"ftp\"", false},
        BrokerCase{"no_scheme", "zud.example", "unerwartetes schema \"\"", false},
        BrokerCase{"escaped_control_in_host", "https://a%0Ab.example",
                   "steuerzeichen im host \"a\\nb.example\" der adresse", false},
        // Boost.URL 1.81 asserts on these; every build refuses them alike.
        BrokerCase{"scheme_then_fragment_mark", "h:#", "keine gültige url-syntax", false},
        BrokerCase{"scheme_then_query_mark", "http:?", "keine gültige url-syntax", false},
        BrokerCase{"scheme_then_open_bracket", "p:[", "keine gültige url-syntax", false},
        BrokerCase{"scheme_then_close_bracket", "https:]", "keine gültige url-syntax", false},
        BrokerCase{"does_not_parse", "https://zud example",
                   "ungültiges zeichen \" \" in der adresse", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zud::config
