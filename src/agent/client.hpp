#pragma once
// The agent's broker session: the service loop behind `zud-agent run` and the one-shot
// connection test made by enrollment.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "exec/runner.hpp"
#include "mqtt/session.hpp"

namespace zud::agent {

class Client;

// logger may be null: the process-wide default logger is used then.
std::shared_ptr<Client> NewClient(config::Config cfg, std::shared_ptr<const log::Logger> logger,
                                  std::string version);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects (retrying every 10 s until the first connection succeeds) and then serves for the
  // rest of the process. Returns only on failure.
  Status Run();
  // One connect with the given time limit, no retry and no reconnection; disconnects again.
  Status TestConnection(std::chrono::steady_clock::duration timeout);

  // ... the rest belongs to the implementation.
};

}  // namespace zud::agent
