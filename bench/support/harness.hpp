#pragma once
// What the whole-path benchmarks share: a private network with a local mosquitto, the real
// `zud-agent run` started with its own configuration, a server-side MQTT session that collects
// what arrives, and small statistics.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/session.hpp"

namespace zud::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what);

// Root, SIGPIPE ignored, and this process (with everything it starts) in a network namespace of
// its own with only a loopback interface: mosquitto's WebSocket listener binds every interface.
void EnterPrivateNetwork();

// Starts argv with standard output and error appended to `output`.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& output);
// Runs argv to its end; the time it took.
Clock::duration TimeRun(const std::vector<std::string>& argv);

double Ms(Clock::duration d);
struct Stats {
  double median, p99, mean;
};
Stats Summarize(std::vector<Clock::duration> v);

// VmRSS and VmHWM of a process, in KiB.
struct Memory {
  long rssKiB = 0, hwmKiB = 0;
};
Memory ReadMemory(pid_t pid);

// Messages received by the server side, by key.
class Inbox {
 public:
  void Put(const std::string& key, std::string payload = {});
  // Waits for the key and takes it out; its payload, or nothing when it did not come in time.
  std::optional<std::string> Take(const std::string& key, Clock::duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> seen_;
};

// A session of a client of the agent's, returned once the broker granted its subscriptions.
std::shared_ptr<mqtt::Session> ConnectClient(const std::string& broker, const std::string& id,
                                             std::vector<mqtt::Subscription> subscriptions = {});

// A subscriber on the broker's plain MQTT listener (QoS 1, acknowledging every message). Large
// messages must reach the server side this way: mosquitto 2.0.11 hands them to a WebSocket client
// in small pieces with pauses (some 40 KB/s), which would time the broker's pacing instead of
// the agent.
class PlainSubscriber {
 public:
  using Handler = std::function<void(const mqtt::Message&)>;
  PlainSubscriber(int port, const std::string& id, const std::vector<std::string>& topics,
                  Handler handler);
  ~PlainSubscriber();

 private:
  void read();

  int fd_ = -1;
  Handler handler_;
  std::thread reader_;
};

// A mosquitto with a plain listener and a WebSocket listener, and one agent ("bench") on it, in a
// temporary directory removed at the end.
class Bed {
 public:
  // The agent binary: `agentArg` when given, else the build's zud-agent.
  explicit Bed(const char* agentArg);
  ~Bed();
  const std::string& BrokerUrl() const { return brokerUrl_; }
  int PlainPort() const { return plainPort_; }
  std::uint16_t WsPort() const { return wsPort_; }
  // Starts the agent; call once the server side listens for its status. `viaPort`: the agent
  // reaches the WebSocket listener through this port instead (a forwarder in front of it).
  // `host`: the server's host in its configuration; `resolvConf`: the agent's /etc/resolv.conf.
  pid_t StartAgent(std::uint16_t viaPort = 0, const std::string& host = "127.0.0.1",
                   const fs::path& resolvConf = {});
  // Kills the agent (the broker then publishes its "offline").
  void StopAgent();
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_, agentBin_, srcDir_;
  std::string brokerUrl_;
  int plainPort_ = 0;
  std::uint16_t wsPort_ = 0;
  pid_t broker_ = -1, agent_ = -1;
};

}  // namespace zud::bench
