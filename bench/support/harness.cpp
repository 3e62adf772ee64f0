#include "support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

extern char** environ;

namespace zud::bench {

using namespace std::chrono_literals;

void Die(const std::string& what) {
  std::cerr << fs::path("/proc/self/exe").filename().string() << ": " << what << "\n";
  std::exit(1);
}

namespace {

std::uint16_t freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool portOpen(std::uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The source tree, as recorded in the build directory's CMake cache.
fs::path sourceDir(const fs::path& buildDir) {
  std::ifstream in(buildDir / "CMakeCache.txt");
  std::string line;
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  Die("no CMAKE_HOME_DIRECTORY in " + (buildDir / "CMakeCache.txt").string());
}

pid_t spawnWith(const std::vector<std::string>& argv, const char* output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) Die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

void EnterPrivateNetwork() {
  if (geteuid() != 0) Die("needs root (private mount namespace for the agent's configuration)");
  signal(SIGPIPE, SIG_IGN);
  if (unshare(CLONE_NEWNET) != 0) Die("unshare(CLONE_NEWNET)");
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Die("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Die("SIOCSIFFLAGS lo");
  close(s);
}

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& output) {
  return spawnWith(argv, output.c_str());
}

Clock::duration TimeRun(const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  const pid_t pid = spawnWith(argv, "/dev/null");
  int st = 0;
  waitpid(pid, &st, 0);
  return Clock::now() - t0;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Stats Summarize(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (auto d : v) sum += Ms(d);
  auto at = [&](double q) { return Ms(v[std::min(v.size() - 1, std::size_t(q * v.size()))]); };
  return {at(0.5), at(0.99), sum / v.size()};
}

Memory ReadMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> m.rssKiB;
    if (key == "VmHWM:") in >> m.hwmKiB;
  }
  return m;
}

void Inbox::Put(const std::string& key, std::string payload) {
  std::lock_guard lock(mu_);
  seen_[key] = std::move(payload);
  cv_.notify_all();
}

std::optional<std::string> Inbox::Take(const std::string& key, Clock::duration limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return seen_.contains(key); })) return std::nullopt;
  auto node = seen_.extract(key);
  return std::move(node.mapped());
}

std::shared_ptr<mqtt::Session> ConnectClient(const std::string& broker, const std::string& id,
                                             std::vector<mqtt::Subscription> subscriptions) {
  mqtt::Options o;
  o.broker = broker;
  o.clientId = id;
  o.connectRetry = false;
  o.subscriptions = std::move(subscriptions);
  // The connect handler runs once the broker granted the subscriptions.
  auto granted = std::make_shared<mqtt::Token>();
  o.onConnect = [granted](mqtt::Session&, mqtt::ConnId) { granted->Complete(); };
  auto s = mqtt::Session::Create(o);
  auto t = s->Connect();
  if (!t->WaitFor(10s) || t->Err()) {
    Die("connect " + id + ": " + (t->Err() ? t->Err()->text() : "timeout"));
  }
  if (!granted->WaitFor(10s)) Die("subscribe " + id);
  return s;
}

