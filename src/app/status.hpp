#pragma once
// `zud-agent status`: what the running service knows, from its state file, and whether it
// still runs. Exit status as the LSB status convention has it: 0 running and connected, 1
// running but not connected, 3 not running, 4 unknown (the file cannot be read).

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "state/state_file.hpp"

namespace zud::app {

inline constexpr int kStatusConnected = 0;
inline constexpr int kStatusNotConnected = 1;
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusUnknown = 4;

// The console lines for a service that runs, its state as read; `now` in microseconds since
// the epoch. Times are written in local time.
std::vector<std::string> StatusLines(const state::Snapshot& s, std::int64_t now);

// Reads `file`, tells on `out` (the error line on `err`) and returns the exit status.
int ShowStatus(const std::string& file, std::ostream& out, std::ostream& err);

}  // namespace zud::app
