#include "spool/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"

namespace zud::spool {

namespace {

constexpr std::string_view kLockName = "lock";
constexpr std::string_view kSuffix = ".entry";
constexpr std::string_view kSetAside = ".bad";
constexpr std::string_view kWaiting = "waiting";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kResult = "result";

struct Header {
  std::int64_t format = 0;
  std::string agentId;
  std::string id;
  std::int64_t made = 0;
  std::string state;
  std::int64_t started = 0;
  bool more = false;
  std::string boot;       // none in files of earlier versions of the agent
  std::int64_t sum = -1;  // none in files of earlier versions of the agent
};

constexpr std::array<json::Field<Header>, 9> kHeaderFields{{
    {"format", &Header::format},
    {"agent_id", &Header::agentId},
    {"id", &Header::id},
    {"made", &Header::made},
    {"state", &Header::state},
    {"started", &Header::started, true},
    {"more", &Header::more, true},
    {"boot", &Header::boot, true},
    {"sum", &Header::sum},
}};

// CRC-32 (the polynomial of zlib and Ethernet).
std::int64_t checksum(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data)
    crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFFu] ^ (crc >> 8);
  return static_cast<std::int64_t>(crc ^ 0xFFFFFFFFu);
}

std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point wallTime(std::int64_t us) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
}

// The kernel's id of this boot; empty when it cannot be read (nothing is then proven by a boot).
std::string currentBootId() {
  Expected<std::string> id = ReadFile("/proc/sys/kernel/random/boot_id");
  if (!id) return {};
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
  return std::move(*id);
}

// A decimal number that is all of `digits`.
std::optional<std::uint64_t> number(std::string_view digits) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return n;
}

// Key and version of an entry's file name ("17-18.entry"), none for any other name.
std::optional<std::pair<Key, std::uint64_t>> parseName(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto key = number(name.substr(0, dash));
  const auto version = number(name.substr(dash + 1));
  if (!key || !version) return std::nullopt;
  return std::pair(*key, *version);
}

// One version of a run's record as found at start.
struct Version {
  std::uint64_t n = 0;
  std::string name;
  Header header;
  std::string body;
  std::int64_t bytes = 0;
  // Why it is not used; empty for a whole one.
  std::string reason;
  std::optional<log::Attr> detail;
};

// Reads a version found at start: true when it is whole and this agent's, else its reason (and
// a detail) tell why not.
bool whole(Files& files, const std::string& path, const std::string& agentId, Version& v) {
  Expected<std::string> data = files.Read(path);
  if (!data) {
    v.reason = "unreadable";
    v.detail = log::Attr("error", data.error());
    return false;
  }
  v.bytes = static_cast<std::int64_t>(data->size());
  const auto newline = data->find('\n');
  Expected<Header> h = newline == std::string::npos
                           ? Fail("kein zeilenende nach dem kopf")
                           : json::Decode(std::string_view(*data).substr(0, newline),
                                          std::span<const json::Field<Header>>(kHeaderFields));
  if (!h) {
    v.reason = "unparseable";
    v.detail = log::Attr("error", h.error());
    return false;
  }
  v.header = std::move(*h);
  v.body = data->substr(newline + 1);
  const Header& hd = v.header;
  const bool known = hd.state == kWaiting || hd.state == kRunning || hd.state == kResult;
  if (hd.format != kFormat) {
    v.reason = "unknown format";
    v.detail = log::Attr("format", hd.format);
  } else if (hd.agentId != agentId) {
    v.reason = "other agent id";
    v.detail = log::Attr("agent_id", hd.agentId);
  } else if (hd.sum >= 0 && hd.sum != checksum(v.body)) {
    v.reason = "checksum";
  } else if (hd.id.empty() || hd.made <= 0 || !known || (hd.state == kResult && v.body.empty())) {
    v.reason = "unparseable";
    v.detail = log::Attr("error", "unvollständiger eintrag");
  }
  return v.reason.empty();
}

}  // namespace

Expected<std::shared_ptr<Spool>> Spool::Open(Options options, std::string agentId,
                                             std::shared_ptr<const log::Logger> log) {
  if (!log) log = log::Default();
  if (options.files) {
    return std::make_shared<Spool>(std::move(options), std::move(agentId), std::move(log), Fd(),
                                   true);
  }
  const auto memoryOnly = [&](const Error& err) {
    log->Warn("spool not writable - results kept in memory only", {{"error", err}});
    return std::make_shared<Spool>(std::move(options), std::move(agentId), std::move(log), Fd(),
                                   false);
  };
  if (::mkdir(options.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return memoryOnly(FileError("mkdir", options.dir, errno));
  }
  // Results hold command output: for root's eyes only, also when the directory was there.
  (void)::chmod(options.dir.c_str(), 0700);
  const std::string lockPath = options.dir + "/" + std::string(kLockName);
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  const int openErr = errno;
  // A read-only directory still has results to deliver.
  if (!lock) lock = Fd(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock) return memoryOnly(FileError("open", lockPath, openErr));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail(Format("zud-agent run läuft bereits (%s ist gesperrt)", lockPath));
    }
    return memoryOnly(FileError("flock", lockPath, errno));
  }
  return std::make_shared<Spool>(std::move(options), std::move(agentId), std::move(log),
                                 std::move(lock), true);
}

