// Time from start to "online" when the server's name leads to addresses that drop every packet,
// beside the same agent on a name with one IPv4 address, in one run; and the sockets a process
// keeps after 100 raced dials.
//
//   sudo build/bench/bench_dial_race [runs [agent]]
//
// In a network namespace of the benchmark's own, the loopback carries 2001:db8::1 and 192.0.2.1,
// to which nftables drops every packet (a router that does not carry IPv6, a broker node that
// is switched off), and 2001:db8::2 and 192.0.2.2, where mosquitto's WebSocket listener serves.
// A name server on 127.0.0.1:53 answers for the names below; the agent reads a resolv.conf that
// points there. Cases, each `runs` times (default 5), one after the other in every round, each
// round beginning with the next case:
//   ipv4-only     192.0.2.2
//   v6-dropped    2001:db8::1, 192.0.2.2
//   v4-first-dead 192.0.2.1, 192.0.2.2
//   dual-stack    2001:db8::2, 192.0.2.2
// A run that is not online within 45 s counts as never (the agent's first attempt has 30 s, the
// next comes 10 s later). Reported: median and worst per case, and their distance from the
// IPv4-only median (goal: within 300 ms), and the median from the agent's "zud-agent starting" to
// its "connected to zud server" by the time stamps of its log (without the process's start).
// Then 100 dials in this process (ConnectRaced, the agent's step), 20 on each of the names above
// and on one whose addresses all drop (ending at a 500 ms deadline): the time of each (lookup
// and connection, without the agent's start), and the open descriptors in /proc/self/fd before
// and after (goal: the same).

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/dialer.hpp"
#include "support/dns.hpp"
#include "support/harness.hpp"
#include "support/process.hpp"

using namespace zud::bench;
using namespace std::chrono_literals;

namespace {

void Run(const std::vector<std::string>& argv) {
  auto r = zud::test::RunCommand(argv, 10s);
  if (r.exitCode != 0) Die(argv[0] + " " + argv[1] + ": " + r.output);
}

// Milliseconds of the day of a log line's time stamp ("time=2026-12-17T23:26:49.123+00:00").
long LogMs(const std::string& line) {
  const auto t = line.find('T', line.find("time="));
  if (t == std::string::npos || line.size() < t + 13) return -1;
  const auto num = [&](std::size_t at, std::size_t n) { return std::stol(line.substr(at, n)); };
  return ((num(t + 1, 2) * 60 + num(t + 4, 2)) * 60 + num(t + 7, 2)) * 1000 + num(t + 10, 3);
}

// From the agent's last "zud-agent starting" to the "connected to zud server" after it, by the
// time stamps of its log; -1 when either is missing.
long StartToConnected(const std::filesystem::path& log) {
  std::ifstream in(log);
  long starting = -1, connected = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.find("msg=\"zud-agent starting\"") != std::string::npos) {
      starting = LogMs(line);
      connected = -1;
    } else if (line.find("msg=\"connected to zud server\"") != std::string::npos && connected < 0) {
      connected = LogMs(line);
    }
  }
  return starting < 0 || connected < 0 ? -1 : connected - starting;
}

struct Case {
  const char* name;
  std::vector<Clock::duration> times;
  std::vector<Clock::duration> inAgent;  // by the agent's own log
  int never = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* agent = argc > 2 ? argv[2] : nullptr;
  EnterPrivateNetwork();
  for (const char* a : {"2001:db8::1", "2001:db8::2"}) {
    Run({"ip", "addr", "add", std::string(a) + "/128", "dev", "lo", "nodad"});
  }
  for (const char* a : {"192.0.2.1", "192.0.2.2"}) {
    Run({"ip", "addr", "add", std::string(a) + "/32", "dev", "lo"});
  }
  Run({"nft", "add", "table", "inet", "bench"});
  Run({"nft", "add", "chain", "inet", "bench", "in",
       "{ type filter hook input priority 0; policy accept; }"});
  Run({"nft", "add", "rule", "inet", "bench", "in", "ip6", "daddr", "2001:db8::1", "drop"});
  Run({"nft", "add", "rule", "inet", "bench", "in", "ip", "daddr", "192.0.2.1", "drop"});

  zud::test::DnsResponder dns({.records = {{"ipv4-only.bench", {"192.0.2.2"}},
                                           {"v6-dropped.bench", {"2001:db8::1", "192.0.2.2"}},
                                           {"v4-first-dead.bench", {"192.0.2.1", "192.0.2.2"}},
                                           {"dual-stack.bench", {"2001:db8::2", "192.0.2.2"}},
                                           {"all-dead.bench", {"2001:db8::1", "192.0.2.1"}}},
                               .port = 53});
  Bed bed(agent);
  const std::filesystem::path resolvConf = bed.Dir() / "resolv.conf";
  std::ofstream(resolvConf) << "nameserver 127.0.0.1\n";

