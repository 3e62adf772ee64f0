// What the agent does on its broker session: start-up after every connection, commands in,
// progress and results out.

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agent/client.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "exec/program.hpp"
#include "safego/safego.hpp"

namespace zud::agent {

namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) return buf;
  struct utsname u {};
  if (uname(&u) == 0) return u.nodename;
  return {};
}

// The final result as one packet, encoded straight into it.
Expected<mqtt::PublicationPtr> encodeResult(const std::string& agentId, const wire::Result& r) {
  return mqtt::Publication::Make(wire::TopicRes(agentId), kQoS, false, wire::EncodedSize(r),
                                 [&](std::string& out) { wire::AppendEncoded(out, r); });
}

}  // namespace

void Client::onConnect(mqtt::Session& session, mqtt::ConnId conn) {
  // Both belong to this connection: once it is gone they are dropped, never re-sent on the next
  // one ahead of its subscription.
  session.Publish(wire::TopicStatus(cfg_.AgentID), kQoS, true, std::string(wire::kStatusOnline),
                  nullptr, conn);
  if (auto inv = wire::Encode(inventory())) {
    session.Publish(wire::TopicInv(cfg_.AgentID), kQoS, false, std::move(*inv), nullptr, conn);
  }
  // Commands a restart carried over run once the new version has announced itself.
  std::size_t carried = 0;
  {
    std::lock_guard lock(queueMu_);
    carried = std::exchange(carried_, 0);
  }
  for (std::size_t i = 0; i < carried; ++i) {
    // Without a thread the task stays queued, and the next post brings the thread.
    if (!commands_.Post([self = shared_from_this()] { self->runNext(); })) break;
  }
}

wire::Inventory Client::inventory() const {
  wire::Inventory inv;
  inv.AgentVersion = version_;
  inv.Hostname = hostName();
  auto run = exec::RunProgram("uname", {"-r"}, exec::Capture::Stdout);
  if (!run.err) inv.Kernel = std::string(TrimSpace(run.output));
  return inv;
}

void Client::handleCommand(std::string_view payload) {
  auto cmd = wire::DecodeCommand(payload);
  if (!cmd || cmd->ID.empty()) return;
  if (cmd->Cancel) {
    cancelCommand(cmd->ID);
    return;
  }
  // Commands wait for their turn in arrival order, first come, first run. Recorded before the
  // broker is told the command arrived: should this process end before the command does, even
  // while it waits, the next one answers it.
  std::string id = cmd->ID;
  std::optional<spool::Key> key;
  {
    // Recorded and queued in one step: a restart hands over every command it finds recorded.
    std::lock_guard lock(queueMu_);
    if (spool_) {
      // Not flushed here: waiting for the disk before the acknowledgement would cost the round
      // trip of a quick command far more than its run.
      key = spool_->Arrived(id);
      flushLater(*key);
    }
    queued_.push_back({std::move(*cmd), key});
  }
  auto posted = commands_.Post([self = shared_from_this()] { self->runNext(); });
  if (posted) return;
  // No thread for the worker: the command is answered now rather than left waiting.
  {
    std::lock_guard lock(queueMu_);
    auto it = std::ranges::find_if(queued_, [&](const auto& q) { return q.cmd.ID == id; });
    if (it == queued_.end()) return;
    key = it->key;
    queued_.erase(it);
  }
  refuseCommand(id, posted.error(), key);
}

void Client::cancelCommand(const std::string& id) {
  log_->Info("command aborted (server instruction)", {{"id", id}});
  std::vector<std::optional<spool::Key>> removed;
  {
    std::lock_guard lock(queueMu_);
    std::erase_if(queued_, [&](const Queued& q) {
      if (q.cmd.ID != id) return false;
      removed.push_back(q.key);
      return true;
    });
    // Under the queue's lock: a command that has just left the queue is announced to the runner
    // already, so the cancel reaches it even before its shell is started.
    runner_->Cancel(id);
  }
  // A waiting command never runs; its answer is that of a command killed while it ran.
  for (const auto& key : removed) answerUnrun(id, "", key);
}

