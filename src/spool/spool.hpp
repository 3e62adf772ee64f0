#pragma once
// Results kept on disk until the broker has them, so that a restart of the agent or a power cut
// loses none that waited, and a record of each command from its arrival, so that one cut short
// is still answered, truthfully: as not run when it never started.
//
// One file per version of a command's record in the spool directory (0700), each 0600,
// "<key>-<n>.entry", created under its final name and never changed: a new version of a record
// gets the next free n. A file is one JSON header line, a line feed, then the body:
//   {"format":1,"agent_id":"a1","id":"c6","made":1765932245123456,"state":"waiting","boot":"..",
//    "sum":0}\n
//   {"format":1,"agent_id":"a1","id":"c7","made":..,"state":"result","boot":"..",
//    "sum":2918445923}\n<result>
//   {"format":1,"agent_id":"a1","id":"c8","made":..,"state":"running","started":..,"more":true,
//    "boot":"..","sum":..}\n<the command's output so far, its first 64 KiB>
// Times are microseconds since the epoch on the wall clock; "sum" is the CRC-32 of the body, so
// that a file cut short by a power loss is told from a whole one (files without it, from earlier
// versions of the agent, are taken as they are). "boot" is the kernel's boot id when the file was
// written: within that boot the files are exactly what was written (a process that ends loses no
// write), after another one only what was flushed is proven. Nothing is flushed when it is
// written: Flush,
// called by the agent for a record still current a second after it was made, puts the current
// version on the disk and only then removes the versions before it, so a run always keeps one
// version that a power loss leaves whole. "lock" in the directory is held (flock) by the one
// agent process that uses it. Removals are made durable by FlushRemovals, lazily too.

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
#include "spool/files.hpp"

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
  // The kernel's boot id (/proc/sys/kernel/random/boot_id); empty: read from there.
  std::string bootId;
  // The file system calls; empty: the real ones, in `dir` with its lock. Given, they stand for
  // the whole directory: no lock is taken.
  std::shared_ptr<Files> files;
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
  std::chrono::system_clock::time_point started;  // when its shell was started
  std::string output;                             // its first outputKept bytes
  bool more = false;                              // it had written more than that
};

// A command recorded as waiting for its turn when the previous process ended.
struct NotStarted {
  Key key = 0;
  std::string id;
  std::chrono::system_clock::time_point arrived;
  // The record proves that the command never started: it was written in this boot, so no later
  // version can have been lost. After another boot, a start made in the second before a power
  // cut may be missing, and whether the command ran is not known.
  bool certain = false;
};

struct Found {
  std::vector<Kept> results;  // oldest first
  std::vector<CutShort> cutShort;
  std::vector<NotStarted> notStarted;  // in the order they arrived
};

class Spool {
 public:
  // Creates the directory if need be and takes its lock. Fails only when another process holds
  // the lock; a directory that cannot be used gives a spool that keeps nothing (one WARN).
  static Expected<std::shared_ptr<Spool>> Open(Options options, std::string agentId,
                                               std::shared_ptr<const log::Logger> log);

  // Reads what an earlier process left. Of each run's versions the newest whole one counts
  // (it parses and its body passes its checksum); the versions before it are removed after it
  // has been flushed, newer ones that are not whole are logged and set aside ("<name>.bad",
  // removed at the start after). Files of another agent id or of an unknown name are logged and
  // removed, and so are results whose `window` (counted from when they were made) has ended.
  // Call once, before anything is written.
  Found Load(std::chrono::microseconds window);

  // A key for a result that had no record while its command ran.
  Key Reserve();
  // A command arrived: records it as waiting for its turn and returns its key.
  Key Arrived(std::string_view id);
  // Its shell is being started now.
  void Started(Key key);
  // The running command has written `total` bytes so far, `output` of them kept. A record that
  // would not fit keeps less of the output: no result makes room for it.
  void Progress(Key key, std::string_view output, std::int64_t total);
  // Its final result (the encoded JSON) replaces the record, made now. False when it is not on
  // the disk (the write failed, or it alone is larger than the spool).
  bool Finished(Key key, std::string_view id, std::string_view result);
  // Puts the key's current version on the disk (the file, then the directory), once, and then
  // removes the versions before it. Never on a thread that must not wait for the disk. False
  // when a flush failed (told once per record): the versions stay as they are, call again later.
  bool Flush(Key key);
  // Delivered, or its window has ended: every version goes.
  void Remove(Key key);
  // Puts the removals made since the last flush of the directory on the disk; a cut after it
  // brings none of them back. False when that failed: call again later.
  bool FlushRemovals();
  // Whether removals wait for FlushRemovals.
  bool RemovalsPending();
  // Whether the key's final result is on the disk now (a restart carries it over).
  bool HoldsResult(Key key);
  // Whether the key's record says, on the disk, that its command waits for its turn.
  bool HoldsWaiting(Key key);
  // The keys of results that left the disk since the last call (pushed out by newer ones) while
  // their delivery goes on.
  std::vector<Key> TakeEvicted();
  // Waits for a write in progress and holds off every further one while the returned lock lives
  // (a restart executes the new image with it held, so that no file is left half written).
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }
  // False when the directory could not be used: nothing is kept on disk.
  bool Keeps() const { return keeping_; }

  // `keeping`: false for a directory that cannot be used.
  Spool(Options options, std::string agentId, std::shared_ptr<const log::Logger> log, Fd lock,
        bool keeping);

 private:
  enum class State { Waiting, Running, Result };
  struct Entry {
    std::string id;
    State state = State::Result;
    std::int64_t made = 0;     // microseconds since the epoch
    std::int64_t started = 0;  // of a running command
    std::int64_t bytes = 0;
    std::uint64_t version = 0;         // the n of its current file
    bool flushed = false;              // the current file is on the disk
    bool flushFailed = false;          // told once
    std::vector<std::uint64_t> older;  // versions before it, kept until it is flushed
  };

  std::int64_t now() const;
  std::string path(Key key, std::uint64_t version) const;
  // Under mu_: removes every version of the key and forgets it.
  void erase(Key key);
  // Under mu_: writes the key's next version. A result first drops the oldest results when it
  // would not fit; the record of a waiting or running command keeps less of its body instead,
  // down to none. False when nothing was written.
  bool write(Key key, Entry entry, std::string_view body, bool more = false);
  // Under mu_: a flush of the key's record failed.
  void flushFailed(Key key, Entry& entry, const Error& err);
  // Logs a file found at start that is not used, and removes it, or sets it aside.
  void dropped(const std::string& name, std::string_view why,
               const std::optional<log::Attr>& detail = std::nullopt, bool setAside = false);

  const Options options_;
  const std::string agentId_;
  const std::shared_ptr<const log::Logger> log_;
  const Fd lock_;
  const bool keeping_;  // false: nothing is kept
  const std::shared_ptr<Files> files_;
  const std::string bootId_;

  std::mutex mu_;
  std::map<Key, Entry> entries_;
  Key next_ = 1;                     // the next key, and the next version of a file
  bool failing_ = false;             // the last write failed and was told
  bool removed_ = false;             // records removed since the directory was last flushed
  std::uint64_t removals_ = 0;       // counts them, so that a flush knows what it covered
  bool removalFlushFailed_ = false;  // told once
  std::vector<Key> evicted_;
};

}  // namespace zud::spool
