#pragma once
// The agent's configuration file and the rules for server and broker addresses.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zud::config {

inline constexpr std::string_view kConfigPath = "/etc/zud-agent/agent.json";

struct Config {
  std::string URL;
  std::string AgentID;
  std::string Secret;
  std::string CertFingerprint;

  Status Save(const std::string& path) const;
  Expected<std::string> BrokerURL() const;
  // The server's host without port (an IPv6 literal without brackets), the name the broker's
  // certificate must be valid for; empty when the address does not parse.
  std::string ServerHost() const;
};

// A broker address split for the MQTT session: the address without its user information (which
// is never sent in the WebSocket handshake) and the login that user information names. When the
// address has user information, its user name replaces the agent's and its password, if any,
// the secret.
struct BrokerLogin {
  std::string address;
  std::optional<std::string> user;
  std::optional<std::string> password;
};
BrokerLogin SplitUserInfo(const std::string& brokerURL);

Expected<Config> LoadConfig(const std::string& path);
Expected<std::string> NormalizeServerURL(std::string_view typed);

}  // namespace zud::config