Spool::Spool(Options options, std::string agentId, std::shared_ptr<const log::Logger> log, Fd lock,
             bool keeping)
    : options_(std::move(options)),
      agentId_(std::move(agentId)),
      log_(std::move(log)),
      lock_(std::move(lock)),
      keeping_(keeping),
      files_(options_.files ? options_.files : RealFiles()),
      bootId_(options_.bootId.empty() ? currentBootId() : options_.bootId) {}

std::int64_t Spool::now() const {
  return micros(options_.clock ? options_.clock() : std::chrono::system_clock::now());
}

std::string Spool::path(Key key, std::uint64_t version) const {
  return options_.dir + "/" + std::to_string(key) + "-" + std::to_string(version) +
         std::string(kSuffix);
}

void Spool::erase(Key key) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The older versions first: a process that ends halfway leaves the newest version, never an
  // older one that tells a different story (a command still running whose result was delivered).
  for (std::uint64_t v : it->second.older) (void)files_->Unlink(path(key, v));
  (void)files_->Unlink(path(key, it->second.version));
  entries_.erase(it);
  removed_ = true;
  ++removals_;
}

void Spool::flushFailed(Key key, Entry& entry, const Error& err) {
  if (std::exchange(entry.flushFailed, true)) return;
  log_->Warn("spool flush failed",
             {{"id", entry.id}, {"file", path(key, entry.version)}, {"error", err}});
}

void Spool::dropped(const std::string& name, std::string_view why,
                    const std::optional<log::Attr>& detail, bool setAside) {
  const std::string file = options_.dir + "/" + name;
  if (setAside) {
    (void)files_->Rename(file, file + std::string(kSetAside));
  } else {
    (void)files_->Unlink(file);
  }
  const std::string_view msg = setAside ? "spool file set aside" : "spool file removed";
  if (detail) {
    log_->Warn(msg, {{"file", name}, {"reason", why}, *detail});
  } else {
    log_->Warn(msg, {{"file", name}, {"reason", why}});
  }
}

Found Spool::Load(std::chrono::microseconds window) {
  Found found;
  if (!keeping_) return found;
  std::lock_guard lock(mu_);
  // Every version of each key, newest first.
  std::map<Key, std::vector<Version>> runs;
  std::uint64_t last = 0;
  for (const std::string& name : files_->List(options_.dir)) {
    if (name == kLockName) continue;
    if (name.ends_with(kSetAside)) {
      // Set aside at the start before, and looked at by now if anyone cared to.
      (void)files_->Unlink(options_.dir + "/" + name);
      continue;
    }
    const auto parsed = parseName(name);
    if (!parsed) {
      // A temporary file is a write of an earlier version of the agent that was cut short.
      dropped(name, name.starts_with(".") ? "unfinished" : "unknown name");
      continue;
    }
    const auto [key, n] = *parsed;
    last = std::max({last, key, n});
    runs[key].push_back(Version{.n = n, .name = name});
  }

  const std::int64_t current = now();
  for (auto& [key, versions] : runs) {
    std::ranges::sort(versions, [](const Version& a, const Version& b) { return a.n > b.n; });
    Version* chosen = nullptr;
    // Versions before the one that counts: they go once it is on the disk.
    std::vector<std::uint64_t> superseded;
    for (Version& v : versions) {
      if (chosen) {
        superseded.push_back(v.n);
        continue;
      }
      if (whole(*files_, options_.dir + "/" + v.name, agentId_, v)) chosen = &v;
    }
    // The newer versions that are not whole: a power loss cut them short, or another agent's.
    for (Version& v : versions) {
      if (&v == chosen) break;
      dropped(v.name, v.reason, v.detail, v.reason != "other agent id");
    }
    if (!chosen) continue;
    Header& h = chosen->header;
    Entry entry{.id = h.id,
                .made = h.made,
                .started = h.started,
                .bytes = chosen->bytes,
                .version = chosen->n,
                .flushed = superseded.empty(),
                .older = std::move(superseded)};
    if (h.state == kWaiting) {
      entry.state = State::Waiting;
      found.notStarted.push_back(NotStarted{.key = key,
                                            .id = h.id,
                                            .arrived = wallTime(h.made),
                                            .certain = !bootId_.empty() && h.boot == bootId_});
    } else if (h.state == kRunning) {
      entry.state = State::Running;
      found.cutShort.push_back(CutShort{.key = key,
                                        .id = h.id,
                                        .started = wallTime(h.started),
                                        .output = std::move(chosen->body),
                                        .more = h.more});
    } else {
      const std::chrono::microseconds left =
          std::min(std::chrono::microseconds(h.made - current) + window, window);
      if (left <= 0us) {
        (void)files_->Unlink(options_.dir + "/" + chosen->name);
        for (std::uint64_t v : entry.older) (void)files_->Unlink(path(key, v));
        log_->Warn("result could not be delivered (giving up)", {{"id", h.id}});
        continue;
      }
      found.results.push_back(
          Kept{.key = key, .id = h.id, .result = std::move(chosen->body), .left = left});
    }
    entries_[key] = std::move(entry);
  }
  // The versions that count are on the disk before the ones they replace go. One that cannot be
  // flushed keeps them, tracked: they go with its record, or after a later flush succeeds.
  std::vector<Key> unflushed;
  for (auto& [key, e] : entries_) {
    if (e.flushed) continue;
    if (Status st = files_->SyncFile(path(key, e.version)); st) {
      unflushed.push_back(key);
    } else {
      flushFailed(key, e, st.error());
    }
  }
  if (!unflushed.empty()) {
    if (Status st = files_->SyncDir(options_.dir); !st) {
      for (Key key : unflushed) flushFailed(key, entries_[key], st.error());
    } else {
      for (Key key : unflushed) {
        Entry& e = entries_[key];
        e.flushed = true;
        for (std::uint64_t v : std::exchange(e.older, {})) (void)files_->Unlink(path(key, v));
      }
    }
  }
  next_ = std::max(next_, last + 1);
  std::ranges::stable_sort(found.results, [this](const Kept& a, const Kept& b) {
    return entries_[a.key].made < entries_[b.key].made;
  });
  std::ranges::stable_sort(found.notStarted, [](const NotStarted& a, const NotStarted& b) {
    return a.arrived < b.arrived;
  });
  return found;
}

