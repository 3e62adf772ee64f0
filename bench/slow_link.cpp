// Large results over slow uplinks, a large command through mosquitto's WebSocket listener, and
// the agent's threads at idle and under a flood of commands; each case on a fresh local
// mosquitto with the real `zud-agent run`.
//
//   sudo build/bench/bench_slow_link [cap-seconds [agent [other-agent [cases]]]]
//
// With `other-agent` (another build's zud-agent, e.g. the one before a change), every case of
// 4 to 6 runs once with each, one after the other, in the same run (an empty one: no other).
// `cases`: a comma-separated choice of results,quiet,flaky,offline,command,threads (default:
// all).
//
// 1. Results: a 4 MB text result and a 9.5 MB binary one (3.85 MB of bytes that are not text;
//    they travel as U+FFFD or \u00XX, so the JSON is some 2.5 times the output) over a forwarder
//    that carries 50, 200 and 1,000 kB/s from the agent to the broker. Reported: the time from
//    publishing the command until the server side has the final result, beside the floor (JSON size
//    / rate), and the bytes the agent sent over the link in that time (goal: within 2x the floor
//    + 30 s, and at most 1.1x the message). A case that takes longer than min(2x floor + 30 s,
//    cap) is reported as not delivered (cap default 180 s).
// 2. A command with 2 MiB of standard input, then `echo after`, through mosquitto's WebSocket
//    listener, which hands large messages over at a few tens of kB/s: the time until each
//    result is in, and the connections the agent lost meanwhile.
// 3. Threads of the agent: at idle, and the peak while 300 commands `true` are sent at once.
// 4. Quiet: a 4 MB text result made 0 s and 25 s after the agent last sent anything, at 50, 125
//    and 1,000 kB/s: time from the output's end to the result at the server, beside the floor,
//    bytes sent and connections used.
// 5. Flaky: a 2 MB text result at 50 kB/s over a link ended every 60 s.
// 6. Offline: a 4 MB text result at 50 kB/s; a minute after it went through, the agent stops
//    without a word (SIGSTOP: its connection stays open and silent, as with a host that lost
//    power); the time until the broker publishes "offline".
//
// ZUD_BENCH_LOGS=<dir> keeps each case's agent log there, numbered in the order of the cases.
//
// Needs root, like the other whole-path benchmarks (see support/harness.hpp). The server side
// reads results on the broker's plain listener and publishes with mosquitto_pub.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/forwarder.hpp"
#include "support/harness.hpp"
#include "wire/messages.hpp"

using namespace zud::bench;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

