// Command round trip on one machine: a server-side MQTT client publishes {"id":..,"cmd":"true"}
// over ws to a local mosquitto, the real `zud-agent run` runs it and publishes the final
// result, and the server side receives it. Compared with a floor measured in the same run: the
// broker's own publish-to-subscriber round trip (server -> broker -> echo client -> broker ->
// server, QoS 1 like commands and results) plus spawning `/bin/sh -c true` and waiting for it.
//
//   sudo build/bench/bench_command_roundtrip [commands [agent [baseline]]]
//
// Defaults: 1000 commands, the build's zud-agent. With a baseline (another build of the agent),
// both run side by side, each with its own broker, and their commands alternate, so that the
// machine's disturbances hit both alike; the line "change" compares them. Needs root: the
// agent's configuration is put in place inside a private mount namespace, and everything runs in
// a private network namespace.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

using namespace zud::bench;
using namespace std::chrono_literals;

namespace {

// One agent with its broker and the server side that sends it commands.
class Target {
 public:
  explicit Target(const char* agent) : bed_(std::in_place, agent) {
    auto record = [this](zud::mqtt::Session&, const zud::mqtt::Message& m) {
      std::string key = m.topic + " ";
      if (m.topic.ends_with("/res")) {
        if (m.payload.find("\"progress\":true") != std::string::npos) return;
        // {"id":"b17","output":"","exit_code":0}
        auto end = m.payload.find('"', 7);
        key += m.payload.substr(7, end - 7);
        if (m.payload !=
            "{\"id\":\"" + key.substr(m.topic.size() + 1) + "\",\"output\":\"\",\"exit_code\":0}") {
          Die("unexpected result " + m.payload);
        }
      } else {
        key += m.payload;
      }
      inbox_.Put(key);
    };
    std::vector<zud::mqtt::Subscription> serverSubs;
    for (auto topic : {"zud/a/bench/res", "zud/a/bench/status", "bench/echo/out"}) {
      serverSubs.push_back({topic, 1, record});
    }
    server_ = ConnectClient(bed_->BrokerUrl(), "bench-server", std::move(serverSubs));
    echo_ =
        ConnectClient(bed_->BrokerUrl(), "bench-echo",
                      {{"bench/echo/in", 1, [](zud::mqtt::Session& s, const zud::mqtt::Message& m) {
                          s.Publish("bench/echo/out", 1, false, m.payload);
                        }}});
    bed_->StartAgent();
    if (!inbox_.Take("zud/a/bench/status online", 30s)) Die("agent did not come online");
  }

  // Broker and agent stopped, directory removed; the sessions' tasks are left running.
  void Stop() { bed_.reset(); }

  Clock::duration RoundTrip(const std::string& topic, const std::string& payload,
                            const std::string& key) {
    auto t0 = Clock::now();
    server_->Publish(topic, 1, false, payload);
    if (!inbox_.Take(key, 30s)) Die("no answer for " + key);
    return Clock::now() - t0;
  }
  Clock::duration Command(int i) {
    std::string id = "b";  // appended, not "b" + ...: g++ 12 -O3 warns falsely (-Wrestrict)
    id += std::to_string(i);
    return RoundTrip("zud/a/bench/cmd", "{\"id\":\"" + id + "\",\"cmd\":\"true\"}",
                     "zud/a/bench/res " + id);
  }
  Clock::duration EchoTrip(int i) {
    // The same size as a command message, for a fair comparison.
    std::string payload = "{\"id\":\"e";
    payload += std::to_string(i);
    payload += "\",\"cmd\":\"true\"}";
    return RoundTrip("bench/echo/in", payload, "bench/echo/out " + payload);
  }

 private:
  std::optional<Bed> bed_;
  Inbox inbox_;
  std::shared_ptr<zud::mqtt::Session> server_, echo_;
};

void print(const char* what, const Stats& s) {
  std::printf("  %-38s median %7.3f  p99 %7.3f  mean %7.3f\n", what, s.median, s.p99, s.mean);
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 1000;
  EnterPrivateNetwork();
  auto agent = std::make_unique<Target>(argc > 2 ? argv[2] : nullptr);
  std::unique_ptr<Target> baseline;
  if (argc > 3) baseline = std::make_unique<Target>(argv[3]);
  auto spawnShell = [] { return TimeRun({"/bin/sh", "-c", "true"}); };

  for (int i = 0; i < 50; ++i) {  // warm-up
    agent->Command(-1 - i);
    if (baseline) baseline->Command(-1 - i);
    agent->EchoTrip(-1 - i);
    spawnShell();
  }
  std::vector<Clock::duration> cmd, base, echoRt, sh;
  // Interleaved, so that a disturbance of the machine hits all alike.
  for (int i = 0; i < commands; ++i) {
    cmd.push_back(agent->Command(i));
    if (baseline) base.push_back(baseline->Command(i));
    echoRt.push_back(agent->EchoTrip(i));
    sh.push_back(spawnShell());
  }

  const Stats c = Summarize(cmd), e = Summarize(echoRt), s = Summarize(sh);
  const double floorMedian = e.median + s.median, floorP99 = e.p99 + s.p99;
  std::printf("command round trip over ws, %d commands (ms):\n", commands);
  print("zud-agent: publish cmd -> result", c);
  if (baseline) print("baseline: publish cmd -> result", Summarize(base));
  print("broker round trip (echo client)", e);
  print("spawn + wait /bin/sh -c true", s);
  std::printf("  %-38s median %7.3f  p99 %7.3f\n", "floor (broker + spawn)", floorMedian, floorP99);
  std::printf("  ratio to floor: median %.2fx  p99 %.2fx  (goal: median within 1.25x)\n",
              c.median / floorMedian, c.p99 / floorP99);
  if (baseline) {
    const Stats b = Summarize(base);
    std::printf("  baseline ratio to floor: median %.2fx  p99 %.2fx\n", b.median / floorMedian,
                b.p99 / floorP99);
    std::printf("  change against the baseline: median %+.1f%%  mean %+.1f%%\n",
                100 * (c.median / b.median - 1), 100 * (c.mean / b.mean - 1));
  }
  agent->Stop();
  if (baseline) baseline->Stop();
  // The sessions' tasks are not joined: end without running their destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