Key Spool::Reserve() {
  std::lock_guard lock(mu_);
  return next_++;
}

Key Spool::Arrived(std::string_view id) {
  std::lock_guard lock(mu_);
  const Key key = next_++;
  if (!keeping_) return key;
  write(key, Entry{.id = std::string(id), .state = State::Waiting, .made = now()}, {});
  return key;
}

void Spool::Started(Key key) {
  if (!keeping_) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != State::Waiting) return;
  Entry entry = it->second;
  entry.state = State::Running;
  entry.started = now();
  write(key, std::move(entry), {});
}

void Spool::Progress(Key key, std::string_view output, std::int64_t total) {
  if (!keeping_) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != State::Running) return;
  const std::string_view kept = output.substr(0, std::min(output.size(), options_.outputKept));
  write(key, it->second, kept, total > static_cast<std::int64_t>(kept.size()));
}

bool Spool::Finished(Key key, std::string_view id, std::string_view result) {
  if (!keeping_) return false;
  std::lock_guard lock(mu_);
  return write(key, Entry{.id = std::string(id), .state = State::Result, .made = now()}, result);
}

bool Spool::Flush(Key key) {
  if (!keeping_) return true;
  std::string file;
  std::uint64_t version = 0;
  std::uint64_t removals = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.flushed) return true;
    version = it->second.version;
    file = path(key, version);
    removals = removals_;
  }
  // Without the lock: the commands' records are written meanwhile.
  Status st = files_->SyncFile(file);
  if (st) st = files_->SyncDir(options_.dir);
  std::vector<std::uint64_t> older;
  {
    std::lock_guard lock(mu_);
    if (st && removals_ == removals) removed_ = false;
    const auto it = entries_.find(key);
    if (it == entries_.end()) return true;
    Entry& e = it->second;
    if (!st) {
      if (e.version == version) flushFailed(key, e, st.error());
      return false;
    }
    // A newer version written meanwhile keeps what came before it until it is flushed itself.
    if (e.version != version) {
      for (std::uint64_t v : e.older) {
        if (v < version) older.push_back(v);
      }
      std::erase_if(e.older, [&](std::uint64_t v) { return v < version; });
    } else {
      e.flushed = true;
      older.swap(e.older);
    }
  }
  for (std::uint64_t v : older) (void)files_->Unlink(path(key, v));
  return true;
}

void Spool::Remove(Key key) {
  if (!keeping_) return;
  std::lock_guard lock(mu_);
  erase(key);
}

bool Spool::RemovalsPending() {
  std::lock_guard lock(mu_);
  return removed_;
}

