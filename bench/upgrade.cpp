// Upgrades of the real `zud-agent run` under a flood of small commands. Each upgrade is itself a
// command, as a package manager run through the agent would do it: it puts the other build in
// place of the executable (a new file renamed over the old one) and sends SIGHUP to the agent.
// The two builds differ in their version line (zud-agent and zud-agent-next); the agent
// alternates between them, with the same process id throughout.
//
//   sudo build/bench/bench_upgrade [upgrades [commands per second]]
//
// Defaults: 20 upgrades, 100 commands per second. Figures:
// - the time from the upgrade command's result to the new version's inventory, against the floor
//   of a plain start (the process started anew, its first inventory), measured in the same run;
// - how long the server saw the host "offline" during each upgrade;
// - commands lost (sent, never answered) and run twice (each flood command appends its id to a
//   file), split by what the server saw when it sent them: "online" or "offline". A command sent
//   while the host shows "offline" has no subscriber at the broker (clean sessions) and is dropped
//   there; a server holds its commands until the host is back.
// Needs root: the agent runs in private mount and network namespaces (see support/harness.hpp).

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"

using namespace zud::bench;
using namespace std::chrono_literals;

namespace {

struct Event {
  std::string topic, payload;
  Clock::time_point at;
};

// What the server side received, in order.
class Events {
 public:
  void Add(Event e) {
    {
      std::lock_guard lock(mu_);
      if (e.topic.ends_with("/status")) online_ = e.payload == "online";
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  bool Online() {
    std::lock_guard lock(mu_);
    return online_;
  }
  // The first event from index `from` on that `match` accepts.
  std::optional<std::pair<std::size_t, Event>> Wait(std::size_t from,
                                                    const std::function<bool(const Event&)>& match,
                                                    Clock::duration limit) {
    std::unique_lock lock(mu_);
    std::optional<std::pair<std::size_t, Event>> found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found.emplace(i, events_[i]);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool online_ = false;
};

std::string resultId(const std::string& payload) {
  if (!payload.starts_with("{\"id\":\"")) return "";
  return payload.substr(7, payload.find('"', 7) - 7);
}

bool finalResult(const Event& e) {
  return e.topic.ends_with("/res") && e.payload.find("\"progress\":true") == std::string::npos;
}

void copyExecutable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

}  // namespace

int main(int argc, char** argv) {
  const int upgrades = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 100;
  EnterPrivateNetwork();
  const fs::path buildDir = fs::canonical("/proc/self/exe").parent_path().parent_path();
  char tmpl[] = "/tmp/zud-bench-upgrade.XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  const fs::path work = tmpl;
  const fs::path exe = work / "zud-agent", builds[2] = {work / "a", work / "b"};
  copyExecutable(buildDir / "zud-agent", builds[0]);
  copyExecutable(buildDir / "zud-agent-next", builds[1]);
  copyExecutable(builds[0], exe);
  const fs::path runs = work / "runs";

  std::optional<Bed> bed(std::in_place, exe.c_str());
  Events events;
  std::vector<zud::mqtt::Subscription> serverSubs;
  for (auto topic : {"zud/a/bench/res", "zud/a/bench/status", "zud/a/bench/inv"}) {
    serverSubs.push_back({topic, 1, [&events](zud::mqtt::Session&, const zud::mqtt::Message& m) {
                            events.Add({m.topic, m.payload, Clock::now()});
                          }});
  }
  auto server = ConnectClient(bed->BrokerUrl(), "bench-server", std::move(serverSubs));
  const auto isInventory = [](const Event& e) { return e.topic.ends_with("/inv"); };

  // The floor: a plain start, to the first inventory, five times.
  std::vector<Clock::duration> starts;
  pid_t pid = -1;
  for (int i = 0; i < 5; ++i) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    const std::size_t from = events.Size();
    const auto t0 = Clock::now();
    pid = bed->StartAgent();
    auto inv = events.Wait(from, isInventory, 30s);
    if (!inv) Die("agent did not announce itself");
    starts.push_back(inv->second.at - t0);
  }

  // The flood: small commands at a steady rate, each noting whether the host showed online.
  std::atomic<bool> flooding = true;
  std::mutex sentMu;
  std::map<std::string, bool> sent;  // id -> sent while online
  std::thread flood([&] {
    auto next = Clock::now();
    for (int n = 0; flooding; ++n) {
      const std::string id = "f" + std::to_string(n);
      {
        std::lock_guard lock(sentMu);
        sent[id] = events.Online();
      }
      server->Publish(
          "zud/a/bench/cmd", 1, false,
          "{\"id\":\"" + id + "\",\"cmd\":\"echo " + id + " >> " + runs.string() + "\"}");
      next += std::chrono::microseconds(1000000 / rate);
      std::this_thread::sleep_until(next);
    }
  });

  std::vector<Clock::duration> toInventory, offline;
  for (int u = 0; u < upgrades; ++u) {
    std::this_thread::sleep_for(500ms);
    const fs::path& to = builds[(u + 1) % 2];
    const std::string id = "u" + std::to_string(u);
    const std::size_t from = events.Size();
    server->Publish("zud/a/bench/cmd", 1, false,
                    "{\"id\":\"" + id + "\",\"cmd\":\"cp " + to.string() + " " + exe.string() +
                        ".new && mv " + exe.string() + ".new " + exe.string() + " && kill -HUP " +
                        std::to_string(pid) + "\"}");
    auto result = events.Wait(
        from, [&](const Event& e) { return finalResult(e) && resultId(e.payload) == id; }, 60s);
    if (!result) Die("no result for " + id);
    if (result->second.payload != "{\"id\":\"" + id + "\",\"output\":\"\",\"exit_code\":0}") {
      Die("upgrade failed: " + result->second.payload);
    }
    const bool next = u % 2 == 0;
    auto inv = events.Wait(
        result->first,
        [&](const Event& e) {
          return isInventory(e) && (e.payload.find("-next") != std::string::npos) == next;
        },
        30s);
    if (!inv) Die("no inventory of the new version after " + id);
    toInventory.push_back(inv->second.at - result->second.at);
    auto down = events.Wait(
        from, [](const Event& e) { return e.topic.ends_with("/status") && e.payload == "offline"; },
        0s);
    if (down) {
      auto up = events.Wait(
          down->first,
          [](const Event& e) { return e.topic.ends_with("/status") && e.payload == "online"; }, 0s);
      offline.push_back((up ? up->second.at : inv->second.at) - down->second.at);
    } else {
      offline.push_back(0s);
    }
  }
  flooding = false;
  flood.join();

  // Every flood command sent while online gets its answer; wait for the stragglers.
  std::map<std::string, int> answered;
  const auto count = [&] {
    answered.clear();
    for (const auto& e : events.All()) {
      if (finalResult(e) && resultId(e.payload).starts_with("f")) ++answered[resultId(e.payload)];
    }
  };
  for (int i = 0; i < 300; ++i) {
    count();
    std::size_t missing = 0;
    for (const auto& [id, online] : sent) missing += online && !answered.count(id);
    if (missing == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  std::map<std::string, int> ran;
  {
    std::ifstream in(runs);
    for (std::string line; std::getline(in, line);) ++ran[line];
  }
  int lostOnline = 0, lostOffline = 0, twice = 0, resultCopies = 0, sentOffline = 0;
  for (const auto& [id, online] : sent) {
    sentOffline += !online;
    if (!answered.count(id)) (online ? lostOnline : lostOffline) += 1;
    if (ran[id] > 1) ++twice;
    if (answered[id] > 1) ++resultCopies;
  }
  const bool samePid = kill(pid, 0) == 0;

  const Stats floor = Summarize(starts), up = Summarize(toInventory), off = Summarize(offline);
  std::printf("upgrades under a flood of %d commands/s: %d upgrades, %zu commands, same pid: %s\n",
              rate, upgrades, sent.size(), samePid ? "yes" : "NO");
  std::printf("  %-44s median %8.1f  p99 %8.1f  mean %8.1f ms\n",
              "upgrade result -> new version's inventory", up.median, up.p99, up.mean);
  std::printf("  %-44s median %8.1f  p99 %8.1f  mean %8.1f ms\n",
              "floor: plain start -> first inventory", floor.median, floor.p99, floor.mean);
  std::printf("  %-44s median %8.1f  p99 %8.1f  mean %8.1f ms\n", "shown offline per upgrade",
              off.median, off.p99, off.mean);
  std::printf("  commands sent while shown online: %zu, lost %d\n", sent.size() - sentOffline,
              lostOnline);
  std::printf("  commands sent while shown offline: %d, dropped by the broker %d\n", sentOffline,
              lostOffline);
  std::printf("  commands run twice: %d (goal 0); results that arrived more than once: %d\n", twice,
              resultCopies);
  bed.reset();
  fs::remove_all(work);
  std::fflush(stdout);
  std::_Exit(lostOnline == 0 && twice == 0 && samePid ? 0 : 1);
}
