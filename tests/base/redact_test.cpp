#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RedactCase {
  std::string name;
  std::string in;
  std::string want;
};

class HidePasswordTest : public testing::TestWithParam<RedactCase> {};

TEST_P(HidePasswordTest, Hides) { EXPECT_EQ(zud::HidePassword(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, HidePasswordTest,
    testing::Values(RedactCase{"noUserInfo", "https://zud.example.com", "https://zud.example.com"},
                    RedactCase{"userOnly", "https://admin@zud.example.com/x",
                               "https://admin@zud.example.com/x"},
                    RedactCase{"password", "https://admin:s3cret@zud.example.com:8443/mqtt?x=1",
                               "https://admin:xxxxx@zud.example.com:8443/mqtt?x=1"},
                    RedactCase{"websocket", "wss://a:b@h/mqtt", "wss://a:xxxxx@h/mqtt"},
                    RedactCase{"emptyPassword", "http://a:@h", "http://a:xxxxx@h"},
                    RedactCase{"passwordWithColon", "http://a:b:c@h", "http://a:xxxxx@h"},
                    RedactCase{"passwordWithAt", "http://a:p@ss@h/", "http://a:xxxxx@h/"},
                    RedactCase{"escapedPassword", "http://a:p%40ss@h", "http://a:xxxxx@h"},
                    RedactCase{"atInPathOnly", "https://h/path:x@y", "https://h/path:x@y"},
                    RedactCase{"atInQueryOnly", "https://h?u=a:b@c", "https://h?u=a:b@c"},
                    RedactCase{"atInFragmentOnly", "https://h#a:b@c", "https://h#a:b@c"},
                    RedactCase{"noScheme", "admin:s3cret@zud.example.com",
                               "admin:xxxxx@zud.example.com"},
                    RedactCase{"schemeRelative", "//admin:s3cret@h/", "//admin:xxxxx@h/"},
                    RedactCase{"hostAndPort", "zud.example.com:8443", "zud.example.com:8443"},
                    RedactCase{"ipv6", "https://u:p@[::1]:8443/", "https://u:xxxxx@[::1]:8443/"},
                    RedactCase{"empty", "", ""},
                    RedactCase{"notAnAddress", "hello world", "hello world"}),
    [](const testing::TestParamInfo<RedactCase>& info) { return info.param.name; });

}  // namespace
