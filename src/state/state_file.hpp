#pragma once
// The service's state file: what `zud-agent run` knows about its broker connection, its results
// and its running command, for `zud-agent status` to read. One small JSON object in
// /run/zud-agent/state.json (directory 0700, file 0600), replaced in one step (a reader never
// sees half a file), not flushed to the disk (/run is a tmpfs; it goes with a reboot).
//   {"format":1,"pid":812,"proc_start":5321,"version":"1.42.3 (Build 1933, 1244a6eae1a5)",
//    "broker":"wss://zud.example/mqtt","connected":true,"since":1765932245123456,
//    "address":"10.1.2.3:443","last_error":"...","last_error_at":..,"reconnections":2,
//    "results_waiting":1,"results_spooled":1,"command":"c7","command_started":..}
// Times are microseconds since the epoch on the wall clock; "proc_start" is the process's start
// in clock ticks after boot (/proc/<pid>/stat), which tells a live service from a reused pid.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zud::state {

inline constexpr std::string_view kDir = "/run/zud-agent";
inline constexpr std::string_view kFile = "/run/zud-agent/state.json";
inline constexpr std::int64_t kFormat = 1;

struct Snapshot {
  std::int64_t format = kFormat;
  std::int64_t pid = 0;
  std::int64_t procStart = 0;
  std::string version;
  std::string broker;  // a password in it hidden
  bool connected = false;
  std::int64_t since = 0;  // when the connection was made, or lost (or the service started)
  std::string address;     // the broker's (or proxy's) IP address and port in use
  std::string lastError;   // of the last failed attempt or lost connection
  std::int64_t lastErrorAt = 0;
  std::int64_t reconnections = 0;  // connections made after the first
  std::int64_t resultsWaiting = 0;
  std::int64_t resultsSpooled = 0;  // of those waiting, kept in the spool
  std::string command;              // the running command's id, empty when none runs
  std::int64_t commandStarted = 0;
};

std::string Encode(const Snapshot& s);
// Fails with "zustandsdatei hat format %d, erwartet %d" for a file of another format version.
Expected<Snapshot> Decode(std::string_view text);

// Writes the snapshot to dir/state.json, creating dir (0700) when it is missing.
Status Write(const std::string& dir, const Snapshot& s);

// What the process with this id is: its start time in clock ticks after boot, or 0 when there
// is no such process.
std::int64_t ProcStart(std::int64_t pid);
// Whether the process with this id runs a zud-agent executable (also one replaced on disk since
// it started).
bool IsAgent(std::int64_t pid);

// Whether the process that wrote the snapshot still runs: its pid alive with the same start
// time, and a zud-agent.
bool Alive(const Snapshot& s);

// Microseconds since the epoch, now.
std::int64_t NowMicros();

}  // namespace zud::state
