#pragma once
// What the whole-path benchmarks share: a private network with a local mosquitto, the real
// `zud-agent run` started with its own configuration, a server-side MQTT session that collects
// what arrives, and small statistics.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

std::shared_ptr<mqtt::Session> ConnectClient(const std::string& broker, const std::string& id);

// A mosquitto with a plain listener and a WebSocket listener, and one agent ("bench") on it, in a
// temporary directory removed at the end.
class Bed {
 public:
  // The agent binary: `agentArg` when given, else the build's zud-agent.
  explicit Bed(const char* agentArg);
  ~Bed();
  const std::string& BrokerUrl() const { return brokerUrl_; }
  // Starts the agent; call once the server side listens for its status.
  pid_t StartAgent();
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_, agentBin_, srcDir_;
  std::string brokerUrl_;
  pid_t broker_ = -1, agent_ = -1;
};

}  // namespace zud::bench
