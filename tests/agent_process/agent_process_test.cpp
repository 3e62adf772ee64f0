// The service loop end to end: `zud-agent run` against mosquitto, the server played by
// mosquitto_pub and mosquitto_sub. Every published byte is compared.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent_process/harness.hpp"

namespace zud::agent::process {
namespace {

std::string connectedLine(const AgentHarness& h) {
  return "level=INFO msg=\"connected to zud server\" broker=" + h.BrokerAddress();
}

// The entry's first line, then the session's.
std::string startingLine(const AgentHarness& h) {
  return "level=INFO msg=\"zud-agent starting\" version=\"" + AgentVersion() +
         "\" server=http://127.0.0.1:" + std::to_string(h.broker.wsPort());
}

std::string inventoryJson(const std::string& kernel) {
  std::string json =
      "{\"agent_version\":\"" + AgentVersion() + "\",\"hostname\":\"" + HostName() + "\"";
  if (!kernel.empty()) json += ",\"kernel\":\"" + kernel + "\"";
  return json + "}";
}

std::string started(const std::string& id) { return "level=INFO msg=\"command started\" id=" + id; }
std::string finished(const std::string& id, int exit, bool truncated = false) {
  return "level=INFO msg=\"command finished\" id=" + id + " exit=" + std::to_string(exit) +
         " truncated=" + (truncated ? "true" : "false");
}

TEST(AgentProcess, AnnouncesOnlineAndInventoryAndLeavesOfflineWhenKilled) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  EXPECT_EQ(h.Received(kStatus), std::vector<std::string>{"online"});
  EXPECT_EQ(h.Received(kInv), std::vector<std::string>{inventoryJson(KernelRelease())});
  // "online" is kept by the broker for a server that subscribes later.
  {
    test::Subscriber late(h.broker, {kStatus});
    ASSERT_TRUE(late.WaitFor(1, 10s));
    auto m = late.Messages();
    EXPECT_EQ(m[0].payload, "online");
    EXPECT_TRUE(m[0].retained);
  }
  EXPECT_EQ(h.LogLines(), (std::vector<std::string>{startingLine(h), connectedLine(h)}));

