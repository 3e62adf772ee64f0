#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/client.hpp"
#include "app/entry.hpp"
#include "config/config.hpp"
#include "diagnose/check.hpp"
#include "setup/enroll.hpp"
#include "setup/service.hpp"
#include "setup/uninstall.hpp"

int main(int argc, char** argv) {
  // Console texts go through stdio while log lines are written straight to the descriptor:
  // line buffering keeps both in the order they were produced, on a terminal or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  const std::vector<std::string> args(argv, argv + argc);
  zud::app::Operations ops;
  ops.loadConfig = [](const std::string& path) { return zud::config::LoadConfig(path); };
  ops.serve = [&args](zud::config::Config cfg, std::shared_ptr<const zud::log::Logger> logger,
                      std::string version) {
    // SIGHUP restarts the service into the executable on disk (an upgraded package), with the
    // same arguments; SIGTERM saves the running command's output before the process ends. Both
    // blocked before the first thread so that only their watcher receives them.
    zud::agent::CloseInheritedDescriptors();
    zud::agent::HoldSignals();
    zud::agent::Options options;
    options.restart.executable = zud::agent::OwnExecutable(args[0], zud::setup::kPackagedBinary);
    options.restart.args = args;
    options.stateDir = std::string(zud::state::kDir);
    return zud::agent::NewClient(std::move(cfg), std::move(logger), std::move(version),
                                 std::move(options))
        ->Run();
  };
  ops.enroll = [](std::string_view server, std::string_view token, std::string_view version,
                  std::shared_ptr<const zud::log::Logger> logger) {
    // The connection test is the agent's own broker session, which also reports the version.
    const auto testConnection = [&](const zud::config::Config& cfg,
                                    std::chrono::steady_clock::duration limit) {
      return zud::agent::NewClient(cfg, logger, std::string(version))->TestConnection(limit);
    };
    return zud::setup::Enroll(server, token, testConnection);
  };
  ops.uninstall = [] { return zud::setup::Uninstall(); };
  ops.check = [](std::span<const std::string> args, std::ostream& out) {
    return zud::diagnose::Main(args, out);
  };
  return zud::app::Main(args, ops, std::cout, std::cerr);
}