void Client::runNext() {
  restart();
  std::optional<Queued> next;
  {
    std::lock_guard lock(queueMu_);
    if (queued_.empty()) return;  // cancelled while it waited
    next = std::move(queued_.front());
    queued_.pop_front();
    running_ = next->cmd.ID;
    runningKey_ = next->key;
    runner_->Expect(next->cmd.ID);
  }
  safego::RunGuarded("agent-cmd:" + next->cmd.ID, [&] { runCommand(next->cmd, next->key); });
  std::lock_guard lock(queueMu_);
  running_.reset();
  runningKey_.reset();
}

void Client::SaveRunningOutput() {
  std::optional<std::string> id;
  std::optional<spool::Key> key;
  {
    std::lock_guard lock(queueMu_);
    id = running_;
    key = runningKey_;
  }
  if (!id || !key || !spool_) return;
  runner_->Snapshot(*id, [&](std::int64_t bytes, std::string_view soFar) {
    spool_->Progress(*key, soFar, bytes);
  });
}

void Client::RequestRestart() {
  std::uint64_t request = 0;
  {
    std::lock_guard lock(queueMu_);
    if (restartAsked_) return;
    restartAsked_ = true;
    request = ++restartRequest_;
  }
  log_->Info("restart requested", {{"executable", options_.restart.executable}});
  std::weak_ptr<Client> weak = weak_from_this();
  timers_->At(timers_->Now() + options_.restart.patience, [weak, request] {
    if (auto self = weak.lock()) self->restartOverdue(request);
  });
  // Behind the running command, if there is one: the worker runs one thing at a time.
  auto posted = commands_.Post([self = shared_from_this()] { self->runNext(); });
  if (!posted) {
    std::lock_guard lock(queueMu_);
    restartAsked_ = false;
    log_->Warn("restart failed", {{"error", exec::StartFailureText("thread", posted.error())}});
  }
}

bool Client::restartDue() const {
  if (!restartAsked_ || unspooled_ != 0) return false;
  // The new process runs a handed-over command only when its record on the disk says it waits:
  // a command without one (the spool keeps nothing, a write failed), or no handoff at all,
  // makes the restart wait until no command waits. Results not on the disk are waited for
  // (above).
  if (handoffFailed_) return queued_.empty();
  return std::ranges::all_of(
      queued_, [&](const Queued& q) { return q.key && spool_ && spool_->HoldsWaiting(*q.key); });
}

void Client::restart() {
  {
    std::lock_guard lock(queueMu_);
    if (!restartDue()) return;
  }
  // The server hears first that the host goes: what it sent before it saw "offline" still
  // arrives here and is handed over; what it sends later waits for the new process's "online".
  const auto status = [&](std::string_view text) {
    return mqtt_ ? mqtt_->Publish(wire::TopicStatus(cfg_.AgentID), kQoS, true, std::string(text))
                 : nullptr;
  };
  if (auto offline = status(wire::kStatusOffline)) {
    (void)offline->WaitFor(options_.restart.offlineWait);
    std::this_thread::sleep_for(options_.restart.offlineGrace);
  }
  {
    std::lock_guard lock(queueMu_);
    // Held back after all by a command that came meanwhile (a spool that keeps nothing).
    if (restartDue()) restartNow();
  }
  // Still here: the host stays.
  status(wire::kStatusOnline);
}

void Client::restartNow() {
  std::vector<Handed> handed;
  for (const Queued& q : queued_) handed.push_back({.key = q.key.value_or(0), .cmd = q.cmd});
  const std::string dir = spoolDir();
  if (!handed.empty()) {
    if (auto st = WriteHandoff(dir, handed); !st) {
      // Nothing is lost by waiting: the restart comes once the waiting commands have run.
      handoffFailed_ = true;
      log_->Warn("restart waits until no command waits", {{"error", st.error()}});
      return;
    }
  }
  log_->Info("restarting",
             {{"executable", options_.restart.executable}, {"queued", handed.size()}});
  std::optional<Error> failed;
  {
    // queueMu_ stays locked: a command arriving now waits, unacknowledged, for the exec. The
    // spool's and the state file's writers finish what they write and then wait too, so that
    // the new image finds no file half written.
    std::unique_lock<std::mutex> spoolHeld, stateHeld;
    if (spool_) spoolHeld = spool_->Hold();
    if (state_) stateHeld = state_->Hold();
    failed = options_.restart.exec ? options_.restart.exec(options_.restart)
                                   : ExecSelf(options_.restart);
  }
  if (!handed.empty()) (void)::unlink(HandoffPath(dir).c_str());
  restartAsked_ = false;
  handoffFailed_ = false;
  log_->Warn("restart failed", {{"error", *failed}});
}

