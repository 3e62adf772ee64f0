#pragma once
// `zud-agent enroll`: proves the agent can log in at the server's broker, writes the
// configuration and makes the agent a running service of the host.

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace zud::setup {

// Connects once to the broker of cfg with the given time limit, logs in with its credentials
// and disconnects again; no retry. The caller wires in the agent's broker session, so host
// setup itself does not depend on it.
using ConnectionTest =
    std::function<Status(const config::Config& cfg, std::chrono::steady_clock::duration limit)>;

// serverAddress and token as typed.
Status Enroll(std::string_view serverAddress, std::string_view token,
              const ConnectionTest& testConnection);

}  // namespace zud::setup
