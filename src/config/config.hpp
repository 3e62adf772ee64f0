#pragma once
// The agent's configuration file and the rules for server and broker addresses.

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
};

Expected<Config> LoadConfig(const std::string& path);
Expected<std::string> NormalizeServerURL(std::string_view typed);

}  // namespace zud::config