void Client::restartOverdue(std::uint64_t request) {
  std::lock_guard lock(queueMu_);
  if (!restartAsked_ || request != restartRequest_) return;
  log_->Warn("restart waits for the running command",
             {{"id", running_.value_or("")}, {"queued", queued_.size()}});
}

void Client::requeue(std::vector<Handed> handed) {
  if (handed.empty()) return;
  log_->Info("commands carried over", {{"count", handed.size()}});
  std::lock_guard lock(queueMu_);
  for (Handed& h : handed) {
    queued_.push_back(
        {std::move(h.cmd), h.key != 0 ? std::optional<spool::Key>(h.key) : std::nullopt});
  }
  carried_ = handed.size();
}

void Client::ignoreCommand(std::string_view payload) const {
  auto cmd = wire::DecodeCommand(payload);
  if (!cmd || cmd->ID.empty()) return;
  log_->Info("command ignored (connection test)", {{"id", cmd->ID}});
}

void Client::runCommand(const wire::Command& cmd, std::optional<spool::Key> key) {
  log_->Info("command started", {{"id", cmd.ID}});
  if (key) {
    spool_->Started(*key);
    flushLater(*key);
  }
  if (state_) state_->CommandStarted(cmd.ID);
  // Progress reports are made on this thread and only while Run has not returned.
  mqtt::TokenPtr progress;
  exec::Outcome outcome =
      runner_->Run(exec::Request{.id = cmd.ID,
                                 .command = cmd.Cmd,
                                 .input = cmd.Stdin,
                                 .idleTimeoutSec = cmd.IdleTimeoutSec},
                   [this, &cmd, &progress, key](std::int64_t bytes, std::string_view soFar) {
                     progress = publishProgress(cmd.ID, bytes, progress);
                     if (key) {
                       spool_->Progress(*key, soFar, bytes);
                       flushLater(*key);
                     }
                   });
  wire::Result result{.ID = cmd.ID,
                      .Output = std::move(outcome.output),
                      .ExitCode = outcome.exitCode,
                      .Error = std::move(outcome.error),
                      .Truncated = outcome.truncated};
  if (state_) state_->CommandFinished();
  log_->Info("command finished",
             {{"id", result.ID}, {"exit", result.ExitCode}, {"truncated", result.Truncated}});
  // A report still kept would otherwise go out after the result, on some later connection.
  if (progress && mqtt_) mqtt_->Withdraw(progress);
  publishResult(std::move(result), key);
}

void Client::refuseCommand(const std::string& id, int err, std::optional<spool::Key> key) {
  // Told like a command whose shell could not be started: the server gets its answer.
  log_->Info("command started", {{"id", id}});
  answerUnrun(id, exec::StartFailureText("thread", err), key);
}

void Client::answerUnrun(const std::string& id, std::string error, std::optional<spool::Key> key) {
  safego::RunGuarded("agent-cmd:" + id, [&] {
    wire::Result result{.ID = id, .ExitCode = -1, .Error = std::move(error)};
    log_->Info("command finished",
               {{"id", id}, {"exit", result.ExitCode}, {"truncated", result.Truncated}});
    publishResult(std::move(result), key);
  });
}

mqtt::TokenPtr Client::publishProgress(const std::string& id, std::int64_t bytes,
                                       const mqtt::TokenPtr& previous) {
  wire::Result r;
  r.ID = id;
  r.Progress = true;
  r.OutputBytes = bytes;
  auto json = wire::Encode(r);
  if (!json || !mqtt_) return nullptr;
  // Only a report still waiting is replaced; one the broker has acknowledged is left alone.
  const bool pending = previous && !previous->Done();
  return mqtt_->Publish(wire::TopicRes(cfg_.AgentID), kQoS, false, std::move(*json),
                        pending ? previous : nullptr);
}