bool Spool::FlushRemovals() {
  if (!keeping_) return true;
  std::uint64_t removals = 0;
  {
    std::lock_guard lock(mu_);
    if (!removed_) return true;
    removals = removals_;
  }
  Status st = files_->SyncDir(options_.dir);
  std::lock_guard lock(mu_);
  if (!st) {
    if (!std::exchange(removalFlushFailed_, true)) {
      log_->Warn("spool flush failed", {{"file", options_.dir}, {"error", st.error()}});
    }
    return false;
  }
  removalFlushFailed_ = false;
  if (removals_ == removals) removed_ = false;
  return true;
}

bool Spool::HoldsResult(Key key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  return keeping_ && it != entries_.end() && it->second.state == State::Result;
}

bool Spool::HoldsWaiting(Key key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  return keeping_ && it != entries_.end() && it->second.state == State::Waiting;
}

std::vector<Key> Spool::TakeEvicted() {
  std::lock_guard lock(mu_);
  return std::exchange(evicted_, {});
}

bool Spool::write(Key key, Entry entry, std::string_view body, bool more) {
  const bool result = entry.state == State::Result;
  const auto others = [&] {
    std::int64_t bytes = 0;
    std::size_t count = 0;
    for (const auto& [k, e] : entries_) {
      if (k == key) continue;
      bytes += e.bytes;
      count += e.state == State::Result ? 1 : 0;
    }
    return std::pair(bytes, count);
  };
  const auto headerFor = [&](std::string_view b, bool m) {
    const Header h{.format = kFormat,
                   .agentId = agentId_,
                   .id = entry.id,
                   .made = entry.made,
                   .state = std::string(result                          ? kResult
                                        : entry.state == State::Running ? kRunning
                                                                        : kWaiting),
                   .started = entry.state == State::Running ? entry.started : 0,
                   .more = m,
                   .boot = bootId_,
                   .sum = checksum(b)};
    std::string line = json::Encode(h, std::span<const json::Field<Header>>(kHeaderFields));
    line += '\n';
    return line;
  };
  std::string header = headerFor(body, more);
  if (!result) {
    // A waiting or running command's record never pushes out a result: what does not fit of
    // its output is left out (the record itself is small and always kept).
    // When the other records leave no room at all, it is kept without output, beyond the limit.
    const std::int64_t used = others().first;
    // Twice at most: the checksum of the shorter body may take a digit more.
    for (std::int64_t room; !body.empty() && std::ssize(body) > (room = options_.maxBytes - used -
                                                                        std::ssize(header));) {
      body = body.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
      header = headerFor(body, true);
    }
  } else {
    // Results count against the number of entries; the records of commands that run or wait
    // for their turn (a flood of them, each acknowledged to the broker) only against the bytes.
    const auto size = static_cast<std::int64_t>(header.size() + body.size());
    const auto tooLarge = [&] {
      log_->Warn("result dropped from spool (spool full)", {{"id", entry.id}});
      erase(key);
      return false;
    };
    // Alone larger than the spool: the others stay.
    if (size > options_.maxBytes) return tooLarge();
    for (auto [bytes, count] = others();
         bytes + size > options_.maxBytes || count + 1 > options_.maxEntries;
         std::tie(bytes, count) = others()) {
      // The oldest result goes; a command's record stays for as long as it waits or runs.
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key || it->second.state != State::Result) continue;
        if (oldest == entries_.end() || it->second.made < oldest->second.made) oldest = it;
      }
      if (oldest == entries_.end()) return tooLarge();
      log_->Warn("result dropped from spool (spool full)", {{"id", oldest->second.id}});
      evicted_.push_back(oldest->first);
      erase(oldest->first);
    }
  }
  entry.bytes = static_cast<std::int64_t>(header.size() + body.size());
  entry.version = next_++;
  entry.flushed = false;
  entry.older.clear();
  const std::array<std::string_view, 2> parts{header, body};
  Status st = files_->Write(path(key, entry.version), parts);
  if (!st) {
    // A record that no longer tells the command's state goes with its versions: after a restart
    // it would tell a wrong story (a command still waiting that runs, or still running whose
    // result is known). One progress report less keeps the one before.
    if (const auto it = entries_.find(key);
        it == entries_.end() || it->second.state != entry.state) {
      erase(key);
    }
    if (!failing_) {
      log_->Warn("spool not writable - results kept in memory only", {{"error", st.error()}});
    }
    failing_ = true;
    return false;
  }
  failing_ = false;
  // The versions before stay until this one is on the disk (Flush).
  if (auto it = entries_.find(key); it != entries_.end()) {
    entry.older = std::move(it->second.older);
    entry.older.push_back(it->second.version);
  }
  entries_[key] = std::move(entry);
  return true;
}

}  // namespace zud::spool
