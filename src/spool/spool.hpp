#pragma once
// Results kept on disk until the broker has them, so that a restart of the agent loses none,
// and a record of the running command, so that one cut short by a restart is still answered.
//
// One file per command run in the spool directory (0700), each 0600, "<key>-<n>.entry", written
// whole under a temporary name and renamed (only the record of a command about to start is
// created under its final name), never flushed to the disk: it outlives the process, a power
// loss only by luck. A new version of a run's file gets the next free n and the old one
// is removed afterwards: renamed over an existing file, ext4 would flush the new one at once
// (auto_da_alloc), some milliseconds on every command. A file is one JSON header line, a line
// feed, then the body:
//   {"format":1,"agent_id":"a1","id":"c7","made":1765932245123456,"state":"result"}\n<result JSON>
//   {"format":1,"agent_id":"a1","id":"c8","made":..,"state":"running","started":..,"more":true}\n
//   <the command's output so far, its first 64 KiB>
// Times are microseconds since the epoch on the wall clock. "lock" in the directory is held
// (flock) by the one agent process that uses it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"

namespace zud::spool {

using namespace std::chrono_literals;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::int64_t kFormat = 1;

// The service's spool; `uninstall` removes it.
inline constexpr std::string_view kDefaultDir = "/var/lib/zud-agent";

struct Options {
  std::string dir = std::string(kDefaultDir);
  std::int64_t maxBytes = 64 * 1024 * 1024;  // all files together
  std::size_t maxEntries = 256;
  std::size_t outputKept = 64 * 1024;  // of a running command's output
  WallClock clock;                     // empty: the system clock
};

// Names one command run's file.
using Key = std::uint64_t;

// A final result found at start, with what is left of its window.
struct Kept {
  Key key = 0;
  std::string id;
  std::string result;  // the encoded result, as published
  std::chrono::microseconds left{};
};

// A command that was running when the previous process ended.
struct CutShort {
  Key key = 0;
  std::string id;
  std::chrono::system_clock::time_point started;
  std::string output;  // its first outputKept bytes
  bool more = false;   // it had written more than that
};

struct Found {
  std::vector<Kept> results;  // oldest first
  std::vector<CutShort> cutShort;
};

class Spool {
 public:
  // Creates the directory if need be and takes its lock. Fails only when another process holds
  // the lock; a directory that cannot be used gives a spool that keeps nothing (one WARN).
  static Expected<std::shared_ptr<Spool>> Open(Options options, std::string agentId,
                                               std::shared_ptr<const log::Logger> log);

  // Reads what an earlier process left. Files that cannot be read or parsed, of an unknown
  // format or of another agent id are logged and removed, and so are results whose `window`
  // (counted from when they were made) has ended. Call once, before anything is written.
  Found Load(std::chrono::microseconds window);

  // A key for a result that had no record while its command ran.
  Key Reserve();
  // A command starts: records it with no output yet and returns its key.
  Key Started(std::string_view id);
  // The running command has written `total` bytes so far, `output` of them kept.
  void Progress(Key key, std::string_view output, std::int64_t total);
  // Its final result (the encoded JSON) replaces the record, made now.
  void Finished(Key key, std::string_view id, std::string_view result);
  // Removes the files that later versions replaced. Left out of Finished so that a result goes
  // out without waiting for it: the newest version of a run counts at the next start.
  void Sweep();
  // Delivered, or its window has ended.
  void Remove(Key key);
  // False when the directory could not be used: nothing is kept on disk.
  bool Keeps() const { return static_cast<bool>(lock_); }

  Spool(Options options, std::string agentId, std::shared_ptr<const log::Logger> log, Fd lock);

 private:
  struct Entry {
    std::string id;
    std::int64_t made = 0;     // microseconds since the epoch
    std::int64_t started = 0;  // of a running command
    std::int64_t bytes = 0;
    bool running = false;
    std::uint64_t version = 0;  // the n of its file
  };

  std::int64_t now() const;
  std::string path(Key key, std::uint64_t version) const;
  // Under mu_: removes the key's file and forgets it.
  void erase(Key key);
  // Under mu_: writes one file, first dropping the oldest results when it would not fit.
  // `direct`: under its final name, no temporary file (a small one only).
  void write(Key key, Entry entry, std::string_view header, std::string_view body,
             bool direct = false);
  // Removes a file found at start, telling why.
  void dropped(const std::string& name, std::string_view why,
               const std::optional<log::Attr>& detail = std::nullopt);

  const Options options_;
  const std::string agentId_;
  const std::shared_ptr<const log::Logger> log_;
  const Fd lock_;  // invalid: nothing is kept

  std::mutex mu_;
  std::map<Key, Entry> entries_;
  Key next_ = 1;                    // the next key, and the next version of a file
  bool failing_ = false;            // the last write failed and was told
  std::vector<std::string> stale_;  // files replaced by later versions, for Sweep
};

}  // namespace zud::spool