  h.KillAgent();  // SIGKILL: no DISCONNECT, the broker publishes the last will
  ASSERT_TRUE(test::WaitUntil([&] { return h.Received(kStatus).size() == 2; }, 60s));
  EXPECT_EQ(h.Received(kStatus), (std::vector<std::string>{"online", "offline"}));
  test::Subscriber late(h.broker, {kStatus});
  ASSERT_TRUE(late.WaitFor(1, 10s));
  EXPECT_EQ(late.Messages()[0].payload, "offline");
  EXPECT_TRUE(late.Messages()[0].retained);
}

TEST(AgentProcess, ServesOnWhenNobodyReadsItsLog) {
  AgentHarness h;
  h.StartAgentWithoutStdoutReader();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  // Each command writes two log lines into the broken pipe.
  for (const std::string id : {"first", "second"}) {
    h.Send(R"({"id":")" + id + R"(","cmd":"printf ok"})");
  }
  ASSERT_TRUE(h.WaitFinalResults(2)) << h.AgentOutput();
  EXPECT_EQ(h.FinalResults(),
            (std::vector<std::string>{R"({"id":"first","output":"ok","exit_code":0})",
                                      R"({"id":"second","output":"ok","exit_code":0})"}));
  EXPECT_TRUE(h.AgentRunning());
}

TEST(AgentProcess, InventoryWithoutUnameHasNoKernel) {
  AgentHarness h;
  h.StartAgent({"PATH=/nonexistent"});
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  EXPECT_EQ(h.Received(kInv), std::vector<std::string>{inventoryJson("")});
}

struct ResultCase {
  std::string command;  // the message's JSON
  std::string result;   // the final result's JSON
};

TEST(AgentProcess, FinalResultsToTheByte) {
  const std::string big(4194304, 'a');
  const std::vector<ResultCase> cases = {
      {R"({"id":"true","cmd":"true"})", R"({"id":"true","output":"","exit_code":0})"},
      {R"({"id":"empty"})", R"({"id":"empty","output":"","exit_code":0})"},
      {R"({"id":"status","cmd":"echo out; echo err >&2; exit 7"})",
       R"({"id":"status","output":"out\nerr\n","exit_code":7})"},
      {R"({"id":"stdin","cmd":"cat; echo","stdin":"zwei Zeilen\nü€"})",
       R"({"id":"stdin","output":"zwei Zeilen\nü€\n","exit_code":0})"},
      {R"({"id":"no stdin","cmd":"wc -c"})", R"({"id":"no stdin","output":"0\n","exit_code":0})"},
      // The characters that JSON, HTML and JavaScript need escaped.
      {R"({"id":"escapes","cmd":"cat","stdin":"<a href=\"x\">&</a>\t\\\u0001\b\f\r\u2028\u2029/"})",
       R"({"id":"escapes","output":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\t\\\u0001\b\f\r\u2028\u2029/","exit_code":0})"},
      // Bytes that are not UTF-8 become U+FFFD, one per byte; a cut character too.
      {R"({"id":"utf8","cmd":"printf 'a\\377\\376b\\342\\202'"})",
       "{\"id\":\"utf8\",\"output\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\",\"exit_code\":0}"},
      {R"({"id":"signal","cmd":"echo before; kill -9 $$"})",
       R"({"id":"signal","output":"before\n","exit_code":-1})"},
      {R"({"id":"big","cmd":"head -c 5000000 /dev/zero | tr '\\0' a"})",
       R"({"id":"big","output":")" + big + R"(","exit_code":0,"truncated":true})"},
      {R"({"id":"exact cap","cmd":"head -c 4194304 /dev/zero | tr '\\0' a"})",
       R"({"id":"exact cap","output":")" + big + R"(","exit_code":0})"},
      // A background process that keeps the output open: the shell's status 0 cannot be
      // trusted to mean complete output, so the grace period ends the wait with an error.
      {R"({"id":"bg","cmd":"sleep 15 & echo started"})",
       R"j({"id":"bg","output":"started\n","exit_code":-1,"error":"ausgabe nach ende des kommandos nicht geschlossen (wartezeit abgelaufen)"})j"},
      {R"({"id":"bg quiet","cmd":"sleep 15 >/dev/null 2>&1 & echo started"})",
       R"({"id":"bg quiet","output":"started\n","exit_code":0})"},
      {R"({"id":"bg status","cmd":"sleep 15 & exit 3"})",
       R"({"id":"bg status","output":"","exit_code":3})"},
      // Key matched without regard to case, unknown members ignored.
      {R"({"ID":"case","CMD":"printf x","unknown":{"a":[1]}})",
       R"({"id":"case","output":"x","exit_code":0})"},
  };

  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  for (auto& c : cases) h.Send(c.command);
  ASSERT_TRUE(h.WaitFinalResults(cases.size(), 120s)) << h.FinalResults().size() << " results\n"
                                                      << h.AgentOutput();
  std::map<std::string, std::string> byId;
  for (auto& r : h.FinalResults()) {
    EXPECT_TRUE(byId.emplace(ResultId(r), r).second) << "two results for " << ResultId(r);
  }
  for (auto& c : cases) {
    auto id = ResultId(c.result);
    ASSERT_TRUE(byId.contains(id)) << id;
    if (c.result.size() > 1000) {
      EXPECT_TRUE(byId[id] == c.result) << id << ": " << byId[id].size() << " bytes";
    } else {
      EXPECT_EQ(byId[id], c.result) << id;
    }
  }
  // One "command started" and one "command finished" per command, nothing else.
  auto lines = h.LogLines();
  EXPECT_EQ(lines.size(), 2 + 2 * cases.size()) << h.AgentOutput();
  for (auto& [id, exit, truncated] :
       std::vector<std::tuple<std::string, int, bool>>{{"true", 0, false},
                                                       {"status", 7, false},
                                                       {"signal", -1, false},
                                                       {"big", 0, true},
                                                       {"bg", -1, false},
                                                       {"bg status", 3, false}}) {
    const std::string quoted = id.find(' ') == std::string::npos ? id : "\"" + id + "\"";
    EXPECT_NE(std::find(lines.begin(), lines.end(), started(quoted)), lines.end()) << id;
    EXPECT_NE(std::find(lines.begin(), lines.end(), finished(quoted, exit, truncated)), lines.end())
        << id;
  }
}

