#pragma once
// `zud-agent uninstall`: stops and disables the service and removes what enrollment wrote and
// the results the service kept (/var/lib/zud-agent).

#include "base/error.hpp"

namespace zud::setup {

// Best effort: fails only when not run as root; every later failure is ignored.
Status Uninstall();

// Stops the service and removes it from boot, ignoring every outcome.
void disableService();

}  // namespace zud::setup
