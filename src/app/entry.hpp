#pragma once
// The command-line entry: dispatch on the first argument, usage text, version line, and the
// error line with exit status 1. The operations behind the commands are handed in, so the
// entry can be exercised without touching the host.

#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"

namespace zud::app {

struct Operations {
  // Reads the configuration file at the given path.
  std::function<Expected<config::Config>(const std::string& path)> loadConfig;
  // The service loop over a loaded configuration; returns only on failure.
  std::function<Status(config::Config cfg, std::shared_ptr<const log::Logger> logger,
                       std::string version)>
      serve;
  std::function<Status(std::string_view serverAddress, std::string_view token,
                       std::string_view version, std::shared_ptr<const log::Logger> logger)>
      enroll;
  std::function<Status()> uninstall;
  // `zud-agent check [--login] [--json]`: the arguments after "check"; returns the exit status.
  std::function<int(std::span<const std::string> args, std::ostream& out)> check;
  // The state file that `zud-agent status` reads; empty: the service's (state::kFile).
  std::string stateFile;
  // Where the process-wide logger writes its lines; standard output when empty.
  log::Logger::Sink logSink;
};

// Writes the usage text of the current locale and a line feed.
void usage(std::ostream& out);

// Installs the process-wide logger and runs the command named by argv[1] (argv[0] is the
// program name).
Status run(std::span<const std::string> argv, const Operations& ops, std::ostream& out);

// The process entry: run, then for an error the localised error line on err. Returns the exit
// status (0 or 1); `status` and `check` have exit statuses of their own.
int Main(std::span<const std::string> argv, const Operations& ops, std::ostream& out,
         std::ostream& err);

}  // namespace zud::app
