#pragma once
// `zud-agent uninstall`: stops and disables the service and removes what enrollment wrote and
// the results the service kept (/var/lib/zud-agent).

#include <string_view>

#include "base/error.hpp"

namespace zud::setup {

// Seconds between the end of the command that ran the removal inside the service and the stop
// of the service: time for the agent to deliver that command's result.
inline constexpr int kStopGraceSeconds = 2;

// Best effort: fails only when not run as root; every later failure is ignored.
Status Uninstall();

// Stops the service and removes it from boot, ignoring every outcome.
void disableService();

// True when a process's control groups (the text of /proc/<pid>/cgroup) put it inside the
// service's: it is one of the commands the service runs, and stopping the service ends it.
bool InsideServiceGroup(std::string_view cgroups);

}  // namespace zud::setup