TEST(AgentProcess, DropsMalformedMessagesWithoutTrace) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  for (const std::string p :
       {"not json", "[]", "null", "42", R"({"cmd":"echo no id"})", R"({"id":"","cmd":"echo"})",
        R"({"id":"x","idle_timeout_sec":"5"})", R"({"id":"x","idle_timeout_sec":3e1})",
        R"({"id":"x","cancel":"true"})", R"({"id":1,"cmd":"echo"})", R"({"id":"x"} {})"}) {
    h.Send(p);
  }
  h.Send(R"({"id":"after","cmd":"printf ok"})");
  EXPECT_EQ(h.ReceivedBeforeMarker(),
            std::vector<std::string>{R"({"id":"after","output":"ok","exit_code":0})"});
  EXPECT_EQ(h.LogLines(), (std::vector<std::string>{startingLine(h), connectedLine(h),
                                                    started("after"), finished("after", 0),
                                                    started("marker"), finished("marker", 0)}));
}

TEST(AgentProcess, CancelEndsTheRunningCommand) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  const auto marker = h.dir / "started";
  h.Send(R"({"id":"long","cmd":"echo begun; touch )" + marker.string() + R"(; exec sleep 120"})");
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(marker); }, 20s));
  h.Send(R"({"id":"long","cancel":true,"cmd":"echo must not run"})");
  ASSERT_TRUE(h.WaitFinalResults(1, 20s)) << h.AgentOutput();
  EXPECT_EQ(h.ReceivedBeforeMarker(),
            std::vector<std::string>{R"({"id":"long","output":"begun\n","exit_code":-1})"});
  EXPECT_EQ(h.LogLines(), (std::vector<std::string>{
                              startingLine(h), connectedLine(h), started("long"),
                              "level=INFO msg=\"command aborted (server instruction)\" "
                              "id=long",
                              finished("long", -1), started("marker"), finished("marker", 0)}));
}

TEST(AgentProcess, ProgressEveryThirtySecondsInRealTime) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  h.Send(R"({"id":"slow","cmd":"sleep 2; printf abc; sleep 31; printf de"})");
  ASSERT_TRUE(h.WaitFinalResults(1, 60s)) << h.AgentOutput();
  EXPECT_EQ(h.Received(kRes),
            (std::vector<std::string>{
                R"({"id":"slow","output":"","exit_code":0,"progress":true,"output_bytes":3})",
                R"({"id":"slow","output":"abcde","exit_code":0})"}));
}

TEST(AgentProcess, ResultOfACommandRunningAcrossABrokerRestartArrives) {
  test::TempDir store;
  AgentHarness h("persistence true\npersistence_location " + store.path().string() +
                 "/\nautosave_interval 1\n");
  PersistentSubscriber server(h.broker, kRes);
  ASSERT_TRUE(server.WaitReady());
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  const auto marker = h.dir / "started";
  h.Send(R"({"id":"across","cmd":"touch )" + marker.string() + R"(; sleep 4; echo done"})");
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(marker); }, 20s));
  h.broker.Stop();
  // The command ends and its result is published while the broker is away.
  ASSERT_TRUE(h.WaitLogLine(finished("across", 0), 20s)) << h.AgentOutput();
  std::this_thread::sleep_for(2s);
  h.broker.Start();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (auto& m : server.Messages()) {
          if (m.topic == kRes && !IsProgress(m.payload)) return true;
        }
        return false;
      },
      90s))
      << h.AgentOutput();
  // A marker command's result comes after any further copy the agent sent before it.
  const std::string markerResult = R"({"id":"marker","output":"","exit_code":0})";
  h.Send(R"({"id":"marker","cmd":"true"})");
  std::vector<std::string> results;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        results.clear();
        for (auto& m : server.Messages()) {
          if (m.topic == kRes) results.push_back(m.payload);
        }
        return !results.empty() && results.back() == markerResult;
      },
      60s))
      << h.AgentOutput();
  results.pop_back();
  EXPECT_EQ(results,
            std::vector<std::string>{R"({"id":"across","output":"done\n","exit_code":0})"});
  auto lines = h.LogLines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](auto& l) {
                           return l.starts_with(
                               "level=WARN msg=\"connection lost - reconnecting\" error=");
                         }),
            lines.end())
      << h.AgentOutput();
}

