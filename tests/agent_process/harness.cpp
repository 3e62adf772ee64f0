#include "agent_process/harness.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zud::agent::process {

namespace {

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

int counter = 0;

}  // namespace

std::string AgentBinary() { return std::string(ZUD_BINARY_DIR) + "/zud-agent"; }

std::string AgentVersion() {
  auto r = test::RunCommand({AgentBinary(), "version"});
  const std::string prefix = "zud-agent ";
  if (r.exitCode != 0 || !r.output.starts_with(prefix)) {
    throw std::runtime_error("zud-agent version: " + r.output);
  }
  return trim(r.output.substr(prefix.size()));
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

std::string KernelRelease() { return trim(test::RunCommand({"uname", "-r"}).output); }

std::string ResultId(const std::string& json) {
  const std::string key = "{\"id\":\"";
  if (!json.starts_with(key)) return "";
  auto end = json.find('"', key.size());
  return end == std::string::npos ? "" : json.substr(key.size(), end - key.size());
}

bool IsProgress(const std::string& json) {
  return json.find(",\"progress\":true") != std::string::npos;
}

long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

PersistentSubscriber::PersistentSubscriber(const test::Mosquitto& broker, std::string topic)
    : broker_(broker) {
  clientId_ = "zud-server-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  probe_ = "zud-test/probe/" + clientId_;
  process_ = test::ChildProcess(
      {"mosquitto_sub", "-h", broker.host(), "-p", std::to_string(broker.mqttPort()), "-q", "1",
       "-c", "-i", clientId_, "-F", "%r %x %t", "-t", probe_, "-t", topic},
      dir_ / "messages");
}

bool PersistentSubscriber::WaitReady(std::chrono::milliseconds timeout) {
  return test::WaitUntil(
      [&] {
        test::Publish(broker_, probe_, "probe");
        return test::WaitUntil(
            [&] { return test::ReadFile(dir_ / "messages").find(probe_) != std::string::npos; },
            200ms);
      },
      timeout);
}

std::vector<test::ReceivedMessage> PersistentSubscriber::Messages() const {
  return test::ParseReceivedLines(test::ReadFile(dir_ / "messages"), probe_);
}

AgentHarness::AgentHarness(std::string brokerExtraConfig)
    : state(dir / "state"),
      broker(test::MosquittoOptions{.extraConfig = std::move(brokerExtraConfig)}) {
  std::filesystem::create_directory(state);
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
  broker.Start();
  server.emplace(broker, std::vector<std::string>{"zud/a/" + kAgentId + "/#"});
  if (!server->WaitReady()) throw std::runtime_error("server subscription not ready");
}

AgentHarness::~AgentHarness() { agent_.Kill(); }

void AgentHarness::StartAgent(const std::vector<std::string>& envAssignments) {
  startAgent({}, envAssignments);
}

void AgentHarness::StartAgentWithoutStdoutReader() {
  // The reader of the process substitution ends at once; exec keeps the agent's process id.
  startAgent({"bash", "-c", "exec \"$@\" > >(exit 0)", "bash"}, {});
}

std::vector<std::string> AgentHarness::withConfig() {
  const std::string url = "http://127.0.0.1:" + std::to_string(broker.wsPort());
  test::WriteFile(dir / "agent.json",
                  "{\n  \"url\": \"" + url + "\",\n  \"agent_id\": \"" + kAgentId +
                      "\",\n  \"secret\": \"s3cret\"\n}\n",
                  0600);
  return {std::string(ZUD_SOURCE_DIR) + "/scripts/with-agent-config.sh", "--state", state.string(),
          (dir / "agent.json").string()};
}

test::RunResult AgentHarness::RunSecondAgent(std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = withConfig();
  // The error line's prefix in English.
  argv.insert(argv.end(), {"env", "LC_ALL=C", AgentBinary(), "run"});
  return test::RunCommand(argv, timeout);
}

void AgentHarness::startAgent(const std::vector<std::string>& wrapper,
                              const std::vector<std::string>& envAssignments) {
  std::vector<std::string> argv = wrapper;
  const std::vector<std::string> config = withConfig();
  argv.insert(argv.end(), config.begin(), config.end());
  if (!envAssignments.empty()) {
    argv.push_back("env");
    argv.insert(argv.end(), envAssignments.begin(), envAssignments.end());
  }
  argv.insert(argv.end(), {AgentBinary(), "run"});
  agent_ = test::ChildProcess(argv, dir / "agent.out");
}

bool AgentHarness::WaitOnline(std::size_t times, std::chrono::milliseconds timeout) {
  return test::WaitUntil(
      [&] { return Received(kInv).size() >= times && Received(kStatus).size() >= times; }, timeout);
}

void AgentHarness::KillAgent() { agent_.Kill(); }

void AgentHarness::Send(const std::string& payload) {
  auto r = test::Publish(broker, kCmd, payload, {.qos = 1});
  if (r.exitCode != 0) throw std::runtime_error("mosquitto_pub: " + r.output);
}

void AgentHarness::SendLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  const auto file = dir / ("lines-" + std::to_string(counter++));
  test::WriteFile(file, text);
  auto r = test::RunCommand(
      {"sh", "-c",
       "exec mosquitto_pub -h " + broker.host() + " -p " + std::to_string(broker.mqttPort()) +
           " -q 1 -t " + kCmd + " -l < " + file.string()},
      120s);
  if (r.exitCode != 0) throw std::runtime_error("mosquitto_pub -l: " + r.output);
}

std::vector<std::string> AgentHarness::Received(const std::string& topic) const {
  std::vector<std::string> out;
  for (auto& m : server->Messages()) {
    if (m.topic == topic) out.push_back(m.payload);
  }
  return out;
}

std::vector<std::string> AgentHarness::FinalResults() const {
  std::vector<std::string> out;
  for (auto& r : Received(kRes)) {
    if (!IsProgress(r)) out.push_back(r);
  }
  return out;
}

bool AgentHarness::WaitFinalResults(std::size_t n, std::chrono::milliseconds timeout) const {
  return test::WaitUntil([&] { return FinalResults().size() >= n; }, timeout);
}

std::string AgentHarness::AgentOutput() const { return test::ReadFile(dir / "agent.out"); }

std::vector<std::string> AgentHarness::LogLines() const {
  std::vector<std::string> out;
  std::istringstream in(AgentOutput());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("time=")) line.erase(0, line.find(' ') + 1);
    out.push_back(line);
  }
  return out;
}

bool AgentHarness::WaitLogLine(const std::string& line, std::chrono::milliseconds timeout) const {
  return test::WaitUntil(
      [&] {
        auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      timeout);
}

}  // namespace zud::agent::process