namespace {

bool trySendAll(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void sendAll(int fd, const std::string& bytes) {
  if (!trySendAll(fd, bytes)) Die("plain subscriber: send");
}

// Reads until the decoder has one packet.
mqtt::InboundPacket nextPacket(int fd, mqtt::PacketDecoder& decoder) {
  for (;;) {
    auto next = decoder.Next();
    if (!next) Die("plain subscriber: " + next.error().text());
    if (*next) return std::move(**next);
    char buf[1 << 16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return mqtt::PingrespPacket{};  // closed: the reader ends
    decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace

PlainSubscriber::PlainSubscriber(int port, const std::string& id,
                                 const std::vector<std::string>& topics, Handler handler)
    : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Die("plain subscriber: connect");
  }
  mqtt::PacketDecoder decoder;
  sendAll(fd_, mqtt::EncodeConnect({.clientId = id}).value());
  if (!std::holds_alternative<mqtt::ConnackPacket>(nextPacket(fd_, decoder))) Die("no connack");
  std::uint16_t packetId = 1;
  for (const auto& t : topics) {
    sendAll(fd_, mqtt::EncodeSubscribe(packetId++, t, 1).value());
    if (!std::holds_alternative<mqtt::SubackPacket>(nextPacket(fd_, decoder))) Die("no suback");
  }
  reader_ = std::thread([this, decoder = std::move(decoder)]() mutable {
    for (;;) {
      auto packet = nextPacket(fd_, decoder);
      auto* pub = std::get_if<mqtt::PublishPacket>(&packet);
      if (!pub) return;
      // A message that comes while the subscriber is being closed ends its reader.
      if (pub->qos == 1 && !trySendAll(fd_, mqtt::EncodePuback(pub->packetId))) return;
      handler_(mqtt::Message{
          .topic = std::move(pub->topic), .payload = std::move(pub->payload), .qos = pub->qos});
    }
  });
}

PlainSubscriber::~PlainSubscriber() {
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

Bed::Bed(const char* agentArg) {
  const fs::path buildDir = fs::canonical("/proc/self/exe").parent_path().parent_path();
  srcDir_ = sourceDir(buildDir);
  agentBin_ = agentArg ? fs::path(agentArg) : buildDir / "zud-agent";
  if (!fs::exists(agentBin_)) Die(agentBin_.string() + " not built");

  char tmpl[] = "/tmp/zud-bench.XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  dir_ = tmpl;

  const auto wsPort = wsPort_ = freePort();
  const auto mqttPort = freePort();
  plainPort_ = mqttPort;
  {
    // mosquitto 2.0 does not start with WebSocket listeners alone: an unused plain one is added.
    std::ofstream c(dir_ / "mosquitto.conf");
    c << "user root\nper_listener_settings false\npersistence false\nallow_anonymous true\n"
      << "log_dest stderr\nlistener " << mqttPort << " 127.0.0.1\nprotocol mqtt\n"
      << "listener " << wsPort << "\nprotocol websockets\n";
  }
  broker_ =
      Spawn({"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "broker.log");
  for (int i = 0; i < 500 && !portOpen(wsPort); ++i) std::this_thread::sleep_for(10ms);
  brokerUrl_ = "ws://127.0.0.1:" + std::to_string(wsPort) + "/mqtt";
}

pid_t Bed::StartAgent(std::uint16_t viaPort, const std::string& host, const fs::path& resolvConf) {
  {
    std::ofstream c(dir_ / "agent.json");
    c << "{\n  \"url\": \"http://" << host << ":" << (viaPort ? viaPort : wsPort_)
      << "\",\n  \"agent_id\": \"bench\",\n  \"secret\": \"bench-secret\"\n}\n";
  }
  // The result spool on the disk, as on a host (a private one would be on a tmpfs).
  std::filesystem::create_directory(dir_ / "state");
  std::vector<std::string> argv = {(srcDir_ / "scripts/with-agent-config.sh").string(), "--state",
                                   (dir_ / "state").string(), (dir_ / "agent.json").string()};
  if (!resolvConf.empty()) {
    // Removed before it is written: the private /etc must not write through to the host's.
    argv.insert(argv.end(), {"sh", "-c",
                             "rm -f /etc/resolv.conf && cp \"$1\" /etc/resolv.conf && shift && "
                             "exec \"$@\"",
                             "sh", resolvConf.string()});
  }
  argv.insert(argv.end(), {agentBin_.string(), "run"});
  agent_ = Spawn(argv, dir_ / "agent.log");
  return agent_;
}

void Bed::StopAgent() {
  if (agent_ <= 0) return;
  kill(agent_, SIGKILL);
  waitpid(agent_, nullptr, 0);
  agent_ = -1;
}

Bed::~Bed() {
  StopAgent();
  kill(broker_, SIGTERM);
  waitpid(broker_, nullptr, 0);
  // ZUD_BENCH_LOGS=<dir> keeps each bed's agent log there, to see what a figure came from.
  if (const char* keep = std::getenv("ZUD_BENCH_LOGS"); keep && *keep) {
    static int beds = 0;
    std::error_code ec;
    fs::create_directories(keep, ec);
    fs::copy_file(dir_ / "agent.log", fs::path(keep) / ("agent-" + std::to_string(++beds) + ".log"),
                  fs::copy_options::overwrite_existing, ec);
  }
  fs::remove_all(dir_);
}

}  // namespace zud::bench