TEST(AgentProcess, ReconnectionAnnouncesAgainAndServesNewCommands) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  h.broker.Restart();
  // The server's own subscription went with the broker; it subscribes anew.
  h.server.emplace(h.broker, std::vector<std::string>{"zud/a/" + kAgentId + "/#"});
  ASSERT_TRUE(h.server->WaitReady());
  ASSERT_TRUE(h.WaitLogLine(connectedLine(h), 30s));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        int n = 0;
        for (auto& l : h.LogLines()) n += l == connectedLine(h);
        return n == 2;
      },
      60s))
      << h.AgentOutput();
  // The retained "online" of the new connection, and the inventory once the agent published it.
  ASSERT_TRUE(test::WaitUntil([&] { return !h.Received(kStatus).empty(); }, 20s));
  EXPECT_EQ(h.Received(kStatus).back(), "online");
  h.Send(R"({"id":"after-reconnect","cmd":"echo fine"})");
  ASSERT_TRUE(h.WaitFinalResults(1, 30s)) << h.AgentOutput();
  EXPECT_EQ(h.FinalResults(), std::vector<std::string>{
                                  R"({"id":"after-reconnect","output":"fine\n","exit_code":0})"});
  auto lines = h.LogLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], startingLine(h));
  EXPECT_EQ(lines[1], connectedLine(h));
  EXPECT_TRUE(lines[2].starts_with("level=WARN msg=\"connection lost - reconnecting\" error="))
      << lines[2];
  EXPECT_EQ(lines[3], connectedLine(h));
}

TEST(AgentProcess, ReconnectionRepublishesInventory) {
  test::TempDir store;
  AgentHarness h("persistence true\npersistence_location " + store.path().string() +
                 "/\nautosave_interval 1\n");
  PersistentSubscriber server(h.broker, "zud/a/" + kAgentId + "/#");
  ASSERT_TRUE(server.WaitReady());
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  h.broker.Restart();
  auto count = [&](const std::string& topic) {
    int n = 0;
    for (auto& m : server.Messages()) n += m.topic == topic;
    return n;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return count(kInv) == 2 && count(kStatus) >= 2; }, 60s))
      << h.AgentOutput();
  std::vector<std::string> order;
  for (auto& m : server.Messages()) {
    // The broker going down publishes the agent's last will, and the subscriber's own
    // reconnection gets the retained status again: both are the broker's business.
    if (m.topic == kStatus && m.payload == "offline") continue;
    if (m.retained) continue;
    if (m.topic == kStatus || m.topic == kInv) order.push_back(m.topic + " " + m.payload);
  }
  const std::string inv = kInv + " " + inventoryJson(KernelRelease());
  EXPECT_EQ(order, (std::vector<std::string>{kStatus + " online", inv, kStatus + " online", inv}));
}

TEST(AgentProcess, FloodOfMalformedMessagesLeavesNoTraceAndNoGrowth) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  const std::vector<std::string> kinds = {"x",
                                          "[1,2,3]",
                                          "null",
                                          R"({"id":""})",
                                          R"({"cmd":"echo no id"})",
                                          R"({"id":"f","idle_timeout_sec":1.5})",
                                          R"({"id":"f","cancel":1})",
                                          R"({"id":"f","stdin":["a"]})",
                                          R"({"id":"f")",
                                          std::string(3000, '{')};
  std::vector<std::string> flood;
  for (int i = 0; i < 1000; ++i) flood.push_back(kinds[i % kinds.size()]);
  // A first round warms up allocator and thread caches; the second is measured.
  // Memory is sampled once a command sent behind a round has been answered: every message
  // of the round has been handled by then.
  h.SendLines(flood);
  h.Send(R"({"id":"still-serving","cmd":"true"})");
  ASSERT_TRUE(h.WaitFinalResults(1)) << h.AgentOutput();
  const long before = VmRssKiB(h.AgentPid());
  for (int round = 0; round < 5; ++round) h.SendLines(flood);
  EXPECT_EQ(h.ReceivedBeforeMarker(),
            std::vector<std::string>{R"({"id":"still-serving","output":"","exit_code":0})"});
  const long after = VmRssKiB(h.AgentPid());
  EXPECT_EQ(h.LogLines(),
            (std::vector<std::string>{startingLine(h), connectedLine(h), started("still-serving"),
                                      finished("still-serving", 0), started("marker"),
                                      finished("marker", 0)}));
  ASSERT_GT(before, 0);
  std::cout << "VmRSS before 5000 malformed messages: " << before << " KiB, after: " << after
            << " KiB\n";
  EXPECT_LT(after - before, 2048) << "memory grew by " << (after - before) << " KiB";
}

