#include "state/recorder.hpp"

#include <unistd.h>

#include <future>
#include <utility>

namespace zud::state {

Recorder::Recorder(std::string dir, std::string version, std::string broker,
                   std::function<std::int64_t()> now)
    : dir_(std::move(dir)), now_(now ? std::move(now) : std::function<std::int64_t()>(NowMicros)) {
  snapshot_.pid = ::getpid();
  snapshot_.procStart = ProcStart(snapshot_.pid);
  snapshot_.version = std::move(version);
  snapshot_.broker = std::move(broker);
}

template <class F>
void Recorder::change(F&& update) {
  std::lock_guard lock(mu_);
  update(snapshot_);
  if (writeQueued_) return;  // the queued write takes this change along
  // Without a thread the write waits for the next change that brings one.
  writeQueued_ = writer_.Post([this] { write(); }).has_value();
}

void Recorder::write() {
  Snapshot s;
  {
    std::lock_guard lock(mu_);
    writeQueued_ = false;
    s = snapshot_;
  }
  // A failure is not told: the service works on, and `status` says that it finds no file.
  std::lock_guard file(fileMu_);
  (void)Write(dir_, s);
}

void Recorder::Start() {
  change([&](Snapshot& s) { s.since = now_(); });
}

void Recorder::Connected(const std::string& address) {
  change([&](Snapshot& s) {
    if (everConnected_) ++s.reconnections;
    everConnected_ = true;
    s.connected = true;
    s.since = now_();
    s.address = address;
  });
}

void Recorder::Failed(const std::string& error) {
  change([&](Snapshot& s) {
    const std::int64_t now = now_();
    if (s.connected) s.since = now;
    s.connected = false;
    s.lastError = error;
    s.lastErrorAt = now;
  });
}

void Recorder::CommandStarted(const std::string& id) {
  change([&](Snapshot& s) {
    s.command = id;
    s.commandStarted = now_();
  });
}

void Recorder::CommandFinished() {
  change([](Snapshot& s) {
    s.command.clear();
    s.commandStarted = 0;
  });
}

void Recorder::ResultWaiting(bool spooled) {
  change([&](Snapshot& s) {
    ++s.resultsWaiting;
    if (spooled) ++s.resultsSpooled;
  });
}

void Recorder::ResultSettled(bool spooled) {
  change([&](Snapshot& s) {
    if (s.resultsWaiting > 0) --s.resultsWaiting;
    if (spooled && s.resultsSpooled > 0) --s.resultsSpooled;
  });
}

void Recorder::ResultUnspooled() {
  change([](Snapshot& s) {
    if (s.resultsSpooled > 0) --s.resultsSpooled;
  });
}

void Recorder::Flush() {
  std::promise<void> done;
  auto future = done.get_future();
  if (!writer_.Post([&done] { done.set_value(); })) return;
  future.wait();
}

Snapshot Recorder::Current() {
  std::lock_guard lock(mu_);
  return snapshot_;
}

}  // namespace zud::state
