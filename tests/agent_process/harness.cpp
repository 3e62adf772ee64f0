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

std::string NextAgentBinary() { return std::string(ZUD_BINARY_DIR) + "/zud-agent-next"; }

std::string AgentVersion(const std::string& binary) {
  auto r = test::RunCommand({binary, "version"});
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

std::string ServerUrl(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

AgentProcess::AgentProcess(std::string serverUrl, std::filesystem::path stateDir)
    : state(stateDir.empty() ? dir / "state" : std::move(stateDir)),
      serverUrl_(std::move(serverUrl)) {
  std::filesystem::create_directory(state);
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
}

std::vector<std::string> AgentProcess::withConfig() {
  test::WriteFile(dir / "agent.json",
                  "{\n  \"url\": \"" + serverUrl_ + "\",\n  \"agent_id\": \"" + kAgentId +
                      "\",\n  \"secret\": \"s3cret\"\n}\n",
                  0600);
  return {std::string(ZUD_SOURCE_DIR) + "/scripts/with-agent-config.sh", "--state", state.string(),
          (dir / "agent.json").string()};
}

test::RunResult AgentProcess::RunSecond(std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = withConfig();
  // The error line's prefix in English.
  argv.insert(argv.end(), {"env", "LC_ALL=C", binary.string(), "run"});
  return test::RunCommand(argv, timeout);
}

AgentProcess::~AgentProcess() { process_.Kill(); }

void AgentProcess::Start(const std::vector<std::string>& envAssignments) {
  start({}, envAssignments);
}

void AgentProcess::StartWithoutStdoutReader() {
  // The reader of the process substitution ends at once; exec keeps the agent's process id.
  start({"bash", "-c", "exec \"$@\" > >(exit 0)", "bash"}, {});
}

void AgentProcess::start(const std::vector<std::string>& wrapper,
                         const std::vector<std::string>& envAssignments) {
  std::vector<std::string> argv = wrapper;
  const std::vector<std::string> config = withConfig();
  argv.insert(argv.end(), config.begin(), config.end());
  if (!envAssignments.empty()) {
    argv.push_back("env");
    argv.insert(argv.end(), envAssignments.begin(), envAssignments.end());
  }
  argv.insert(argv.end(), {binary.string(), "run"});
  process_ = test::ChildProcess(argv, dir / "agent.out");
}

void AgentProcess::Kill() { process_.Kill(); }

std::string AgentProcess::Output() const { return test::ReadFile(dir / "agent.out"); }

std::vector<std::string> AgentProcess::LogLines() const {
  std::vector<std::string> out;
  std::istringstream in(Output());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("time=")) line.erase(0, line.find(' ') + 1);
    out.push_back(line);
  }
  return out;
}

bool AgentProcess::WaitLogLine(const std::string& line, std::chrono::milliseconds timeout) const {
  return test::WaitUntil(
      [&] {
        auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      timeout);
}

AgentHarness::AgentHarness(std::string brokerExtraConfig)
    : broker(test::MosquittoOptions{.extraConfig = std::move(brokerExtraConfig)}) {
  broker.Start();
  server.emplace(broker, std::vector<std::string>{"zud/a/" + kAgentId + "/#"});
  if (!server->WaitReady()) throw std::runtime_error("server subscription not ready");
  agent_.emplace(ServerUrl(broker.wsPort()), state);
}

AgentHarness::~AgentHarness() { agent_->Kill(); }

void AgentHarness::StartAgent(const std::vector<std::string>& envAssignments) {
  agent_->Start(envAssignments);
}

void AgentHarness::StartAgentVia(std::uint16_t port) {
  agent_.emplace(ServerUrl(port), state);
  agent_->Start();
}

void AgentHarness::UseState(std::filesystem::path stateDir) {
  state = std::move(stateDir);
  agent_.emplace(ServerUrl(broker.wsPort()), state);
}

void AgentHarness::StartAgentWithoutStdoutReader() { agent_->StartWithoutStdoutReader(); }

bool AgentHarness::WaitOnline(std::size_t times, std::chrono::milliseconds timeout) {
  return test::WaitUntil(
      [&] { return Received(kInv).size() >= times && Received(kStatus).size() >= times; }, timeout);
}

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

std::vector<std::string> AgentHarness::ReceivedBeforeMarker(const std::string& topic) {
  static const std::string marker = R"({"id":"marker","output":"","exit_code":0})";
  Send(R"({"id":"marker","cmd":"true"})");
  const bool done = test::WaitUntil(
      [&] {
        const auto r = Received(kRes);
        return std::find(r.begin(), r.end(), marker) != r.end();
      },
      60s);
  EXPECT_TRUE(done) << "no result for the marker\n" << AgentOutput();
  // The marker's result is the last one published; on another topic, what came before it.
  auto out = Received(topic);
  if (topic == kRes) {
    out.erase(std::find(out.begin(), out.end(), marker), out.end());
  }
  return out;
}

}  // namespace zud::agent::process