TEST(AgentProcess, StormOfShortCommandsOneResultEachNeverTwoAtOnce) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  // Each command takes a lock file exclusively (noclobber) and fails if it finds it taken:
  // a command running while another one does reports exit code 9.
  const auto lock = h.dir / "running";
  const std::string body =
      "set -C; : > " + lock.string() + " || exit 9; printf %s $$; rm " + lock.string();
  constexpr int kCommands = 1000;
  std::vector<std::string> lines;
  for (int i = 0; i < kCommands; ++i) {
    lines.push_back(R"({"id":"s)" + std::to_string(i) + R"(","cmd":")" + body + R"("})");
  }
  const auto start = std::chrono::steady_clock::now();
  h.SendLines(lines);
  ASSERT_TRUE(h.WaitFinalResults(kCommands, 300s)) << h.FinalResults().size() << " results\n"
                                                   << h.AgentOutput().substr(0, 4000);
  const auto took = std::chrono::steady_clock::now() - start;
  auto results = h.ReceivedBeforeMarker();
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kCommands));
  std::set<std::string> ids;
  int bad = 0;
  for (auto& r : results) {
    EXPECT_TRUE(ids.insert(ResultId(r)).second) << "second result for " << ResultId(r);
    // {"id":"sN","output":"<pid>","exit_code":0}
    if (r.find(R"(","exit_code":0})") == std::string::npos) ++bad;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCommands));
  EXPECT_EQ(h.LogLines().size(), 2u + 2 * (kCommands + 1));
  std::cout << kCommands << " commands in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// Commands that arrive faster than they run wait in a queue, not in threads of their own: the
// agent's thread count stays small however many are waiting, and each is answered once.
TEST(AgentProcess, FloodOfCommandsKeepsTheThreadCountSmall) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  constexpr int kCommands = 300;
  std::vector<std::string> lines;
  for (int i = 0; i < kCommands; ++i) {
    lines.push_back(R"({"id":"f)" + std::to_string(i) + R"(","cmd":"sleep 0.01; printf )" +
                    std::to_string(i) + R"("})");
  }
  const long idle = ProcStatus(h.AgentPid(), "Threads");
  std::atomic<bool> done = false;
  std::atomic<long> peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), ProcStatus(h.AgentPid(), "Threads"));
      std::this_thread::sleep_for(1ms);
    }
  });
  h.SendLines(lines);
  const bool all = h.WaitFinalResults(kCommands, 300s);
  const auto results = h.ReceivedBeforeMarker();
  done = true;
  sampler.join();
  ASSERT_TRUE(all) << h.FinalResults().size() << " results\n" << h.AgentOutput().substr(0, 4000);
  std::map<std::string, std::string> byId;
  for (auto& r : results) {
    EXPECT_TRUE(byId.emplace(ResultId(r), r).second) << "second result for " << ResultId(r);
  }
  for (int i = 0; i < kCommands; ++i) {
    const std::string id = "f" + std::to_string(i);
    EXPECT_EQ(byId[id],
              R"({"id":")" + id + R"(","output":")" + std::to_string(i) + R"(","exit_code":0})");
  }
  std::cout << "threads: " << idle << " idle, peak " << peak << " during " << kCommands
            << " queued commands\n";
  EXPECT_LE(peak, 16);
}

}  // namespace
}  // namespace zud::agent::process
