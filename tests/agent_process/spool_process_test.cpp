// Results across restarts of the real `zud-agent run`: a result waiting for the broker when the
// agent is killed, a command that kills its own agent, and a second agent on the same spool.
// Each harness gives its agent a /var/lib/zud-agent of its own that outlives the agent process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"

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

// A broker that keeps what it holds across its restarts, the server's subscription to results
// that misses nothing across them, and the agent.
struct Outage {
  // Starts the agent and sends it a command whose result is made while the broker is down.
  void ResultWaits() {
    ASSERT_TRUE(server.WaitReady());
    h.StartAgent();
    ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
    h.Send(R"({"id":"kept","cmd":"sleep 1; echo kept"})");
    ASSERT_TRUE(h.WaitLogLine("level=INFO msg=\"command started\" id=kept")) << h.AgentOutput();
    h.broker.Stop();
    ASSERT_TRUE(h.WaitLogLine(finished("kept", 0))) << h.AgentOutput();
  }

  test::TempDir store;
  AgentHarness h{"persistence true\npersistence_location " + store.path().string() +
                 "/\nautosave_interval 1\n"};
  PersistentSubscriber server{h.broker, kRes};
};

TEST(SpoolProcess, ResultMadeWhileTheBrokerIsDownSurvivesAKilledAgent) {
  Outage o;
  o.ResultWaits();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  AgentHarness& h = o.h;
  PersistentSubscriber& server = o.server;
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

// An ext4 file system on a loop device over an image file, mounted in this test's own mount
// namespace; unmounted and detached again at the end.
class LoopExt4 {
 public:
  LoopExt4(const std::filesystem::path& image, const std::filesystem::path& at, bool format)
      : at_(at) {
    if (format) {
      test::WriteFile(image, "");
      if (::truncate(image.c_str(), 64 << 20) != 0) return;
      if (test::RunCommand({"mkfs.ext4", "-q", "-F", image.string()}).exitCode != 0) return;
    }
    const test::RunResult loop = test::RunCommand({"losetup", "--find", "--show", image.string()});
    if (loop.exitCode != 0) return;
    device_ = loop.output.substr(0, loop.output.find('\n'));
    std::filesystem::create_directories(at);
    mounted_ = ::mount(device_.c_str(), at.c_str(), "ext4", 0, nullptr) == 0;
  }
  ~LoopExt4() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    if (!device_.empty()) test::RunCommand({"losetup", "-d", device_});
  }
  bool ok() const { return mounted_; }

 private:
  std::filesystem::path at_;
  std::string device_;
  bool mounted_ = false;
};

// What a power cut leaves: the agent is killed and the device's image copied at once, while
// every mount above the file system stays (taking one down would write its dirty data out,
// which a power cut never does); an agent started on the copy delivers the result that had
// waited 10 s for a broker that was down.
TEST(SpoolProcess, ResultThatWaitedThroughAnOutageSurvivesAPowerCut) {
  if (!test::IsRoot() || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "needs root for a mount namespace of its own";
  }
  test::TempDir disks;
  Outage o;
  AgentHarness& h = o.h;
  PersistentSubscriber& server = o.server;
  {
    LoopExt4 disk(disks / "disk.img", disks / "disk", true);
    if (!disk.ok()) GTEST_SKIP() << "no loop device or ext4 here";
    h.UseState(disks / "disk" / "state");
    o.ResultWaits();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(finalResults(server).empty());
    // The agent's mount namespace (its view of the spool) outlives it while this is open.
    const Fd agentMounts(
        ::open(("/proc/" + std::to_string(h.AgentPid()) + "/ns/mnt").c_str(), O_RDONLY));
    ASSERT_TRUE(agentMounts);
    h.KillAgent();
    std::filesystem::copy_file(disks / "disk.img", disks / "cut.img");
  }

  LoopExt4 copy(disks / "cut.img", disks / "cut", false);
  ASSERT_TRUE(copy.ok());
  h.UseState(disks / "cut" / "state");
  h.StartAgent();
  ASSERT_TRUE(h.WaitLogLine("level=INFO msg=\"result restored\" id=kept")) << h.AgentOutput();
  h.broker.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return !finalResults(server).empty(); }, 60s))
      << h.AgentOutput();
  EXPECT_EQ(finalResults(server),
            std::vector<std::string>{R"({"id":"kept","output":"kept\n","exit_code":0})"});
  h.KillAgent();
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

// A stop of the service (SIGTERM) saves the running command's output so far: the answer after
// the start carries it, though no progress report had come. The process still ends by the
// signal, and the broker publishes the last will.
TEST(SpoolProcess, StoppedServiceAnswersWithTheOutputUpToTheStop) {
  AgentHarness h;
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  const auto printed = h.state.parent_path() / "printed";
  h.Send(R"({"id":"long","cmd":"printf 'up to the stop'; touch )" + printed.string() +
         R"(; sleep 60"})");
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(printed); }, 30s))
      << h.AgentOutput();
  // The runner reads the output as it comes; give it a moment to have it.
  std::this_thread::sleep_for(200ms);
  h.SignalAgent(SIGTERM);
  ASSERT_TRUE(test::WaitUntil([&] { return !h.AgentRunning(); }, 30s)) << h.AgentOutput();
  ASSERT_TRUE(test::WaitUntil([&] { return h.Received(kStatus).size() >= 2; }, 30s));
  EXPECT_EQ(h.Received(kStatus).back(), "offline");
  EXPECT_TRUE(h.FinalResults().empty());

  h.StartAgent();
  ASSERT_TRUE(h.WaitFinalResults(1, 60s)) << h.AgentOutput();
  EXPECT_EQ(
      h.FinalResults(),
      std::vector<std::string>{
          R"({"id":"long","output":"up to the stop","exit_code":-1,"error":"agent wurde neu gestartet, während das kommando lief"})"});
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
