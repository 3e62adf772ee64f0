#pragma once
// The real `zud-agent run` against a real mosquitto, with mosquitto_pub/mosquitto_sub in the
// server's place. The agent reads its configuration from the fixed path /etc/zud-agent/agent.json,
// so it runs in a private mount namespace where that file is the test's own
// (scripts/with-agent-config.sh); the host's /etc is never touched.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/mosquitto.hpp"
#include "support/process.hpp"

namespace zud::agent::process {

using namespace std::chrono_literals;

inline const std::string kAgentId = "agent-1";
inline const std::string kCmd = "zud/a/agent-1/cmd";
inline const std::string kStatus = "zud/a/agent-1/status";
inline const std::string kInv = "zud/a/agent-1/inv";
inline const std::string kRes = "zud/a/agent-1/res";

std::string AgentBinary();
// The same agent with another version line (an upgrade to restart into).
std::string NextAgentBinary();
// The version text an agent executable reports ("1.42.3 (Build 1933, 1244a6eae1a5)").
std::string AgentVersion(const std::string& binary = AgentBinary());
std::string HostName();
// `uname -r` of this host.
std::string KernelRelease();
// The id of a Result's JSON, or "" when there is none.
std::string ResultId(const std::string& json);
bool IsProgress(const std::string& json);
// A number from /proc/<pid>/status ("VmRSS" in KiB, "Threads"), -1 when unknown.
long ProcStatus(pid_t pid, const std::string& key);
inline long VmRssKiB(pid_t pid) { return ProcStatus(pid, "VmRSS"); }

// mosquitto_sub with a persistent session (clean session off, QoS 1) on a broker with
// persistence: messages published while it is disconnected are kept for it, so it misses
// nothing across a broker restart.
class PersistentSubscriber {
 public:
  PersistentSubscriber(const test::Mosquitto& broker, std::string topic);
  bool WaitReady(std::chrono::milliseconds timeout = 10s);
  std::vector<test::ReceivedMessage> Messages() const;

 private:
  const test::Mosquitto& broker_;
  std::string clientId_;
  std::string probe_;
  test::TempDir dir_;
  test::ChildProcess process_;
};

// The real `zud-agent run` with its own configuration (server address `serverUrl`, e.g.
// "http://127.0.0.1:<port>", agent id kAgentId) and its log in a file. The destructor kills it.
class AgentProcess {
 public:
  // `state`: the agent's /var/lib/zud-agent; empty: a directory of its own.
  explicit AgentProcess(std::string serverUrl, std::filesystem::path state = {});
  ~AgentProcess();

  // Starts the agent; envAssignments runs it under `env` with these assignments.
  void Start(const std::vector<std::string>& envAssignments = {});
  // Starts the agent with its standard output on a pipe whose reader has gone, like
  // `zud-agent run | true`; its log lines are lost.
  void StartWithoutStdoutReader();
  void Kill();
  void Signal(int sig) { process_.Signal(sig); }
  pid_t Pid() const { return process_.pid(); }
  bool Running() { return process_.Running(); }

  // The agent's log lines without their time stamp; anything else it printed is kept whole.
  std::vector<std::string> LogLines() const;
  bool WaitLogLine(const std::string& line, std::chrono::milliseconds timeout = 30s) const;
  std::string Output() const;
  // Runs a second `zud-agent run` on the same configuration and state to its end (or the
  // timeout); its output is stdout and stderr together.
  test::RunResult RunSecond(std::chrono::milliseconds timeout = 30s);

  test::TempDir dir;
  // The agent's /var/lib/zud-agent: kept across restarts, shared with no other agent.
  std::filesystem::path state;
  // The executable started.
  std::filesystem::path binary = AgentBinary();

 private:
  // with-agent-config.sh and its arguments, ahead of the command it runs.
  std::vector<std::string> withConfig();
  void start(const std::vector<std::string>& wrapper,
             const std::vector<std::string>& envAssignments);
  std::string serverUrl_;
  test::ChildProcess process_;
};

// "http://127.0.0.1:<port>": the server address that leads the agent to ws://127.0.0.1:<port>/mqtt.
std::string ServerUrl(std::uint16_t port);

class AgentHarness {
 public:
  // brokerExtraConfig: appended to the broker's configuration.
  explicit AgentHarness(std::string brokerExtraConfig = "");
  ~AgentHarness();

  // Starts the agent; envAssignments runs it under `env` with these assignments.
  void StartAgent(const std::vector<std::string>& envAssignments = {});
  // Starts the agent with the broker's WebSocket listener reached through `port` instead (a
  // forwarder in front of it).
  void StartAgentVia(std::uint16_t port);
  // Starts the agent with its standard output on a pipe whose reader has gone, like
  // `zud-agent run | true`; its log lines are lost.
  void StartAgentWithoutStdoutReader();
  // The agent's /var/lib/zud-agent is `stateDir` from its next start on.
  void UseState(std::filesystem::path stateDir);
  // Waits until the agent announced itself (online and inventory seen by the server).
  bool WaitOnline(std::size_t times = 1, std::chrono::milliseconds timeout = 30s);
  void KillAgent() { agent_->Kill(); }
  void SignalAgent(int sig) { agent_->Signal(sig); }
  // The executable the next StartAgent starts.
  void UseBinary(const std::filesystem::path& path) { agent_->binary = path; }
  pid_t AgentPid() const { return agent_->Pid(); }
  bool AgentRunning() { return agent_->Running(); }

  // Publishes one command message, QoS 1.
  void Send(const std::string& payload);
  // Publishes every line of `lines` as a message (mosquitto_pub -l), QoS 1.
  void SendLines(const std::vector<std::string>& lines);

  // Messages the server side received on one topic, in order.
  std::vector<std::string> Received(const std::string& topic) const;
  // Final results (no progress flag), in order of arrival.
  std::vector<std::string> FinalResults() const;
  bool WaitFinalResults(std::size_t n, std::chrono::milliseconds timeout = 30s) const;
  // Sends a marker command ("true", id "marker") and waits for its result. Commands run one at
  // a time in order of arrival, so everything the agent was going to publish before is in by
  // then: returns the messages received on `topic` before the marker's result, which the
  // server's subscription gets in the order the agent published them.
  std::vector<std::string> ReceivedBeforeMarker(const std::string& topic = kRes);
  // The agent's log lines without their time stamp; anything else it printed is kept whole.
  std::vector<std::string> LogLines() const { return agent_->LogLines(); }
  bool WaitLogLine(const std::string& line, std::chrono::milliseconds timeout = 30s) const {
    return agent_->WaitLogLine(line, timeout);
  }
  std::string AgentOutput() const { return agent_->Output(); }
  test::RunResult RunSecondAgent(std::chrono::milliseconds timeout = 30s) {
    return agent_->RunSecond(timeout);
  }

  std::string BrokerAddress() const { return broker.WsUrl(); }

  test::TempDir dir;
  test::Mosquitto broker;
  std::optional<test::Subscriber> server;
  // The agent's /var/lib/zud-agent, kept across its restarts.
  std::filesystem::path state = dir / "state";

 private:
  std::optional<AgentProcess> agent_;
};

}  // namespace zud::agent::process
