#include "support/mosquitto.hpp"

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <stdexcept>

namespace zud::test {

namespace {

std::string Hostport(const std::string& host, std::uint16_t port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string FromHex(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

std::atomic<int> probeCounter{0};

}  // namespace

Mosquitto::Mosquitto(MosquittoOptions options) : options_(std::move(options)) {
  // Ports are probed on loopback: inside a namespace every port is free anyway.
  mqttPort_ = FreePort();
  if (options_.websockets) wsPort_ = FreePort();
  if (options_.wss) wssPort_ = FreePort();
}

Mosquitto::~Mosquitto() { process_.Kill(); }

void Mosquitto::WriteConfig() {
  std::ostringstream c;
  if (IsRoot()) c << "user root\n";
  c << "per_listener_settings false\n";
  c << "persistence false\n";
  c << "log_dest stderr\n";
  c << "log_type all\n";
  c << "connection_messages true\n";
  if (options_.users.empty()) {
    c << "allow_anonymous true\n";
  } else {
    const auto file = dir_ / "passwd";
    WriteFile(file, "", 0644);
    for (const auto& u : options_.users) {
      auto r = RunCommand({"mosquitto_passwd", "-b", file.string(), u.username, u.password});
      if (r.exitCode != 0) throw std::runtime_error("mosquitto_passwd: " + r.output);
    }
    c << "allow_anonymous false\n";
    c << "password_file " << file.string() << "\n";
  }
  c << "listener " << mqttPort_ << " " << options_.bindAddress << "\nprotocol mqtt\n";
  if (options_.websockets) c << "listener " << wsPort_ << "\nprotocol websockets\n";
  if (options_.wss) {
    c << "listener " << wssPort_ << "\nprotocol websockets\n";
    c << "certfile " << options_.wss->certFile.string() << "\n";
    c << "keyfile " << options_.wss->keyFile.string() << "\n";
  }
  c << options_.extraConfig << "\n";
  WriteFile(dir_ / "mosquitto.conf", c.str(), 0644);
}

void Mosquitto::Start(std::chrono::milliseconds timeout) {
  WriteConfig();
  std::vector<std::string> argv = options_.commandPrefix;
  argv.insert(argv.end(), {"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()});
  const auto logFile = dir_ / "mosquitto.log";
  const size_t before = ReadFile(logFile).size();
  process_ = ChildProcess(argv, logFile);
  // "running" is logged once every listener is open; this works inside a namespace too.
  const bool up = WaitUntil(
      [&] {
        if (!process_.Running()) return true;
        return ReadFile(logFile).find(" running", before) != std::string::npos;
      },
      timeout);
  if (!up || !process_.Running()) {
    process_.Kill();
    throw std::runtime_error("mosquitto did not start:\n" + Log());
  }
}

void Mosquitto::Stop() { process_.Stop(); }
void Mosquitto::Kill() { process_.Kill(); }
bool Mosquitto::Running() { return process_.Running(); }

void Mosquitto::Restart() {
  Stop();
  Start();
}

std::string Mosquitto::WsUrl(const std::string& host, const std::string& path) const {
  return "ws://" + Hostport(host.empty() ? options_.bindAddress : host, wsPort_) + path;
}

std::string Mosquitto::WssUrl(const std::string& host, const std::string& path) const {
  return "wss://" + Hostport(host.empty() ? options_.bindAddress : host, wssPort_) + path;
}

std::string Mosquitto::Log() const { return ReadFile(dir_ / "mosquitto.log"); }

RunResult Publish(const Mosquitto& broker, const std::string& topic, const std::string& payload,
                  PublishOptions options, const std::optional<Credentials>& login) {
  std::vector<std::string> argv = {
      "mosquitto_pub", "-h", broker.host(), "-p", std::to_string(broker.mqttPort()), "-t",
      topic,           "-m", payload,       "-q", std::to_string(options.qos)};
  if (options.retain) argv.push_back("-r");
  if (login) argv.insert(argv.end(), {"-u", login->username, "-P", login->password});
  return RunCommand(argv, 15s);
}

Subscriber::Subscriber(const Mosquitto& broker, std::vector<std::string> topics,
                       std::optional<Credentials> login)
    : broker_(broker), login_(std::move(login)) {
  probeTopic_ = "zud-test/probe/" + std::to_string(getpid()) + "-" + std::to_string(probeCounter++);
  std::vector<std::string> argv = {"mosquitto_sub", "-h", broker.host(), "-p",
                                   std::to_string(broker.mqttPort()), "-q", "1",
                                   // retained flag, hex payload, topic: one line per message
                                   "-F", "%r %x %t", "-t", probeTopic_};
  for (const auto& t : topics) argv.insert(argv.end(), {"-t", t});
  if (login_) argv.insert(argv.end(), {"-u", login_->username, "-P", login_->password});
  process_ = ChildProcess(argv, dir_ / "messages");
}

Subscriber::~Subscriber() { process_.Kill(); }

bool Subscriber::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_.Running()) return false;
    Publish(broker_, probeTopic_, "probe", {}, login_);
    if (WaitUntil(
            [&] { return ReadFile(dir_ / "messages").find(probeTopic_) != std::string::npos; },
            200ms)) {
      return true;
    }
  }
  return false;
}

std::vector<ReceivedMessage> ParseReceivedLines(const std::string& text,
                                                const std::string& skipTopic) {
  std::vector<ReceivedMessage> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find(' ');
    if (a == std::string::npos) continue;
    const auto b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    ReceivedMessage m;
    m.retained = line.substr(0, a) == "1";
    m.payload = FromHex(line.substr(a + 1, b - a - 1));
    m.topic = line.substr(b + 1);
    if (m.topic == skipTopic) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ReceivedMessage> Subscriber::Messages() const {
  return ParseReceivedLines(ReadFile(dir_ / "messages"), probeTopic_);
}

bool Subscriber::WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Messages().size() >= count; }, timeout);
}

}  // namespace zud::test