  Inbox inbox;
  PlainSubscriber server(bed.PlainPort(), "bench-server", {"zud/a/bench/status"},
                         [&](const zud::mqtt::Message& m) {
                           if (m.payload == "online" && !m.retained) inbox.Put("online");
                         });
  std::vector<Case> cases = {
      {"ipv4-only", {}}, {"v6-dropped", {}}, {"v4-first-dead", {}}, {"dual-stack", {}}};
  for (int round = 0; round < runs; ++round) {
    // Each round begins with another case, so that no case always follows the same one.
    for (std::size_t k = 0; k < cases.size(); ++k) {
      auto& c = cases[(k + std::size_t(round)) % cases.size()];
      const auto start = Clock::now();
      bed.StartAgent(0, std::string(c.name) + ".bench", resolvConf);
      const bool online = inbox.Take("online", 45s).has_value();
      const auto took = Clock::now() - start;
      bed.StopAgent();
      if (online) {
        c.times.push_back(took);
        if (const long ms = StartToConnected(bed.Dir() / "agent.log"); ms >= 0) {
          c.inAgent.push_back(std::chrono::milliseconds(ms));
        }
      } else {
        ++c.never;
      }
      std::this_thread::sleep_for(200ms);  // the will "offline" goes out before the next start
    }
  }

  std::printf("time from start to \"online\", %d runs each (agent: %s)\n", runs,
              agent ? agent : "this build's");
  std::printf("%-14s %10s %10s %16s %14s %s\n", "name", "median ms", "worst ms", "median - v4 ms",
              "in agent ms", "never online");
  const double floor = cases[0].times.empty() ? 0 : Summarize(cases[0].times).median;
  for (const auto& c : cases) {
    if (c.times.empty()) {
      std::printf("%-14s %10s %10s %16s %14s %d\n", c.name, "-", "-", "-", "-", c.never);
      continue;
    }
    const auto s = Summarize(c.times);
    const double worst = Ms(*std::max_element(c.times.begin(), c.times.end()));
    const double inAgent = c.inAgent.empty() ? -1 : Summarize(c.inAgent).median;
    std::printf("%-14s %10.0f %10.0f %+16.0f %14.0f %d\n", c.name, s.median, worst,
                s.median - floor, inAgent, c.never);
  }

  // 100 dials in this process.
  boost::asio::io_context io;
  zud::mqtt::ResolverConfig resolver{.servers = dns.Server()};
  auto dial = [&](const std::string& host, Clock::duration timeout,
                  zud::mqtt::DialReport* report = nullptr) {
    // Wrapped: a socket cannot be made before there is one to return.
    auto raced = [&]()
        -> boost::asio::awaitable<std::optional<zud::Expected<boost::asio::ip::tcp::socket>>> {
      co_return co_await zud::mqtt::ConnectRaced(host, bed.WsPort(), Clock::now() + timeout,
                                                 resolver, {}, report);
    };
    std::optional<zud::Expected<boost::asio::ip::tcp::socket>> out;
    boost::asio::co_spawn(io, raced(),
                          [&](std::exception_ptr, auto result) { out = std::move(result); });
    io.restart();
    io.run();
    return std::move(*out);
  };
  for (const char* host : {"v6-dropped.bench", "v4-first-dead.bench", "dual-stack.bench"}) {
    zud::mqtt::DialReport report;
    (void)dial(host, 5s, &report);
    std::printf("%s:", host);
    for (const auto& step : report.steps) {
      std::printf("  %s %s (started %lld ms, %lld ms)", step.address.c_str(), step.outcome.c_str(),
                  (long long)step.started.count(), (long long)step.elapsed.count());
    }
    std::printf("\n");
  }
  (void)dial("dual-stack.bench", 5s);  // the executor's own descriptors come with its first use
  const int before = zud::test::OpenDescriptors();
  int connected = 0, failed = 0;
  const char* hosts[] = {"ipv4-only.bench", "v6-dropped.bench", "v4-first-dead.bench",
                         "dual-stack.bench", "all-dead.bench"};
  std::vector<Clock::duration> took[5];
  for (int i = 0; i < 20; ++i) {
    for (int h = 0; h < 5; ++h) {
      const auto start = Clock::now();
      (dial(hosts[h], h == 4 ? Clock::duration(500ms) : Clock::duration(5s)).has_value()
           ? connected
           : failed) += 1;
      took[h].push_back(Clock::now() - start);
    }
  }
  const int after = zud::test::OpenDescriptors();
  std::printf("in-process dials (lookup and connection), median of 20:");
  for (int h = 0; h < 5; ++h) std::printf("  %s %.1f ms", hosts[h], Summarize(took[h]).median);
  std::printf(
      "\n100 dials: %d connected, %d failed; open descriptors before %d, after %d: %d left\n",
      connected, failed, before, after, after - before);
  return 0;
}
