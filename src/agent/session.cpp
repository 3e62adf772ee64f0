// What the agent does on its broker session: start-up after every connection, commands in,
// progress and results out.

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <thread>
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
  session.Subscribe(wire::TopicCmd(cfg.AgentID), kQoS, std::move(handler))->Wait();
  session.Publish(wire::TopicStatus(cfg.AgentID), kQoS, true, std::string(wire::kStatusOnline));
  auto inv = wire::Encode(inventory());
  if (!inv) return;
  session.Publish(wire::TopicInv(cfg.AgentID), kQoS, false, std::move(*inv));
}

wire::Inventory Client::inventory() const {
  wire::Inventory inv;
  inv.AgentVersion = version;
  inv.Hostname = hostName();
  auto run = exec::RunProgram("uname", {"-r"}, exec::Capture::Stdout);
  if (!run.err) inv.Kernel = std::string(TrimSpace(run.output));
  return inv;
}

void Client::handleCommand(std::string_view payload) {
  auto cmd = wire::DecodeCommand(payload);
  if (!cmd || cmd->ID.empty()) return;
  if (cmd->Cancel) {
    log->Info("command aborted (server instruction)", {{"id", cmd->ID}});
    runner->Cancel(cmd->ID);
    return;
  }
  std::string name = "agent-cmd:" + cmd->ID;
  safego::Go(std::move(name),
             [self = shared_from_this(), cmd = std::move(*cmd)] { self->runCommand(cmd); });
}

void Client::ignoreCommand(std::string_view payload) const {
  auto cmd = wire::DecodeCommand(payload);
  if (!cmd || cmd->ID.empty()) return;
  log->Info("command ignored (connection test)", {{"id", cmd->ID}});
}

void Client::runCommand(const wire::Command& cmd) {
  log->Info("command started", {{"id", cmd.ID}});
  std::weak_ptr<Client> weak = weak_from_this();
  auto result = runner->Run(cmd, [weak, id = cmd.ID](std::int64_t bytes) {
    if (auto self = weak.lock()) self->publishProgress(id, bytes);
  });
  log->Info("command finished",
            {{"id", cmd.ID}, {"exit", result.ExitCode}, {"truncated", result.Truncated}});
  publishResult(result);
}

void Client::publishProgress(const std::string& id, std::int64_t bytes) {
  wire::Result r;
  r.ID = id;
  r.Progress = true;
  r.OutputBytes = bytes;
  auto json = wire::Encode(r);
  if (!json || !mqtt) return;
  mqtt->Publish(wire::TopicRes(cfg.AgentID), kQoS, false, std::move(*json));
}

void Client::publishResult(const wire::Result& result) {
  auto json = wire::Encode(result);
  if (!json || !mqtt) return;
  const auto& t = options_.timing;
  const auto deadline = std::chrono::steady_clock::now() + t.resultDeadline;
  const std::string topic = wire::TopicRes(cfg.AgentID);
  mqtt::TokenPtr previous;
  while (std::chrono::steady_clock::now() < deadline) {
    // Delivery is at least once, but every unacknowledged copy would otherwise stay in the MQTT
    // client's memory (and be re-sent) until the process ends: a long outage would pile up one
    // copy of up to 4 MiB per attempt. Each new attempt therefore takes the place of the
    // previous pending copy, so a result holds at most one copy in the client at any time.
    auto token = mqtt->Publish(topic, kQoS, false, *json, previous);
    if (token->WaitFor(t.resultAttempt) && !token->Err()) return;
    std::this_thread::sleep_for(t.resultPause);
    // The copy may have been acknowledged while we paused: then it has arrived.
    if (token->Done() && !token->Err()) return;
    previous = std::move(token);
  }
  // The last copy stays with the MQTT client and still goes out if the broker comes back.
  log->Warn("result could not be delivered (giving up)", {{"id", result.ID}});
}

}  // namespace zud::agent