void Client::publishResult(wire::Result result, std::optional<spool::Key> key, bool replaceable) {
  if (!mqtt_) return;
  auto publication = encodeResult(cfg_.AgentID, result);
  std::string().swap(result.Output);
  if (!publication) {
    if (key && spool_) spool_->Remove(*key);
    return;
  }
  // On disk before the first attempt: from here on a restart does not lose it.
  if (spool_) {
    if (!key) key = spool_->Reserve();
    spool_->Finished(*key, result.ID, (*publication)->Payload());
    flushLater(*key);
    noteEvicted();
  }
  deliver(result.ID, std::move(*publication), key, std::nullopt, replaceable);
}

void Client::flushLater(spool::Key key, std::optional<std::chrono::steady_clock::duration> after) {
  if (!options_.flushAfter) return;
  // An acknowledgement within that time removes the record first: the disk is not waited for.
  const Timers::Clock::time_point due = timers_->Now() + after.value_or(*options_.flushAfter);
  {
    std::lock_guard lock(flushMu_);
    // A call already waiting for the key finds the later time: one wake-up of the timer thread
    // per command on its way, not one per change of its record.
    if (!flushDue_.insert_or_assign(key, due).second) return;
  }
  scheduleFlush(key, due);
}

void Client::scheduleFlush(spool::Key key, Timers::Clock::time_point due) {
  timers_->At(due, [weak = weak_from_this(), key] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Timers::Clock::time_point> later;
    {
      std::lock_guard lock(self->flushMu_);
      const auto it = self->flushDue_.find(key);
      if (it == self->flushDue_.end()) return;
      // Written again since this call was made: its time has not come yet.
      if (it->second > self->timers_->Now()) {
        later = it->second;
      } else {
        self->flushDue_.erase(it);
      }
    }
    if (later) {
      self->scheduleFlush(key, *later);
    } else if (!self->spool_->Flush(key)) {
      // A disk that failed the flush (told once) is tried again, less often.
      self->flushLater(key, 10 * *self->options_.flushAfter);
    }
  });
}

void Client::flushRemovalsLater() {
  if (!options_.flushAfter) return;
  {
    std::lock_guard lock(flushMu_);
    if (std::exchange(removalFlushDue_, true)) return;
  }
  timers_->At(timers_->Now() + *options_.flushAfter, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->flushMu_);
      self->removalFlushDue_ = false;
    }
    // Failed: the next removal, or this retry, tries again.
    if (!self->spool_->FlushRemovals()) self->flushRemovalsLater();
  });
}

void Client::noteEvicted() {
  std::size_t left = 0;
  {
    std::lock_guard lock(queueMu_);
    for (spool::Key key : spool_->TakeEvicted()) {
      if (spooledResults_.erase(key) == 0) continue;
      ++unspooled_;
      ++left;
    }
  }
  for (; left > 0; --left) {
    if (state_) state_->ResultUnspooled();
  }
}

void Client::deliver(std::string id, mqtt::PublicationPtr result, std::optional<spool::Key> key,
                     std::optional<Timers::Clock::duration> window, bool replaceable) {
  // Only a result that is on the disk now counts as kept: one whose write failed, or that was
  // too large for the spool, is held in memory only, and a restart waits for it.
  bool spooled = false;
  {
    // Asked under the queue's lock, as noteEvicted takes the evicted keys: a result pushed out
    // meanwhile is either not held any more here or found in spooledResults_ there.
    std::lock_guard lock(queueMu_);
    spooled = key && spool_ && spool_->HoldsResult(*key);
    if (spooled) {
      spooledResults_.insert(*key);
    } else {
      ++unspooled_;
    }
  }
  if (state_) state_->ResultWaiting(spooled);
  // The records go on the timer thread: an acknowledgement comes on the session's thread, which
  // should not wait for the disk while the next command may be arriving, and no disk work
  // competes with the result's way out. Their removal is made durable a little later, so that
  // a power cut after that brings none of them back.
  Settled settled = [weak = weak_from_this(), state = state_, key](bool) {
    auto self = weak.lock();
    if (!self) return;
    bool waiting = false;
    bool wasSpooled = false;
    {
      std::lock_guard lock(self->queueMu_);
      wasSpooled = key && self->spooledResults_.erase(*key) != 0;
      if (!wasSpooled) --self->unspooled_;
      waiting = self->restartAsked_;
    }
    if (state) state->ResultSettled(wasSpooled);
    if (key && self->spool_) {
      self->timers_->At(self->timers_->Now(), [weak, key = *key] {
        if (auto client = weak.lock()) {
          client->spool_->Remove(key);
          client->flushRemovalsLater();
        }
      });
    }
    if (waiting) (void)self->commands_.Post([self] { self->runNext(); });
  };
  std::weak_ptr<Client> weak = weak_from_this();
  ResultRoute::NotAccepted notAccepted;
  if (replaceable) {
    // Told on the session's I/O thread; the small result is kept in the spool from the timer
    // thread.
    notAccepted = [weak, timers = std::weak_ptr<Timers>(timers_)](const std::string& id,
                                                                  std::size_t size) {
      if (auto t = timers.lock()) {
        t->At(t->Now(), [weak, id, size] {
          if (auto self = weak.lock()) self->resultNotAccepted(id, size);
        });
      }
    };
  }
  DeliverResult({.session = mqtt_, .timers = timers_, .log = log_, .notAccepted = notAccepted},
                options_.timing, std::move(id), std::move(result), std::move(settled), window);
}

