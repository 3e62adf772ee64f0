// Where the system's trusted roots are looked for.
#include <gtest/gtest.h>

#include <filesystem>

#include "mqtt/verify_chain.hpp"

namespace zud::mqtt {
namespace {

TEST(SystemTrustRoots, EnvironmentOverridesTheWellKnownPlaces) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "SSL_CERT_FILE") return "/tmp/roots.pem";
    if (name == "SSL_CERT_DIR") return "/a:/b::/c";
    return std::nullopt;
  };
  auto roots = SystemTrustRoots(env);
  EXPECT_EQ(roots.files, std::vector<std::string>{"/tmp/roots.pem"});
  EXPECT_EQ(roots.dirs, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(SystemTrustRoots, DefaultsToTheFirstBundleThatExists) {
  auto roots = SystemTrustRoots([](std::string_view) { return std::nullopt; });
  ASSERT_LE(roots.files.size(), 1u);
  if (!roots.files.empty()) {
    EXPECT_TRUE(std::filesystem::is_regular_file(roots.files[0]));
  }
  EXPECT_EQ(roots.dirs, (std::vector<std::string>{"/etc/ssl/certs", "/etc/pki/tls/certs"}));
}

}  // namespace
}  // namespace zud::mqtt
