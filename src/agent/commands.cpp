// What the agent does on its broker session: start-up after every connection, commands in,
// progress and results out.

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <utility>
#include <vector>

#include "agent/client.hpp"
#include "base/text.hpp"
#include "exec/program.hpp"
#include "safego/safego.hpp"

namespace zud::agent {

namespace {

constexpr std::uint8_t kQoS = 1;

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

void Client::onConnect(mqtt::Session& session, bool serving) {
  std::weak_ptr<Client> weak = weak_from_this();
  mqtt::MessageHandler handler;
  if (serving) {
    handler = [weak](mqtt::Session&, const mqtt::Message& m) {
      if (auto self = weak.lock()) self->handleCommand(m.payload);
    };
  } else {
    // The connection test's session is closed again at once and is not the one results go
    // through: a command reaching it is noted and left for the service to receive.
    handler = [weak](mqtt::Session&, const mqtt::Message& m) {
      if (auto self = weak.lock()) self->ignoreCommand(m.payload);
    };
  }
  // Subscribed before "online": a command sent in answer to "online" finds us listening. The
  // outcome is not looked at; without the subscription we still announce the host.
  session.Subscribe(wire::TopicCmd(cfg_.AgentID), kQoS, std::move(handler))->Wait();
  session.Publish(wire::TopicStatus(cfg_.AgentID), kQoS, true, std::string(wire::kStatusOnline));
  auto inv = wire::Encode(inventory());
  if (!inv) return;
  session.Publish(wire::TopicInv(cfg_.AgentID), kQoS, false, std::move(*inv));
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
    log_->Info("command aborted (server instruction)", {{"id", cmd->ID}});
    runner_->Cancel(cmd->ID);
    return;
  }
  // Commands wait for their turn in the worker's queue, first come, first run. A cancel for a
  // command that is still waiting finds nothing running under its id: the command runs later
  // in full, as it would have when it was waiting for the runner itself.
  std::string id = cmd->ID;
  auto queued = commands_.Post([self = shared_from_this(), cmd = std::move(*cmd)] {
    safego::RunGuarded("agent-cmd:" + cmd.ID, [&] { self->runCommand(cmd); });
  });
  if (!queued) refuseCommand(id, queued.error());
}

void Client::ignoreCommand(std::string_view payload) const {
  auto cmd = wire::DecodeCommand(payload);
  if (!cmd || cmd->ID.empty()) return;
  log_->Info("command ignored (connection test)", {{"id", cmd->ID}});
}

void Client::runCommand(const wire::Command& cmd) {
  log_->Info("command started", {{"id", cmd.ID}});
  // The record that answers the command should this process end before it does.
  std::optional<spool::Key> key;
  if (spool_) key = spool_->Started(cmd.ID);
  // Progress reports are made on this thread and only while Run has not returned.
  mqtt::TokenPtr progress;
  exec::Outcome outcome =
      runner_->Run(exec::Request{.id = cmd.ID,
                                 .command = cmd.Cmd,
                                 .input = cmd.Stdin,
                                 .idleTimeoutSec = cmd.IdleTimeoutSec},
                   [this, &cmd, &progress, key](std::int64_t bytes, std::string_view soFar) {
                     progress = publishProgress(cmd.ID, bytes, progress);
                     if (key) spool_->Progress(*key, soFar, bytes);
                   });
  wire::Result result{.ID = cmd.ID,
                      .Output = std::move(outcome.output),
                      .ExitCode = outcome.exitCode,
                      .Error = std::move(outcome.error),
                      .Truncated = outcome.truncated};
  log_->Info("command finished",
             {{"id", result.ID}, {"exit", result.ExitCode}, {"truncated", result.Truncated}});
  publishResult(std::move(result), key);
}

void Client::refuseCommand(const std::string& id, int err) {
  safego::RunGuarded("agent-cmd:" + id, [&] {
    // Told like a command whose shell could not be started: the server gets its answer.
    log_->Info("command started", {{"id", id}});
    const wire::Result result{
        .ID = id, .ExitCode = -1, .Error = exec::StartFailureText("thread", err)};
    log_->Info("command finished",
               {{"id", id}, {"exit", result.ExitCode}, {"truncated", result.Truncated}});
    publishResult(result);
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

void Client::publishResult(wire::Result result, std::optional<spool::Key> key) {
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
  }
  deliver(result.ID, std::move(*publication), key);
}

void Client::deliver(std::string id, mqtt::PublicationPtr result, std::optional<spool::Key> key,
                     std::optional<Timers::Clock::duration> window) {
  Settled settled;
  if (key && spool_) {
    // On the timer thread: an acknowledgement comes on the session's thread, which should not
    // wait for the disk while the next command may be arriving. The running record the result
    // replaced goes then too, so that no disk work competes with the result's way out.
    settled = [spool = spool_, key = *key, timers = std::weak_ptr<Timers>(timers_)](bool) {
      if (auto t = timers.lock()) {
        t->At(t->Now(), [spool, key] {
          spool->Remove(key);
          spool->Sweep();
        });
      }
    };
  }
  DeliverResult({.session = mqtt_, .timers = timers_, .log = log_}, options_.timing, std::move(id),
                std::move(result), std::move(settled), window);
}

void Client::deliverRestored(std::vector<Restored> restored) {
  // Their windows went on while the first connection was made.
  for (Restored& r : restored) {
    deliver(std::move(r.id), std::move(r.result), r.key, r.deadline - timers_->Now());
  }
}

std::vector<Client::Restored> Client::restore() {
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
    restored.push_back({.id = std::move(kept.id),
                        .key = kept.key,
                        .result = std::move(*publication),
                        .deadline = now + kept.left});
  }
  for (spool::CutShort& cut : found.cutShort) {
    wire::Result result{.ID = cut.id,
                        .Output = std::move(cut.output),
                        .ExitCode = -1,
                        .Error = std::string(kCutShortText),
                        .Truncated = cut.more};
    log_->Info("command finished",
               {{"id", result.ID}, {"exit", result.ExitCode}, {"truncated", result.Truncated}});
    auto publication = encodeResult(cfg_.AgentID, result);
    if (!publication) {
      spool_->Remove(cut.key);
      continue;
    }
    spool_->Finished(cut.key, result.ID, (*publication)->Payload());
    restored.push_back({.id = result.ID,
                        .key = cut.key,
                        .result = std::move(*publication),
                        .deadline = now + options_.timing.resultDeadline});
  }
  spool_->Sweep();
  return restored;
}

}  // namespace zud::agent
