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

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

using namespace zud::bench;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 1000;
  EnterPrivateNetwork();
  std::optional<Bed> bed;
  bed.emplace(argc > 2 ? argv[2] : nullptr);

  // The server side and the echo client of the floor measurement.
  Inbox inbox;
  auto server = ConnectClient(bed->BrokerUrl(), "bench-server");
  auto record = [&](zud::mqtt::Session&, const zud::mqtt::Message& m) {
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
    inbox.Put(key);
  };
  for (auto topic : {"zud/a/bench/res", "zud/a/bench/status", "bench/echo/out"}) {
    if (!server->Subscribe(topic, 1, record)->WaitFor(10s)) Die("subscribe");
  }
  auto echo = ConnectClient(bed->BrokerUrl(), "bench-echo");
  echo->Subscribe("bench/echo/in", 1,
                  [](zud::mqtt::Session& s, const zud::mqtt::Message& m) {
                    s.Publish("bench/echo/out", 1, false, m.payload);
                  })
      ->WaitFor(10s);

  bed->StartAgent();
  if (!inbox.Take("zud/a/bench/status online", 30s)) Die("agent did not come online");

  auto roundTrip = [&](const std::string& topic, const std::string& payload,
                       const std::string& key) {
    auto t0 = Clock::now();
    server->Publish(topic, 1, false, payload);
    if (!inbox.Take(key, 30s)) Die("no answer for " + key);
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
  auto spawnShell = [] { return TimeRun({"/bin/sh", "-c", "true"}); };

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

  const Stats c = Summarize(cmd), e = Summarize(echoRt), s = Summarize(sh);
  const double floorMedian = e.median + s.median, floorP99 = e.p99 + s.p99;
  std::printf("command round trip over ws, %d commands (ms):\n", commands);
  std::printf("  %-38s median %7.3f  p99 %7.3f  mean %7.3f\n", "zud-agent: publish cmd -> result",
              c.median, c.p99, c.mean);
  std::printf("  %-38s median %7.3f  p99 %7.3f  mean %7.3f\n", "broker round trip (echo client)",
              e.median, e.p99, e.mean);
  std::printf("  %-38s median %7.3f  p99 %7.3f  mean %7.3f\n", "spawn + wait /bin/sh -c true",
              s.median, s.p99, s.mean);
  std::printf("  %-38s median %7.3f  p99 %7.3f\n", "floor (broker + spawn)", floorMedian, floorP99);
  std::printf("  ratio to floor: median %.2fx  p99 %.2fx  (goal: median within 1.25x)\n",
              c.median / floorMedian, c.p99 / floorP99);
  bed.reset();  // broker and agent stopped, directory removed
  // The sessions' tasks are not joined: end without running their destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
