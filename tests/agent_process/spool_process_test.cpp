// Results across restarts of the real `zud-agent run`: a result waiting for the broker when the
// agent is killed, a command that kills its own agent, and a second agent on the same spool.
// Each harness gives its agent a /var/lib/zud-agent of its own that outlives the agent process.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "agent_process/harness.hpp"

namespace zud::agent::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string finished(const std::string& id, int exit) {
  return "level=INFO msg=\"command finished\" id=" + id + " exit=" + std::to_string(exit) +
         " truncated=false";
}

// The spool's entries (the lock file aside), by content.
std::vector<std::string> entries(const std::filesystem::path& state) {
  std::vector<std::string> out;
  for (const auto& name : test::DirEntries(state)) {
    if (name.ends_with(".entry")) out.push_back(test::ReadFile(state / name));
  }
  return out;
}

std::vector<std::string> finalResults(const PersistentSubscriber& server) {
  std::vector<std::string> out;
  for (auto& m : server.Messages()) {
    if (m.topic == kRes && !IsProgress(m.payload)) out.push_back(m.payload);
  }
  return out;
}

TEST(SpoolProcess, ResultMadeWhileTheBrokerIsDownSurvivesAKilledAgent) {
  test::TempDir store;
  AgentHarness h("persistence true\npersistence_location " + store.path().string() +
                 "/\nautosave_interval 1\n");
  PersistentSubscriber server(h.broker, kRes);
  ASSERT_TRUE(server.WaitReady());
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();

  h.Send(R"({"id":"kept","cmd":"sleep 1; echo kept"})");
  ASSERT_TRUE(h.WaitLogLine("level=INFO msg=\"command started\" id=kept")) << h.AgentOutput();
  h.broker.Stop();
  ASSERT_TRUE(h.WaitLogLine(finished("kept", 0))) << h.AgentOutput();
  // On disk before its first attempt (beside the running record it replaced, which goes with
  // the acknowledgement, or at the next start as the older version of the same run).
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const auto& e : entries(h.state)) {
          if (e.find(R"("id":"kept","made":)") != std::string::npos &&
              e.ends_with("\n{\"id\":\"kept\",\"output\":\"kept\\n\",\"exit_code\":0}")) {
            return true;
          }
        }
        return false;
      },
      10s));

  h.KillAgent();
  h.StartAgent();
  ASSERT_TRUE(h.WaitLogLine("level=INFO msg=\"result restored\" id=kept")) << h.AgentOutput();
  h.broker.Start();
  const auto back = Clock::now();
  ASSERT_TRUE(test::WaitUntil([&] { return !finalResults(server).empty(); }, 60s))
      << h.AgentOutput();
  const auto took = Clock::now() - back;
  EXPECT_LE(took, 30s);
  std::cout << "result delivered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the broker came back\n";
  EXPECT_EQ(finalResults(server),
            std::vector<std::string>{R"({"id":"kept","output":"kept\n","exit_code":0})"});
  // Acknowledged: its entry goes.
  EXPECT_TRUE(test::WaitUntil([&] { return entries(h.state).empty(); }, 10s));
}

TEST(SpoolProcess, CommandThatKillsItsAgentIsAnsweredAfterTheRestart) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  h.Send(R"({"id":"upgrade","cmd":"echo started; sleep 1; kill -9 $PPID"})");
  ASSERT_TRUE(test::WaitUntil([&] { return !h.AgentRunning(); }, 30s)) << h.AgentOutput();
  EXPECT_TRUE(h.FinalResults().empty());

  h.StartAgent();
  const auto restarted = Clock::now();
  ASSERT_TRUE(h.WaitFinalResults(1, 60s)) << h.AgentOutput();
  const auto took = Clock::now() - restarted;
  EXPECT_LE(took, 30s);
  std::cout << "result delivered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the restart\n";
  // No progress report came before the agent ended: no output was recorded.
  EXPECT_EQ(
      h.FinalResults(),
      std::vector<std::string>{
          R"({"id":"upgrade","output":"","exit_code":-1,"error":"agent wurde neu gestartet, während das kommando lief"})"});
  EXPECT_TRUE(h.WaitLogLine(finished("upgrade", -1))) << h.AgentOutput();
  EXPECT_TRUE(test::WaitUntil([&] { return entries(h.state).empty(); }, 10s));
}

TEST(SpoolProcess, SecondAgentOnTheSameSpoolRefuses) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();

  const test::RunResult second = h.RunSecondAgent();
  EXPECT_EQ(second.exitCode, 1) << second.output;
  EXPECT_TRUE(second.output.ends_with(
      "\nError: zud-agent run läuft bereits (/var/lib/zud-agent/lock ist gesperrt)\n"))
      << second.output;
  EXPECT_EQ(second.output.find("connected"), std::string::npos) << second.output;

  // The first serves on; the second never announced itself.
  h.Send(R"({"id":"alive","cmd":"echo alive"})");
  ASSERT_TRUE(h.WaitFinalResults(1)) << h.AgentOutput();
  EXPECT_EQ(h.FinalResults(),
            std::vector<std::string>{R"({"id":"alive","output":"alive\n","exit_code":0})"});
  EXPECT_EQ(h.Received(kStatus), std::vector<std::string>{"online"});
}

}  // namespace
}  // namespace zud::agent::process
