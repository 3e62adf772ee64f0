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
  // Progress reports are made on this thread and only while Run has not returned.
  mqtt::TokenPtr progress;
  exec::Outcome outcome =
      runner_->Run(exec::Request{.id = cmd.ID,
                                 .command = cmd.Cmd,
                                 .input = cmd.Stdin,
                                 .idleTimeoutSec = cmd.IdleTimeoutSec},
                   [this, &cmd, &progress](std::int64_t bytes, std::string_view) {
                     progress = publishProgress(cmd.ID, bytes, progress);
                   });
  wire::Result result{.ID = cmd.ID,
                      .Output = std::move(outcome.output),
                      .ExitCode = outcome.exitCode,
                      .Error = std::move(outcome.error),
                      .Truncated = outcome.truncated};
  log_->Info("command finished",
             {{"id", result.ID}, {"exit", result.ExitCode}, {"truncated", result.Truncated}});
  publishResult(std::move(result));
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

void Client::publishResult(wire::Result result) {
  if (!mqtt_) return;
  // Encoded once, straight into the packet that every attempt sends.
  auto publication =
      mqtt::Publication::Make(wire::TopicRes(cfg_.AgentID), kQoS, false, wire::EncodedSize(result),
                              [&](std::string& out) { wire::AppendEncoded(out, result); });
  std::string().swap(result.Output);
  if (!publication) return;
  DeliverResult({.session = mqtt_, .timers = timers_, .log = log_}, options_.timing, result.ID,
                std::move(*publication));
}

}  // namespace zud::agent
