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

// The largest handoff read: more than any queue of commands the broker can have delivered.
inline constexpr std::size_t kMaxHandoffBytes = 256u << 20;

// Reads the file and removes it, on the disk (the directory flushed) before it returns, so that
// no later start takes it again; nothing when there is none. A file that is not a regular file
// of this process's user, is larger than `maxBytes`, or cannot be removed for good is logged
// (WARN) and nothing of it is taken; a line that cannot be read is logged and left out. Their
// commands are answered from their records instead, never run twice.
std::vector<Handed> TakeHandoff(std::string_view spoolDir, const log::Logger& log,
                                std::size_t maxBytes = kMaxHandoffBytes);

}  // namespace zud::agent