void Client::resultNotAccepted(const std::string& id, std::size_t size) {
  publishResult(
      wire::Result{.ID = id,
                   .ExitCode = -1,
                   .Error = Format("ergebnis vom broker nicht angenommen (%d bytes)", size)},
      std::nullopt, false);
}

void Client::deliverRestored(std::vector<Restored> restored) {
  // Their windows went on while the first connection was made.
  for (Restored& r : restored) {
    deliver(std::move(r.id), std::move(r.result), r.key, r.deadline - timers_->Now());
  }
}

std::vector<Client::Restored> Client::restore(std::vector<Handed>& handed) {
  std::vector<Restored> restored;
  const auto deadline =
      std::chrono::duration_cast<std::chrono::microseconds>(options_.timing.resultDeadline);
  spool::Found found = spool_->Load(deadline);
  const Timers::Clock::time_point now = timers_->Now();
  for (spool::Kept& kept : found.results) {
    auto publication = mqtt::Publication::Make(wire::TopicRes(cfg_.AgentID), kQoS, false,
                                               std::exchange(kept.result, {}));
    if (!publication) {
      spool_->Remove(kept.key);
      continue;
    }
    log_->Info("result restored", {{"id", kept.id}});
    flushLater(kept.key);
    restored.push_back({.id = std::move(kept.id),
                        .key = kept.key,
                        .result = std::move(*publication),
                        .deadline = now + kept.left});
  }
  // A handed-over command runs here only when its record proves it never started: written in
  // this boot, still waiting. Any other is answered from its record like the rest.
  std::erase_if(handed, [&](const Handed& h) {
    const bool waits = std::ranges::any_of(found.notStarted, [&](const spool::NotStarted& n) {
      return n.certain && n.key == h.key && n.id == h.cmd.ID;
    });
    if (!waits) log_->Warn("handed-over command not run again", {{"id", h.cmd.ID}});
    return !waits;
  });
  // A command that ran is answered as cut short, with what it had written; one that was still
  // waiting for its turn as not run (or, when its record cannot prove that, as not known to
  // have run), unless a restart handed it over: then it runs here.
  const auto answer = [&](spool::Key key, wire::Result result) {
    if (std::ranges::any_of(handed, [&](const Handed& h) { return h.key == key; })) return;
    log_->Info("command finished",
               {{"id", result.ID}, {"exit", result.ExitCode}, {"truncated", result.Truncated}});
    auto publication = encodeResult(cfg_.AgentID, result);
    if (!publication) {
      spool_->Remove(key);
      return;
    }
    spool_->Finished(key, result.ID, (*publication)->Payload());
    flushLater(key);
    noteEvicted();
    restored.push_back({.id = result.ID,
                        .key = key,
                        .result = std::move(*publication),
                        .deadline = now + options_.timing.resultDeadline});
  };
  for (spool::CutShort& cut : found.cutShort) {
    answer(cut.key, wire::Result{.ID = cut.id,
                                 .Output = std::move(cut.output),
                                 .ExitCode = -1,
                                 .Error = std::string(kCutShortText),
                                 .Truncated = cut.more});
  }
  for (spool::NotStarted& waiting : found.notStarted) {
    answer(waiting.key,
           wire::Result{.ID = waiting.id,
                        .ExitCode = -1,
                        .Error = std::string(waiting.certain ? kNotStartedText : kUnknownText)});
  }
  return restored;
}

}  // namespace zud::agent
