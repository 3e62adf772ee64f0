#include "spool/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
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
constexpr std::string_view kResult = "result";
constexpr std::string_view kRunning = "running";
constexpr std::size_t kOneWrite = 64 * 1024;

struct Header {
  std::int64_t format = 0;
  std::string agentId;
  std::string id;
  std::int64_t made = 0;
  std::string state;
  std::int64_t started = 0;
  bool more = false;
};

constexpr std::array<json::Field<Header>, 7> kHeaderFields{{
    {"format", &Header::format},
    {"agent_id", &Header::agentId},
    {"id", &Header::id},
    {"made", &Header::made},
    {"state", &Header::state},
    {"started", &Header::started, true},
    {"more", &Header::more, true},
}};

std::string headerLine(const Header& h) {
  std::string line = json::Encode(h, std::span<const json::Field<Header>>(kHeaderFields));
  line += '\n';
  return line;
}

std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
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

// A new file under its final name, for content whose loss is harmless should the process end
// halfway (a half-written file is removed at the next start): one rename fewer.
Status createFile(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(FileError("open", path, errno));
  int err = WriteAll(fd.get(), data);
  if (err == 0 && fd.close() != 0) err = errno;
  if (err == 0) return {};
  ::unlink(path.c_str());
  return Fail(FileError("write", path, err));
}

}  // namespace

Expected<std::shared_ptr<Spool>> Spool::Open(Options options, std::string agentId,
                                             std::shared_ptr<const log::Logger> log) {
  if (!log) log = log::Default();
  const auto memoryOnly = [&](const Error& err) {
    log->Warn("spool not writable - results kept in memory only", {{"error", err}});
    return std::make_shared<Spool>(std::move(options), std::move(agentId), std::move(log), Fd());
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
                                 std::move(lock));
}

Spool::Spool(Options options, std::string agentId, std::shared_ptr<const log::Logger> log, Fd lock)
    : options_(std::move(options)),
      agentId_(std::move(agentId)),
      log_(std::move(log)),
      lock_(std::move(lock)) {}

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
  (void)::unlink(path(key, it->second.version).c_str());
  entries_.erase(it);
}

void Spool::dropped(const std::string& name, std::string_view why,
                    const std::optional<log::Attr>& detail) {
  (void)::unlink((options_.dir + "/" + name).c_str());
  if (detail) {
    log_->Warn("spool file removed", {{"file", name}, {"reason", why}, *detail});
  } else {
    log_->Warn("spool file removed", {{"file", name}, {"reason", why}});
  }
}

Found Spool::Load(std::chrono::microseconds window) {
  Found found;
  if (!lock_) return found;
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(options_.dir, ec)) {
    std::error_code typeErr;
    if (!e.is_regular_file(typeErr)) continue;
    names.push_back(e.path().filename().string());
  }
  // The newest version of each key; older ones are left by a write cut short between its
  // rename and the removal of the version before.
  std::map<Key, std::pair<std::uint64_t, std::string>> newest;
  std::uint64_t last = 0;
  for (const std::string& name : names) {
    if (name == kLockName) continue;
    const auto parsed = parseName(name);
    if (!parsed) {
      // A temporary file is a write that was cut short.
      dropped(name, name.starts_with(".") ? "unfinished" : "unknown name");
      continue;
    }
    const auto [key, version] = *parsed;
    last = std::max({last, key, version});
    auto [it, fresh] = newest.try_emplace(key, version, name);
    if (fresh) continue;
    const bool newer = version > it->second.first;
    (void)::unlink((options_.dir + "/" + (newer ? it->second.second : name)).c_str());
    if (newer) it->second = {version, name};
  }
  const std::int64_t current = now();
  for (const auto& [key, file] : newest) {
    const auto& [version, name] = file;
    Expected<std::string> data = ReadFile(options_.dir + "/" + name);
    if (!data) {
      dropped(name, "unreadable", log::Attr("error", data.error()));
      continue;
    }
    const auto newline = data->find('\n');
    Expected<Header> h = newline == std::string::npos
                             ? Fail("kein zeilenende nach dem kopf")
                             : json::Decode(std::string_view(*data).substr(0, newline),
                                            std::span<const json::Field<Header>>(kHeaderFields));
    if (!h) {
      dropped(name, "unparseable", log::Attr("error", h.error()));
      continue;
    }
    if (h->format != kFormat) {
      dropped(name, "unknown format", log::Attr("format", h->format));
      continue;
    }
    if (h->agentId != agentId_) {
      dropped(name, "other agent id", log::Attr("agent_id", h->agentId));
      continue;
    }
    const bool running = h->state == kRunning;
    std::string body = data->substr(newline + 1);
    if (h->id.empty() || h->made <= 0 || (!running && h->state != kResult) ||
        (!running && body.empty())) {
      dropped(name, "unparseable", log::Attr("error", "unvollständiger eintrag"));
      continue;
    }
    if (running) {
      found.cutShort.push_back(CutShort{
          .key = key,
          .id = h->id,
          .started = std::chrono::system_clock::time_point(std::chrono::microseconds(h->started)),
          .output = std::move(body),
          .more = h->more});
    } else {
      const std::chrono::microseconds left =
          std::min(std::chrono::microseconds(h->made - current) + window, window);
      if (left <= 0us) {
        (void)::unlink((options_.dir + "/" + name).c_str());
        log_->Warn("result could not be delivered (giving up)", {{"id", h->id}});
        continue;
      }
      found.results.push_back(
          Kept{.key = key, .id = h->id, .result = std::move(body), .left = left});
    }
    entries_[key] = Entry{.id = h->id,
                          .made = h->made,
                          .started = h->started,
                          .bytes = static_cast<std::int64_t>(data->size()),
                          .running = running,
                          .version = version};
  }
  next_ = std::max(next_, last + 1);
  std::stable_sort(
      found.results.begin(), found.results.end(),
      [this](const Kept& a, const Kept& b) { return entries_[a.key].made < entries_[b.key].made; });
  return found;
}

