#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/client.hpp"
#include "app/entry.hpp"
#include "config/config.hpp"
#include "setup/enroll.hpp"
#include "setup/uninstall.hpp"

int main(int argc, char** argv) {
  // Console texts go through stdio while log lines are written straight to the descriptor:
  // line buffering keeps both in the order they were produced, on a terminal or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  const std::vector<std::string> args(argv, argv + argc);
  zud::app::Operations ops;
  ops.loadConfig = [](const std::string& path) { return zud::config::LoadConfig(path); };
  ops.serve = [](zud::config::Config cfg, std::shared_ptr<const zud::log::Logger> logger,
                 std::string version) {
    return zud::agent::NewClient(std::move(cfg), std::move(logger), std::move(version))->Run();
  };
  ops.enroll = [](std::string_view server, std::string_view token, std::string_view version,
                  std::shared_ptr<const zud::log::Logger> logger) {
    return zud::setup::Enroll(server, token, version, std::move(logger));
  };
  ops.uninstall = [] { return zud::setup::Uninstall(); };
  return zud::app::Main(args, ops, std::cout, std::cerr);
}
