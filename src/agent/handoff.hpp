#pragma once
// The commands still waiting for their turn when the service restarts itself into a new
// executable, carried across the exec in a file of the spool directory: written just before the
// exec, read and removed by the new process at its start, which queues them again under their
// spool records instead of answering those as cut short. One JSON line per command, in the order
// they arrived:
//   {"key":17,"id":"c7","cmd":"apt-get -y upgrade","stdin":"","idle_timeout_sec":0}

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "spool/spool.hpp"
#include "wire/messages.hpp"

namespace zud::agent {

inline constexpr std::string_view kHandoffName = "handoff";

struct Handed {
  spool::Key key = 0;  // the command's record in the spool, made when it arrived
  wire::Command cmd;
};

std::string HandoffPath(std::string_view spoolDir);

// Writes the file (0600) in one step, replacing one left behind.
Status WriteHandoff(std::string_view spoolDir, const std::vector<Handed>& commands);

// Reads and removes the file; nothing when there is none. A line that cannot be read is logged
// (WARN) and left out: its command is then answered as cut short, never run twice.
std::vector<Handed> TakeHandoff(std::string_view spoolDir, const log::Logger& log);

}  // namespace zud::agent
