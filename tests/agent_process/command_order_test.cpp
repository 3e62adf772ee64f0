// Commands run in the order the server sent them, and a cancel reaches its command also while
// that command still waits for its turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent_process/harness.hpp"
#include "agent_process/scripted.hpp"

namespace zud::agent::process {
namespace {

namespace fake = mqtt::fake;

constexpr std::string_view kStarted = "level=INFO msg=\"command started\" id=";

// The ids in the agent's "command started" lines, in order.
std::vector<std::string> StartedIds(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(kStarted)) out.push_back(line.substr(kStarted.size()));
  }
  return out;
}

// Pairs sent back to back as fast as the socket takes them: a command with 2 MiB of standard
// input, then a small one. A large message takes longer to decode than a small one, yet every
// pair runs in the order sent.
TEST(CommandOrder, BackToBackPairsRunInTheOrderSent) {
  constexpr int kPairs = 12;
  const std::string input(2 << 20, 'x');
  std::vector<std::string> ids;
  std::set<std::string> expected;
  std::vector<std::string> burst;  // every pair's packets
  for (int i = 0; i < kPairs; ++i) {
    const auto n = std::to_string(i);
    burst.push_back(
        fake::Publish(kCmd, R"({"id":"a)" + n + R"(","cmd":"wc -c","stdin":")" + input + "\"}",
                      static_cast<std::uint16_t>(2 * i + 1)));
    burst.push_back(fake::Publish(kCmd, R"({"id":"b)" + n + R"(","cmd":"echo b)" + n + "\"}",
                                  static_cast<std::uint16_t>(2 * i + 2)));
    ids.insert(ids.end(), {"a" + n, "b" + n});
    expected.insert(R"({"id":"a)" + n + R"(","output":"2097152\n","exit_code":0})");
    expected.insert(R"({"id":"b)" + n + R"(","output":"b)" + n + R"(\n","exit_code":0})");
  }
  ScriptedBroker broker([&](int index, BrokerConnection& b) {
    b.Accept();
    b.Send(fake::Connack());
    b.Send(fake::Suback(NextSubscribe(b).packetId, 0x01));
    b.ServeInBackground();
    if (index > 0) return;
    for (const auto& packet : burst) b.Send(packet);
  });
  AgentProcess agent(ServerUrl(broker.port()));
  agent.Start();
  const bool all = broker.WaitPackets(
      [&](const Connections& c) { return FinalResultsSent(c).size() >= ids.size(); }, 120s);
  const auto results = FinalResultsSent(broker.AllPackets());
  ASSERT_TRUE(all) << results.size() << " results\n" << agent.Output();
  EXPECT_EQ(std::set<std::string>(results.begin(), results.end()), expected);
  EXPECT_EQ(StartedIds(agent.LogLines()), ids);
  EXPECT_EQ(broker.Accepted(), 1u);
}

// `sleep 3` runs, `echo queued-ran` waits behind it and is cancelled: it never runs, and the
// server gets its final result with exit code -1, as for a cancelled running command.
TEST(CommandOrder, CancelledQueuedCommandNeverRunsAndIsAnswered) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  h.Send(R"({"id":"first","cmd":"sleep 3"})");
  ASSERT_TRUE(h.WaitLogLine(std::string(kStarted) + "first")) << h.AgentOutput();
  h.SendLines({R"({"id":"queued","cmd":"echo queued-ran"})", R"({"id":"queued","cancel":true})"});
  ASSERT_TRUE(h.WaitFinalResults(2, 30s)) << h.AgentOutput();
  auto results = h.FinalResults();
  std::ranges::sort(results);
  EXPECT_EQ(results, (std::vector<std::string>{R"({"id":"first","output":"","exit_code":0})",
                                               R"({"id":"queued","output":"","exit_code":-1})"}));
  EXPECT_EQ(StartedIds(h.LogLines()), std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace zud::agent::process
