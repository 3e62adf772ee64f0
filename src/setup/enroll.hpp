#pragma once
// `zud-agent enroll`: proves the agent can log in at the server's broker, writes the
// configuration and makes the agent a running service of the host.

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"

namespace zud::setup {

// serverAddress and token as typed; version is reported in the inventory of the connection
// test; logger may be null (the process-wide default logger is used then).
Status Enroll(std::string_view serverAddress, std::string_view token, std::string_view version,
              std::shared_ptr<const log::Logger> logger);

}  // namespace zud::setup