Key Spool::Reserve() {
  std::lock_guard lock(mu_);
  return next_++;
}

Key Spool::Started(std::string_view id) {
  std::lock_guard lock(mu_);
  const Key key = next_++;
  if (!lock_) return key;
  const std::int64_t t = now();
  const Header h{.format = kFormat,
                 .agentId = agentId_,
                 .id = std::string(id),
                 .made = t,
                 .state = std::string(kRunning),
                 .started = t};
  // The command has not started yet: a record cut short by the end of the process loses nothing,
  // so it is written under its final name at once.
  write(key, Entry{.id = h.id, .made = t, .started = t, .running = true}, headerLine(h), {}, true);
  return key;
}

void Spool::Progress(Key key, std::string_view output, std::int64_t total) {
  if (!lock_) return;
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.running) return;
  const std::string_view kept = output.substr(0, std::min(output.size(), options_.outputKept));
  const Entry entry = it->second;
  const Header h{.format = kFormat,
                 .agentId = agentId_,
                 .id = entry.id,
                 .made = entry.made,
                 .state = std::string(kRunning),
                 .started = entry.started,
                 .more = total > static_cast<std::int64_t>(kept.size())};
  write(key, entry, headerLine(h), kept);
  lock.unlock();
  Sweep();
}

void Spool::Finished(Key key, std::string_view id, std::string_view result) {
  if (!lock_) return;
  std::lock_guard lock(mu_);
  const Header h{.format = kFormat,
                 .agentId = agentId_,
                 .id = std::string(id),
                 .made = now(),
                 .state = std::string(kResult)};
  write(key, Entry{.id = h.id, .made = h.made}, headerLine(h), result);
}

void Spool::Sweep() {
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mu_);
    stale.swap(stale_);
  }
  for (const std::string& p : stale) (void)::unlink(p.c_str());
}

void Spool::Remove(Key key) {
  if (!lock_) return;
  std::lock_guard lock(mu_);
  erase(key);
}

void Spool::write(Key key, Entry entry, std::string_view header, std::string_view body,
                  bool direct) {
  entry.bytes = static_cast<std::int64_t>(header.size() + body.size());
  // Results count against the number of entries; the records of commands that run or wait for
  // their turn (a flood of them, each acknowledged to the broker) only against the bytes.
  const auto usage = [&] {
    std::int64_t bytes = entry.bytes;
    std::size_t count = entry.running ? 0 : 1;
    for (const auto& [k, e] : entries_) {
      if (k == key) continue;
      bytes += e.bytes;
      count += e.running ? 0 : 1;
    }
    return std::pair(bytes, count);
  };
  const auto tooLarge = [&] {
    log_->Warn("result dropped from spool (spool full)", {{"id", entry.id}});
    erase(key);
  };
  // Alone larger than the spool: the others stay.
  if (entry.bytes > options_.maxBytes) return tooLarge();
  for (auto [bytes, count] = usage(); bytes > options_.maxBytes || count > options_.maxEntries;
       std::tie(bytes, count) = usage()) {
    // The oldest result goes; a running command's record stays for as long as it runs.
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key || it->second.running) continue;
      if (oldest == entries_.end() || it->second.made < oldest->second.made) oldest = it;
    }
    if (oldest == entries_.end()) return tooLarge();
    log_->Warn("result dropped from spool (spool full)", {{"id", oldest->second.id}});
    erase(oldest->first);
  }
  entry.version = next_++;
  // One write for a small file. The mask of the process can only take bits away from 0600.
  std::string small;
  if (body.size() <= kOneWrite) {
    small.reserve(header.size() + body.size());
    small.append(header).append(body);
  }
  Status st = direct ? createFile(path(key, entry.version), small)
                     : ReplaceFile(
                           path(key, entry.version), 0600, Perm::LessUmask,
                           [&](int fd, const std::string& tmp) -> Status {
                             const auto parts = small.empty()
                                                    ? std::vector<std::string_view>{header, body}
                                                    : std::vector<std::string_view>{small};
                             for (std::string_view part : parts) {
                               if (const int err = WriteAll(fd, part); err != 0) {
                                 return Fail(FileError("write", tmp, err));
                               }
                             }
                             return {};
                           },
                           Flush::No);
  // Either way the version before goes (later, see Sweep): after a failure it would tell a
  // wrong story after a restart (a command still running whose result is known).
  if (auto it = entries_.find(key); it != entries_.end()) {
    stale_.push_back(path(key, it->second.version));
    entries_.erase(it);
  }
  if (!st) {
    if (!failing_) {
      log_->Warn("spool not writable - results kept in memory only", {{"error", st.error()}});
    }
    failing_ = true;
    return;
  }
  failing_ = false;
  entries_[key] = std::move(entry);
}

}  // namespace zud::spool
