// Which proxy serves a broker address: NO_PROXY matching, the environment variables' order,
// proxy address parsing, and that proxy credentials never reach an error text.
#include "mqtt/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zud::mqtt {
namespace {

struct NoProxyCase {
  const char* list;
  const char* host;
  int port;
  bool match;
};

TEST(NoProxy, MatchingTable) {
  const NoProxyCase cases[] = {
      {"", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {"*", "10.0.0.1", 80, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "broker.example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {"example.com", "example.com.evil.net", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "broker.example.com", 443, true},
      {"*.example.com", "broker.example.com", 443, true},
      {"EXAMPLE.com", "Broker.Example.COM", 443, true},
      {"example.com", "example.com.", 443, true},
      {"other.org, example.com", "broker.example.com", 443, true},
      {" other.org ,example.com ", "example.com", 80, true},
      {"other.org", "example.com", 443, false},
      {"example.com:443", "example.com", 443, true},
      {"example.com:443", "example.com", 8443, false},
      {"example.com:8443", "broker.example.com", 8443, true},
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.1.2.3:8080", "10.1.2.3", 8080, true},
      {"10.1.2.3:8080", "10.1.2.3", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/24", "192.168.1.77", 443, true},
      {"192.168.1.0/24", "192.168.2.77", 443, false},
      {"0.0.0.0/0", "8.8.8.8", 443, true},
      {"10.0.0.0/8", "example.com", 443, false},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"2001:db8::1", "[2001:db8::1]", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 80, false},
      {"2001:db8::/32", "2001:db8:ffff::5", 443, true},
      {"2001:db8::/32", "2001:db9::5", 443, false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", 443, true},
      // A name entry never matches an address and vice versa.
      {"1.2.3.4", "1.2.3.4.example.com", 443, false},
      {"example.com", "10.0.0.1", 443, false},
      {",,", "example.com", 443, false},
      {"example.com:abc", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, std::uint16_t(c.port)), c.match)
        << "NO_PROXY=" << c.list << " host=" << c.host << " port=" << c.port;
  }
}

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct SelectCase {
  std::map<std::string, std::string> env;
  bool tls;
  const char* host;
  int port;
  const char* want;  // "" for no proxy, else "http host:port" or "socks5 host:port"
};

std::string Describe(const std::optional<Proxy>& p) {
  if (!p) return "";
  return std::string(p->kind == Proxy::Kind::HttpConnect ? "http " : "socks5 ") + p->Endpoint();
}

TEST(ProxyFor, SelectionTable) {
  const SelectCase cases[] = {
      {{}, true, "broker.example", 443, ""},
      {{{"HTTPS_PROXY", "http://p1:3128"}}, true, "broker.example", 443, "http p1:3128"},
      {{{"https_proxy", "http://p2:3128"}}, true, "broker.example", 443, "http p2:3128"},
      // The upper-case name wins; an empty value counts as unset.
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}},
       true,
       "b.example",
       443,
       "http up:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:2"}},
       true,
       "b.example",
       443,
       "http low:2"},
      // wss uses the HTTPS variables, ws the HTTP ones.
      {{{"HTTP_PROXY", "http://plain:8080"}}, true, "broker.example", 443, ""},
      {{{"HTTPS_PROXY", "http://tls:8080"}}, false, "broker.example", 80, ""},
      {{{"HTTP_PROXY", "http://plain:8080"}}, false, "broker.example", 80, "http plain:8080"},
      {{{"http_proxy", "socks5://s:1080"}}, false, "broker.example", 80, "socks5 s:1080"},
      // Defaults: no scheme means http, ports 80 and 1080.
      {{{"HTTPS_PROXY", "proxy.lan:3128"}}, true, "broker.example", 443, "http proxy.lan:3128"},
      {{{"HTTPS_PROXY", "http://proxy.lan"}}, true, "broker.example", 443, "http proxy.lan:80"},
      {{{"HTTPS_PROXY", "socks5://proxy.lan"}}, true, "b.example", 443, "socks5 proxy.lan:1080"},
      {{{"HTTPS_PROXY", "http://[fd00::1]:3128"}}, true, "b.example", 443, "http [fd00::1]:3128"},
      // The local host is never proxied.
      {{{"HTTPS_PROXY", "http://p:1"}}, true, "localhost", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, true, "LocalHost", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, true, "127.0.0.1", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, true, "127.9.9.9", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, true, "::1", 443, ""},
      // NO_PROXY, upper case first, then lower case.
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example"}}, true, "b.example", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example"}}, true, "b.example", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other"}, {"no_proxy", "example"}},
       true,
       "b.example",
       443,
       "http p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, true, "b.example", 443, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "b.example:8443"}},
       true,
       "b.example",
       443,
       "http p:1"},
  };
  for (const auto& c : cases) {
    auto got = ProxyFor(c.tls, c.host, std::uint16_t(c.port), Env(c.env));
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().text();
    EXPECT_EQ(Describe(*got), c.want) << "host " << c.host << (c.tls ? " wss" : " ws");
  }
}

TEST(ProxyFor, CredentialsFromUserInformation) {
  auto got =
      ProxyFor(true, "b.example", 443, Env({{"HTTPS_PROXY", "http://us%40er:p%3Ass@proxy:3128"}}));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->username, "us@er");
  EXPECT_EQ((*got)->password, "p:ss");
  auto socks = ProxyFor(true, "b.example", 443, Env({{"HTTPS_PROXY", "socks5://only@proxy"}}));
  ASSERT_TRUE(socks.has_value());
  EXPECT_EQ((*socks)->username, "only");
  EXPECT_FALSE((*socks)->password.has_value());
}

TEST(ProxyFor, UnsupportedSchemeFailsWithoutShowingThePassword) {
  for (const char* address : {"https://user:topsecret@proxy:443", "socks4://user:topsecret@p:1",
                              "ftp://user:topsecret@proxy"}) {
    auto got = ProxyFor(true, "b.example", 443, Env({{"HTTPS_PROXY", address}}));
    ASSERT_FALSE(got.has_value()) << address;
    EXPECT_EQ(got.error().text().find("topsecret"), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find("nicht unterstütztes proxy-schema"), std::string::npos)
        << got.error().text();
  }
}

TEST(ProxyFor, UnusableAddressFailsWithoutShowingThePassword) {
  for (const char* address : {"http://user:topsecret@", "http://user:topsecret@proxy:99999",
                              "http://user:topsecret@pro xy:1"}) {
    auto got = ProxyFor(true, "b.example", 443, Env({{"HTTPS_PROXY", address}}));
    ASSERT_FALSE(got.has_value()) << address;
    EXPECT_EQ(got.error().text().find("topsecret"), std::string::npos) << got.error().text();
  }
}

TEST(ProxyFor, UnusedProxySettingIsNotParsed) {
  // A broken proxy variable only matters for connections that would use it.
  auto got = ProxyFor(true, "localhost", 443, Env({{"HTTPS_PROXY", "ftp://x"}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace zud::mqtt
