#pragma once
// Running an external program by name through PATH, without a shell (inventory, service
// managers).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zud::exec {

// The first executable regular file named `name` in a directory of PATH. A name that contains
// a slash is taken as a path itself. Empty and relative PATH entries are skipped, so a root
// process never runs a program from whatever its working directory happens to be.
std::optional<std::string> LookPath(std::string_view name);

// None: stdout+stderr to /dev/null. Stdout: stdout captured, stderr to /dev/null.
// Combined: both into one buffer, in the order written.
enum class Capture { None, Stdout, Combined };

struct ProgramRun {
  std::optional<Error> err;
  std::string output;
};

// Standard input is /dev/null; waits for the program's end without a time limit.
// err: none on exit status 0; "exit status N" on another status; "signal: <name>" when the
// program was killed; when it cannot be started a German text naming it, e.g.
// `programm "systemctl" nicht gefunden (PATH)`.
ProgramRun RunProgram(std::string_view name, const std::vector<std::string>& args, Capture capture);

}  // namespace zud::exec