namespace {

const char* agentArg = nullptr;
Seconds cap{180};

// The agents of the comparing cases, with their labels.
std::vector<std::pair<const char*, const char*>> agents;

// The server side: final results by "res <id>", and "online".
struct Server {
  Inbox inbox;
  std::optional<PlainSubscriber> sub;
  explicit Server(const Bed& bed) {
    sub.emplace(bed.PlainPort(), "bench-server",
                std::vector<std::string>{"zud/a/bench/res", "zud/a/bench/status"},
                [this](const zud::mqtt::Message& m) {
                  if (m.topic.ends_with("/status")) return inbox.Put("status " + m.payload);
                  if (m.payload.find("\"progress\":true") != std::string::npos) return;
                  const auto end = m.payload.find('"', 7);  // {"id":"<id>",...
                  inbox.Put("res " + m.payload.substr(7, end - 7), m.payload);
                });
  }
};

// Publishes the file's content (or, with lines, each of its lines) to the command topic.
void publish(const Bed& bed, const fs::path& file, bool lines = false) {
  const std::string cmd = "exec mosquitto_pub -h 127.0.0.1 -p " + std::to_string(bed.PlainPort()) +
                          " -q 1 -t zud/a/bench/cmd " + (lines ? "-l < " : "-f ") + file.string();
  TimeRun({"/bin/sh", "-c", cmd});
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

int agentLosses(const Bed& bed) {
  std::ifstream in(bed.Dir() / "agent.log");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find("connection lost") != std::string::npos;
  return n;
}

long threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long n = -1;
  while (in >> key) {
    if (key == "Threads:") in >> n;
  }
  return n;
}

// Bytes that are not text: a fixed pseudo-random sequence.
std::string binaryOutput(std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

void resultCase(const char* name, const std::string& output, std::size_t rate) {
  Bed bed(agentArg);
  zud::test::Forwarder link(bed.WsPort(), {.upRate = rate});
  Server server(bed);
  bed.StartAgent(link.port());
  if (!server.inbox.Take("status online", 60s)) Die("agent did not come online");
  writeFile(bed.Dir() / "output.dat", output);
  const std::string json =
      *zud::wire::Encode(zud::wire::Result{.ID = "big", .Output = output, .ExitCode = 0});
  writeFile(bed.Dir() / "cmd.json",
            R"({"id":"big","cmd":"cat )" + (bed.Dir() / "output.dat").string() + "\"}");
  const Seconds floor(static_cast<double>(json.size()) / static_cast<double>(rate));
  const Seconds limit = std::min(2 * floor + 30s, cap);
  const auto up0 = link.BytesUp();
  const auto t0 = Clock::now();
  publish(bed, bed.Dir() / "cmd.json");
  const auto got = server.inbox.Take("res big", std::chrono::duration_cast<Clock::duration>(limit));
  const Seconds took = Clock::now() - t0;
  const double sent = static_cast<double>(link.BytesUp() - up0);
  std::printf("  %-12s %9zu %6zu %8.1f  ", name, json.size(), rate / 1000, floor.count());
  if (got && *got == json) {
    std::printf("%8.1f %6.2fx", took.count(), took / floor);
  } else if (got) {
    std::printf("%-15s", "wrong result");
  } else {
    std::printf("not delivered in %.0f s", limit.count());
  }
  std::printf("  %10.0f %5.2fx %5zu\n", sent, sent / static_cast<double>(json.size()),
              link.Connections());
  std::fflush(stdout);
}

// A text result of `bytes` made `quiet` after the agent last sent anything, at `rate`, on a link
// ended every `endEvery` (0: never).
void quietCase(const char* label, const char* agent, std::size_t bytes, Seconds quiet,
               std::size_t rate, std::chrono::milliseconds endEvery = {}) {
  Bed bed(agent);
  zud::test::Forwarder link(bed.WsPort(), {.upRate = rate, .endEvery = endEvery});
  Server server(bed);
  bed.StartAgent(link.port());
  if (!server.inbox.Take("status online", 60s)) Die("agent did not come online");
  std::this_thread::sleep_for(2s);  // start-up is over
  const std::string output(bytes, 'a');
  writeFile(bed.Dir() / "output.dat", output);
  const std::string json =
      *zud::wire::Encode(zud::wire::Result{.ID = "big", .Output = output, .ExitCode = 0});
  writeFile(bed.Dir() / "cmd.json", R"({"id":"big","cmd":"sleep )" +
                                        std::to_string(static_cast<int>(quiet.count())) + "; cat " +
                                        (bed.Dir() / "output.dat").string() + "\"}");
  const Seconds floor(static_cast<double>(json.size()) / static_cast<double>(rate));
  const Seconds limit = std::min(3 * floor + 60s, cap) + quiet;
  const auto up0 = link.BytesUp();
  const auto conns0 = link.Connections();
  publish(bed, bed.Dir() / "cmd.json");
  // The command's message is the last packet before the quiet; its output ends `quiet` later.
  const auto t0 = Clock::now() + std::chrono::duration_cast<Clock::duration>(quiet);
  const auto got = server.inbox.Take("res big", std::chrono::duration_cast<Clock::duration>(limit));
  const Seconds took = Clock::now() - t0;
  const double sent = static_cast<double>(link.BytesUp() - up0);
  std::printf("  %-7s %5zu %4.0f %6.1f  ", label, rate / 1000, quiet.count(), floor.count());
  if (got && *got == json) {
    std::printf("%8.1f %6.2fx", took.count(), took / floor);
  } else if (got) {
    std::printf("%-15s", "wrong result");
  } else {
    std::printf("%-15s", "not delivered");
  }
  std::printf("  %10.0f %5.2fx %5zu\n", sent, sent / static_cast<double>(json.size()),
              link.Connections() - conns0 + 1);
  std::fflush(stdout);
}

void offlineCase(const char* label, const char* agent) {
  Bed bed(agent);
  zud::test::Forwarder link(bed.WsPort(), {.upRate = 50'000});
  Server server(bed);
  const pid_t pid = bed.StartAgent(link.port());
  if (!server.inbox.Take("status online", 60s)) Die("agent did not come online");
  const std::string output(4'000'000, 'a');
  writeFile(bed.Dir() / "output.dat", output);
  writeFile(bed.Dir() / "cmd.json",
            R"({"id":"big","cmd":"cat )" + (bed.Dir() / "output.dat").string() + "\"}");
  publish(bed, bed.Dir() / "cmd.json");
  if (!server.inbox.Take("res big", std::chrono::duration_cast<Clock::duration>(cap))) {
    std::printf("  %-7s result not delivered\n", label);
    return;
  }
  std::this_thread::sleep_for(60s);
  // Every "offline" so far came from a living agent.
  int living = 0;
  while (server.inbox.Take("status offline", 0s)) ++living;
  kill(pid, SIGSTOP);
  const auto t0 = Clock::now();
  const bool offline = server.inbox.Take("status offline", 30min).has_value();
  const Seconds took = Clock::now() - t0;
  kill(pid, SIGKILL);
  kill(pid, SIGCONT);
  if (offline) {
    std::printf(
        "  %-7s \"offline\" %6.1f s after the agent stopped; %d \"offline\" while it lived\n",
        label, took.count(), living);
  } else {
    std::printf("  %-7s no \"offline\" in 30 min\n", label);
  }
  std::fflush(stdout);
}

void largeCommandCase() {
  Bed bed(agentArg);
  Server server(bed);
  bed.StartAgent();
  if (!server.inbox.Take("status online", 60s)) Die("agent did not come online");
  writeFile(bed.Dir() / "big.json",
            R"({"id":"big","cmd":"wc -c","stdin":")" + std::string(2 << 20, 'x') + "\"}");
  writeFile(bed.Dir() / "after.json", R"({"id":"after","cmd":"echo after"})");
  const auto t0 = Clock::now();
  publish(bed, bed.Dir() / "big.json");
  publish(bed, bed.Dir() / "after.json");
  std::printf("2 MiB command, then `echo after`, through mosquitto's WebSocket listener:\n");
  for (const char* id : {"big", "after"}) {
    const auto got = server.inbox.Take(std::string("res ") + id,
                                       std::chrono::duration_cast<Clock::duration>(cap));
    const Seconds took = Clock::now() - t0;
    if (got) {
      std::printf("  %-6s result after %6.1f s\n", id, took.count());
    } else {
      std::printf("  %-6s not answered in %.0f s\n", id, cap.count());
    }
  }
  std::printf("  connections lost meanwhile: %d\n", agentLosses(bed));
  std::fflush(stdout);
}

