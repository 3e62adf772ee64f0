// The state file's format, and the recorder's account of the service's changes of state.

#include <gtest/gtest.h>
#include <unistd.h>

#include "state/recorder.hpp"
#include "state/state_file.hpp"
#include "support/process.hpp"

namespace zud::state {
namespace {

TEST(StateFile, EncodesEveryFieldAndReadsItBack) {
  Snapshot s{.pid = 812,
             .procStart = 5321,
             .version = "1.42.3 (Build 1933, 1244a6eae1a5)",
             .broker = "wss://zud.example/mqtt",
             .connected = true,
             .since = 1765932245123456,
             .address = "[fd00::5]:443",
             .lastError = "network Error : dial tcp 10.0.0.1:443: connection refused",
             .lastErrorAt = 1765932244000000,
             .reconnections = 2,
             .resultsWaiting = 3,
             .resultsSpooled = 1,
             .command = "c7",
             .commandStarted = 1765932246000000};
  const std::string text = Encode(s);
  EXPECT_EQ(text,
            "{\"format\":1,\"pid\":812,\"proc_start\":5321,\"version\":\"1.42.3 (Build 1933, "
            "1244a6eae1a5)\",\"broker\":\"wss://zud.example/mqtt\",\"connected\":true,\"since\":"
            "1765932245123456,\"address\":\"[fd00::5]:443\",\"last_error\":\"network Error : dial "
            "tcp 10.0.0.1:443: connection refused\",\"last_error_at\":1765932244000000,"
            "\"reconnections\":2,\"results_waiting\":3,\"results_spooled\":1,\"command\":\"c7\","
            "\"command_started\":1765932246000000}\n");
  auto back = Decode(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(Encode(*back), text);
}

TEST(StateFile, AnotherFormatOrNoJsonIsAnError) {
  struct Case {
    std::string text, error;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"format\":2,\"pid\":\"x\"}", "zustandsdatei hat format 2, erwartet 1"},
           {"{\"pid\":1}", "zustandsdatei hat format 0, erwartet 1"},
           {"", "zustandsdatei lesen: "},
       }) {
    auto s = Decode(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().text().starts_with(c.error)) << s.error().text();
  }
}

TEST(StateFile, WrittenWithModesForRootOnly) {
  test::TempDir dir;
  const auto run = dir / "zud-agent";
  ASSERT_TRUE(Write(run.string(), Snapshot{.pid = 1}));
  EXPECT_EQ(test::FileMode(run), 0700u);
  EXPECT_EQ(test::FileMode(run / "state.json"), 0600u);
  EXPECT_EQ(test::DirEntries(run), (std::set<std::string>{"state.json"}));
  EXPECT_EQ(Decode(test::ReadFile(run / "state.json"))->pid, 1);
}

TEST(StateFile, ThisProcessIsAliveAnotherStartTimeIsNot) {
  Snapshot s{.pid = ::getpid(), .procStart = ProcStart(::getpid())};
  ASSERT_GT(s.procStart, 0);
  // The test executable is not a zud-agent.
  EXPECT_FALSE(Alive(s));
  EXPECT_FALSE(IsAgent(::getpid()));
  EXPECT_EQ(ProcStart(0), 0);
}

class RecorderTest : public ::testing::Test {
 protected:
  std::int64_t now = 1000;
  test::TempDir dir;
  Recorder recorder{(dir / "run").string(), "1.0", "ws://b/mqtt", [this] { return now; }};
  Snapshot OnDisk() {
    recorder.Flush();
    auto s = Decode(test::ReadFile(dir / "run" / "state.json"));
    EXPECT_TRUE(s);
    return s.value_or(Snapshot{});
  }
};

TEST_F(RecorderTest, ConnectionsFailuresAndReconnections) {
  recorder.Start();
  auto s = OnDisk();
  EXPECT_EQ(s.pid, ::getpid());
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.since, 1000);

  now = 2000;
  recorder.Failed("refused");
  s = OnDisk();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.since, 1000) << "still the start: not connected since then";
  EXPECT_EQ(s.lastError, "refused");
  EXPECT_EQ(s.lastErrorAt, 2000);

  now = 3000;
  recorder.Connected("127.0.0.1:1883");
  s = OnDisk();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.since, 3000);
  EXPECT_EQ(s.address, "127.0.0.1:1883");
  EXPECT_EQ(s.reconnections, 0);
  EXPECT_EQ(s.lastError, "refused") << "the last error stays to be seen";

  now = 4000;
  recorder.Failed("lost");
  now = 5000;
  recorder.Failed("refused again");
  s = OnDisk();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.since, 4000) << "not connected since the loss";
  EXPECT_EQ(s.lastError, "refused again");

  recorder.Connected("127.0.0.1:1883");
  EXPECT_EQ(OnDisk().reconnections, 1);
}

TEST_F(RecorderTest, CommandsAndResults) {
  recorder.CommandStarted("c1");
  auto s = OnDisk();
  EXPECT_EQ(s.command, "c1");
  EXPECT_EQ(s.commandStarted, 1000);
  recorder.CommandFinished();
  recorder.ResultWaiting(true);
  recorder.ResultWaiting(false);
  s = OnDisk();
  EXPECT_EQ(s.command, "");
  EXPECT_EQ(s.resultsWaiting, 2);
  EXPECT_EQ(s.resultsSpooled, 1);
  recorder.ResultSettled(true);
  s = OnDisk();
  EXPECT_EQ(s.resultsWaiting, 1);
  EXPECT_EQ(s.resultsSpooled, 0);
  recorder.ResultSettled(false);
  recorder.ResultSettled(false);  // never below none
  EXPECT_EQ(OnDisk().resultsWaiting, 0);
}

}  // namespace
}  // namespace zud::state
