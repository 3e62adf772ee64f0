// Command round trip on one machine: a server-side MQTT client publishes {"id":..,"cmd":"true"}
// over ws to a local mosquitto, the real `zud-agent run` runs it and publishes the final
// result, and the server side receives it. Compared with a floor measured in the same run: the
// broker's own publish-to-subscriber round trip (server -> broker -> echo client -> broker ->
// server, QoS 1 like commands and results) plus spawning `/bin/sh -c true` and waiting for it.
//
//   sudo build/bench/bench_command_roundtrip [commands [agent]]
//
// Defaults: 1000 commands, the build's zud-agent. Needs root: the agent's configuration is put
// in place inside a private mount namespace, and everything runs in a private network namespace.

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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/session.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "bench_command_roundtrip: " << what << "\n";
  std::exit(1);
}

std::uint16_t freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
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

pid_t spawn(const std::vector<std::string>& argv, const fs::path& output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Moves this process (and so the broker and the agent it starts) into a network namespace of its
// own with only a loopback interface: mosquitto's WebSocket listener binds every interface.
void privateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) die("unshare(CLONE_NEWNET)");
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("SIOCSIFFLAGS lo");
  close(s);
}

// The source tree, as recorded in the build directory's CMake cache.
fs::path sourceDir(const fs::path& buildDir) {
  std::ifstream in(buildDir / "CMakeCache.txt");
  std::string line;
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  die("no CMAKE_HOME_DIRECTORY in " + (buildDir / "CMakeCache.txt").string());
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p99, mean;
};
Stats stats(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (auto d : v) sum += ms(d);
  auto at = [&](double q) { return ms(v[std::min(v.size() - 1, std::size_t(q * v.size()))]); };
  return {at(0.5), at(0.99), sum / v.size()};
}

// Messages received by the server side, by topic and payload.
class Inbox {
 public:
  void Put(const std::string& key) {
    std::lock_guard lock(mu_);
    seen_.insert(key);
    cv_.notify_all();
  }
  bool Take(const std::string& key, Clock::duration limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return seen_.contains(key); })) return false;
    seen_.erase(key);
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
};