void threadCase() {
  Bed bed(agentArg);
  Server server(bed);
  const pid_t agent = bed.StartAgent();
  if (!server.inbox.Take("status online", 60s)) Die("agent did not come online");
  std::this_thread::sleep_for(5s);  // idle: start-up is over
  const long idle = threads(agent);
  constexpr int kCommands = 300;
  std::string lines;
  for (int i = 0; i < kCommands; ++i) {
    lines += R"({"id":"f)" + std::to_string(i) + R"(","cmd":"true"})" + "\n";
  }
  writeFile(bed.Dir() / "flood.txt", lines);
  std::atomic<long> peak{idle};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), threads(agent));
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto t0 = Clock::now();
  publish(bed, bed.Dir() / "flood.txt", true);
  int answered = 0;
  for (int i = 0; i < kCommands; ++i) {
    if (server.inbox.Take("res f" + std::to_string(i), 120s)) ++answered;
  }
  const Seconds took = Clock::now() - t0;
  done = true;
  sampler.join();
  std::printf(
      "threads of the agent: idle %ld, peak %ld during %d commands `true` sent at once "
      "(%d answered in %.1f s)\n",
      idle, peak.load(), kCommands, answered, took.count());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) cap = Seconds(std::atof(argv[1]));
  if (argc > 2 && *argv[2]) agentArg = argv[2];
  const bool compare = argc > 3 && *argv[3];
  agents.emplace_back(compare ? "this" : "agent", agentArg);
  if (compare) agents.emplace_back("other", argv[3]);
  const std::string cases = argc > 4 ? std::string(",") + argv[4] + "," : "";
  const auto chosen = [&](const char* name) {
    return cases.empty() || cases.find(std::string(",") + name + ",") != std::string::npos;
  };
  EnterPrivateNetwork();
  if (chosen("results")) {
    std::printf("final result over a slow uplink (agent -> broker):\n");
    std::printf("  %-12s %9s %6s %8s  %8s %7s  %10s %6s %5s\n", "result", "JSON B", "kB/s",
                "floor s", "time s", "/floor", "sent B", "/size", "conns");
    const std::string text(4'000'000, 'a');
    const std::string binary = binaryOutput(3'850'000);
    for (std::size_t rate : {50'000, 200'000, 1'000'000}) resultCase("text", text, rate);
    for (std::size_t rate : {50'000, 200'000, 1'000'000}) resultCase("binary", binary, rate);
  }
  if (chosen("quiet")) {
    std::printf("4 MB text result after a quiet spell (time from the output's end):\n");
    std::printf("  %-7s %5s %4s %6s  %8s %7s  %10s %6s %5s\n", "agent", "kB/s", "quiet", "floor",
                "time s", "/floor", "sent B", "/size", "conns");
    for (std::size_t rate : {50'000, 125'000, 1'000'000}) {
      for (Seconds quiet : {Seconds(0), Seconds(25)}) {
        for (auto [label, agent] : agents) quietCase(label, agent, 4'000'000, quiet, rate);
      }
    }
  }
  if (chosen("flaky")) {
    std::printf("2 MB text result at 50 kB/s, the link ended every 60 s:\n");
    for (auto [label, agent] : agents) {
      quietCase(label, agent, 2'000'000, Seconds(0), 50'000, 60s);
    }
  }
  if (chosen("offline")) {
    std::printf("a host that stops a minute after a 4 MB result went through at 50 kB/s:\n");
    for (auto [label, agent] : agents) offlineCase(label, agent);
  }
  if (chosen("command")) largeCommandCase();
  if (chosen("threads")) threadCase();
  // The benches' sessions are not joined: end without running their destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
