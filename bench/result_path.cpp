// The worst-case result on the whole path: a server-side MQTT client publishes a command over ws
// to a local mosquitto, the real `zud-agent run` runs it and publishes the final result, and the
// server side receives it. Two commands:
//   - `head -c 1073741824 /dev/zero`: 1 GiB of NUL bytes, cut to the 4 MiB that a result keeps,
//     which become ~24 MiB of JSON (every NUL is written as \u0000);
//   - 4 MiB of printable text.
// Each is compared with a floor measured in the same run, interleaved: draining the same output
// through a pipe (`head ... | cat >/dev/null`) plus the broker moving a message of the result's
// size from the server side back to itself. After the runs, the growth of the agent's peak memory
// (VmHWM) over the idle agent is reported.
//
//   sudo build/bench/bench_result_path [runs [agent [case]]]
//
// Defaults: 5 runs of each, the build's zud-agent; a case given (a part of its name, such as
// "text") runs only the cases whose name holds it. Needs root (see bench_command_roundtrip).

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"

using namespace zud::bench;
using namespace std::chrono_literals;

namespace {

struct Case {
  const char* name;
  std::string command;  // the agent's command
  std::string drain;    // the pipe floor
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  EnterPrivateNetwork();
  std::optional<Bed> bed;
  bed.emplace(argc > 2 ? argv[2] : nullptr);

  Inbox inbox;
  auto server = ConnectClient(bed->BrokerUrl(), "bench-server");
  auto record = [&](const zud::mqtt::Message& m) {
    if (m.topic.ends_with("/status")) return inbox.Put("status " + m.payload);
    if (m.topic == "bench/floor") return inbox.Put("floor", m.payload);
    if (m.payload.find("\"progress\":true") != std::string::npos) return;
    // {"id":"r3",...}
    const auto end = m.payload.find('"', 7);
    inbox.Put("res " + m.payload.substr(7, end - 7), m.payload);
  };
  // What arrives is received on the plain listener (see PlainSubscriber).
  PlainSubscriber received(bed->PlainPort(), "bench-receiver",
                           {"zud/a/bench/res", "zud/a/bench/status", "bench/floor"}, record);
  const pid_t agent = bed->StartAgent();
  if (!inbox.Take("status online", 30s)) Die("agent did not come online");
  std::this_thread::sleep_for(1s);  // the inventory and start-up are over
  const Memory idle = ReadMemory(agent);

  const std::string text = "yes 'Zeile mit druckbarem Text, 0123456789 abcdefghijklmnop' | ";
  const std::vector<Case> cases = {
      {"1 GiB of NUL bytes", "head -c 1073741824 /dev/zero",
       "head -c 1073741824 /dev/zero | cat >/dev/null"},
      {"4 MiB of printable text", text + "head -c 4194304",
       text + "head -c 4194304 | cat >/dev/null"},
  };

  int seq = 0;
  std::printf("worst-case results over ws, %d runs each (ms):\n", runs);
  for (const auto& c : cases) {
    if (argc > 3 && std::string(c.name).find(argv[3]) == std::string::npos) continue;
    std::vector<Clock::duration> agentT, pipeT, brokerT;
    std::size_t resultSize = 0;
    for (int i = 0; i < runs; ++i) {
      const std::string id = "r" + std::to_string(seq++);
      auto t0 = Clock::now();
      server->Publish("zud/a/bench/cmd", 1, false,
                      "{\"id\":\"" + id + "\",\"cmd\":\"" + c.command + "\"}");
      auto result = inbox.Take("res " + id, 120s);
      if (!result) Die("no result for " + id);
      agentT.push_back(Clock::now() - t0);
      if (result->find("\"exit_code\":0") == std::string::npos) Die("failed: " + *result);
      resultSize = result->size();

      pipeT.push_back(TimeRun({"/bin/sh", "-c", c.drain}));

      std::string same(resultSize, 'x');
      t0 = Clock::now();
      server->Publish("bench/floor", 1, false, std::move(same));
      if (!inbox.Take("floor", 120s)) Die("floor message did not come back");
      brokerT.push_back(Clock::now() - t0);
    }
    const Stats a = Summarize(agentT), p = Summarize(pipeT), b = Summarize(brokerT);
    const double floor = p.median + b.median;
    std::printf("  %s (result %.1f MiB of JSON)\n", c.name, resultSize / 1048576.0);
    std::printf("    %-34s median %9.1f  mean %9.1f\n", "zud-agent: publish cmd -> result",
                a.median, a.mean);
    std::printf("    %-34s median %9.1f  mean %9.1f\n", "pipe drain of the same output", p.median,
                p.mean);
    std::printf("    %-34s median %9.1f  mean %9.1f\n", "broker moves a message that size",
                b.median, b.mean);
    std::printf("    ratio to floor (%.1f): %.2fx  (goal: within 1.15x)\n", floor,
                a.median / floor);
  }
  const Memory after = ReadMemory(agent);
  std::printf(
      "agent memory: idle VmRSS %ld KiB, VmHWM %ld KiB; after the runs VmHWM %ld KiB: "
      "peak growth %+.1f MiB (goal: at most 32 MiB)\n",
      idle.rssKiB, idle.hwmKiB, after.hwmKiB, (after.hwmKiB - idle.hwmKiB) / 1024.0);
  bed.reset();
  // The sessions' tasks are not joined: end without running their destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