std::shared_ptr<zud::mqtt::Session> connectClient(const std::string& broker,
                                                  const std::string& id) {
  zud::mqtt::Options o;
  o.broker = broker;
  o.clientId = id;
  o.connectRetry = false;
  auto s = zud::mqtt::Session::Create(o);
  auto t = s->Connect();
  if (!t->WaitFor(10s) || t->Err()) {
    die("connect " + id + ": " + (t->Err() ? t->Err()->text() : "timeout"));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (geteuid() != 0) die("needs root (private mount namespace for the agent's configuration)");
  signal(SIGPIPE, SIG_IGN);
  privateNetwork();

  const fs::path buildDir = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path srcDir = sourceDir(buildDir);
  const fs::path agentBin = argc > 2 ? fs::path(argv[2]) : buildDir / "zud-agent";
  if (!fs::exists(agentBin)) die(agentBin.string() + " not built");

  char tmpl[] = "/tmp/zud-bench.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const fs::path dir = tmpl;

  const auto wsPort = freePort();
  const auto mqttPort = freePort();
  {
    // mosquitto 2.0 does not start with WebSocket listeners alone: an unused plain one is added.
    std::ofstream c(dir / "mosquitto.conf");
    c << "user root\nper_listener_settings false\npersistence false\nallow_anonymous true\n"
      << "log_dest stderr\nlistener " << mqttPort << " 127.0.0.1\nprotocol mqtt\n"
      << "listener " << wsPort << "\nprotocol websockets\n";
  }
  const pid_t broker =
      spawn({"/usr/sbin/mosquitto", "-c", (dir / "mosquitto.conf").string()}, dir / "broker.log");
  for (int i = 0; i < 500 && !portOpen(wsPort); ++i) std::this_thread::sleep_for(10ms);
  const std::string brokerUrl = "ws://127.0.0.1:" + std::to_string(wsPort) + "/mqtt";

  // The server side and the echo client of the floor measurement.
  Inbox inbox;
  auto server = connectClient(brokerUrl, "bench-server");
  auto record = [&](zud::mqtt::Session&, const zud::mqtt::Message& m) {
    std::string key = m.topic + " ";
    if (m.topic.ends_with("/res")) {
      if (m.payload.find("\"progress\":true") != std::string::npos) return;
      // {"id":"b17","output":"","exit_code":0}
      auto end = m.payload.find('"', 7);
      key += m.payload.substr(7, end - 7);
      if (m.payload !=
          "{\"id\":\"" + key.substr(m.topic.size() + 1) + "\",\"output\":\"\",\"exit_code\":0}") {
        die("unexpected result " + m.payload);
      }
    } else {
      key += m.payload;
    }
    inbox.Put(key);
  };
  for (auto topic : {"zud/a/bench/res", "zud/a/bench/status", "bench/echo/out"}) {
    if (!server->Subscribe(topic, 1, record)->WaitFor(10s)) die("subscribe");
  }
  auto echo = connectClient(brokerUrl, "bench-echo");
  echo->Subscribe("bench/echo/in", 1,
                  [](zud::mqtt::Session& s, const zud::mqtt::Message& m) {
                    s.Publish("bench/echo/out", 1, false, m.payload);
                  })
      ->WaitFor(10s);

  {
    std::ofstream c(dir / "agent.json");
    c << "{\n  \"url\": \"http://127.0.0.1:" << wsPort
      << "\",\n  \"agent_id\": \"bench\",\n  \"secret\": \"bench-secret\"\n}\n";
  }
  const pid_t agent = spawn({(srcDir / "scripts/with-agent-config.sh").string(),
                             (dir / "agent.json").string(), agentBin.string(), "run"},
                            dir / "agent.log");
  if (!inbox.Take("zud/a/bench/status online", 30s)) die("agent did not come online");

  auto roundTrip = [&](const std::string& topic, const std::string& payload,
                       const std::string& key) {
    auto t0 = Clock::now();
    server->Publish(topic, 1, false, payload);
    if (!inbox.Take(key, 30s)) die("no answer for " + key);
    return Clock::now() - t0;
  };
  auto command = [&](int i) {
    std::string id = "b";  // appended, not "b" + ...: g++ 12 -O3 warns falsely (-Wrestrict)
    id += std::to_string(i);
    return roundTrip("zud/a/bench/cmd", "{\"id\":\"" + id + "\",\"cmd\":\"true\"}",
                     "zud/a/bench/res " + id);
  };
  auto echoTrip = [&](int i) {
    // The same size as a command message, for a fair comparison.
    std::string payload = "{\"id\":\"e";
    payload += std::to_string(i);
    payload += "\",\"cmd\":\"true\"}";
    return roundTrip("bench/echo/in", payload, "bench/echo/out " + payload);
  };
  auto spawnShell = [] {
    auto t0 = Clock::now();
    pid_t pid;
    char* args[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("true"), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, environ) != 0) die("spawn sh");
    int st;
    waitpid(pid, &st, 0);
    return Clock::now() - t0;
  };

  for (int i = 0; i < 50; ++i) {  // warm-up
    command(-1 - i);
    echoTrip(-1 - i);
    spawnShell();
  }
  std::vector<Clock::duration> cmd, echoRt, sh;
  // Interleaved, so that a disturbance of the machine hits all three alike.
  for (int i = 0; i < commands; ++i) {
    cmd.push_back(command(i));
    echoRt.push_back(echoTrip(i));
    sh.push_back(spawnShell());
  }

  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  fs::remove_all(dir);

  const Stats c = stats(cmd), e = stats(echoRt), s = stats(sh);
  const double floorMedian = e.median + s.median, floorP99 = e.p99 + s.p99;
  std::printf("command round trip over ws, %d commands (ms):\n", commands);
  std::printf("  %-38s median %7.3f  p99 %7.3f  mean %7.3f\n", "zud-agent: publish cmd -> result",
              c.median, c.p99, c.mean);
  std::printf("  %-38s median %7.3f  p99 %7.3f  mean %7.3f\n", "broker round trip (echo client)",
              e.median, e.p99, e.mean);
  std::printf("  %-38s median %7.3f  p99 %7.3f  mean %7.3f\n", "spawn + wait /bin/sh -c true",
              s.median, s.p99, s.mean);
  std::printf("  %-38s median %7.3f  p99 %7.3f\n", "floor (broker + spawn)", floorMedian, floorP99);
  std::printf("  ratio to floor: median %.2fx  p99 %.2fx  (goal: within 2x)\n",
              c.median / floorMedian, c.p99 / floorP99);
  // The sessions' tasks are not joined: end without running their destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
