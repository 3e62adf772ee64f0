// SIGHUP restarts the real `zud-agent run` into the executable on disk: the running command
// finishes and its result goes out first, the commands that arrived meanwhile run once in the new
// process, which keeps the process id and announces the new version; an exec that fails leaves
// the old process serving.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent_process/harness.hpp"

namespace zud::agent::process {
namespace {

namespace fs = std::filesystem;

// Puts `from` at `to` the way a package manager does: a new file renamed over the old one, which
// the running process goes on executing.
void install(const fs::path& from, const fs::path& to) {
  const fs::path tmp = to.string() + ".new";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  fs::permissions(tmp, fs::perms(0755));
  fs::rename(tmp, to);
}

// The sockets the process has open ("socket:[inode]").
std::set<std::string> sockets(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkErr;
    const std::string target = fs::read_symlink(e.path(), linkErr).string();
    if (target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

// How many of `ids` the spool records as arrived and waiting for their turn.
std::size_t waiting(const fs::path& state, const std::vector<std::string>& ids) {
  std::set<std::string> found;
  for (const auto& name : test::DirEntries(state)) {
    if (!name.ends_with(".entry")) continue;
    const std::string text = test::ReadFile(state / name);
    if (text.find(R"("state":"waiting")") == std::string::npos) continue;
    for (const auto& id : ids) {
      if (text.find(R"("id":")" + id + R"(")") != std::string::npos) found.insert(id);
    }
  }
  return found.size();
}

// The spool's records, of any state.
std::size_t records(const fs::path& state) {
  return std::ranges::count_if(test::DirEntries(state),
                               [](const std::string& name) { return name.ends_with(".entry"); });
}

std::string inventory(const std::string& version) {
  return R"({"agent_version":")" + version + R"(","hostname":")" + HostName() + R"(","kernel":")" +
         KernelRelease() + R"("})";
}

class RestartProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(h.dir / "bin");
    install(AgentBinary(), exe);
    h.UseBinary(exe);
    h.StartAgent();
    ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  }

  // A command that runs until the test lets it end, then prints "done".
  void startGated(const std::string& id) {
    h.Send(R"({"id":")" + id + R"(","cmd":"while [ ! -e )" + gate.string() +
           R"( ]; do sleep 0.02; done; echo done"})");
    ASSERT_TRUE(h.WaitLogLine("level=INFO msg=\"command started\" id=" + id)) << h.AgentOutput();
  }

  // Commands that append their id to `runs`, sent while the gated one runs; returns once the
  // agent has recorded all of them.
  void queue(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      h.Send(R"({"id":")" + id + R"(","cmd":"echo )" + id + " >> " + runs.string() + R"("})");
    }
    ASSERT_TRUE(test::WaitUntil([&] { return waiting(h.state, ids) == ids.size(); }, 30s))
        << h.AgentOutput();
  }

  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    std::string text = test::ReadFile(runs);
    for (std::size_t pos = 0; pos < text.size();) {
      const auto end = text.find('\n', pos);
      out.push_back(text.substr(pos, end - pos));
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> finals(const std::vector<std::string>& ids) const {
    std::vector<std::string> out;
    for (const auto& r : h.FinalResults()) {
      if (std::find(ids.begin(), ids.end(), ResultId(r)) != ids.end()) out.push_back(r);
    }
    return out;
  }

  AgentHarness h;
  const fs::path exe = h.dir / "bin" / "zud-agent";
  const fs::path gate = h.dir / "gate";
  const fs::path runs = h.dir / "runs";
};

TEST_F(RestartProcess, NewExecutableTakesOverOnceTheRunningCommandHasFinished) {
  const pid_t pid = h.AgentPid();
  const std::string next = AgentVersion(NextAgentBinary());
  ASSERT_NE(next, AgentVersion());

  startGated("long");
  install(NextAgentBinary(), exe);
  const std::set<std::string> oldSockets = sockets(pid);
  ASSERT_FALSE(oldSockets.empty());
  h.SignalAgent(SIGHUP);
  ASSERT_TRUE(h.WaitLogLine("level=INFO msg=\"restart requested\" executable=" + exe.string()))
      << h.AgentOutput();
  const std::vector<std::string> ids = {"q1", "q2", "q3"};
  queue(ids);
  // Nothing runs while the restart waits for the running command, and nothing is killed.
  EXPECT_TRUE(ran().empty());
  test::WriteFile(gate, "");

  ASSERT_TRUE(test::WaitUntil([&] { return h.Received(kInv).size() == 2; }, 60s))
      << h.AgentOutput();
  EXPECT_EQ(h.Received(kInv).back(), inventory(next));
  EXPECT_EQ(h.AgentPid(), pid);
  EXPECT_TRUE(h.AgentRunning());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), exe);

  // The server saw the old process's result, then the new version announced itself.
  std::vector<std::string> seen;
  for (const auto& m : h.server->Messages()) {
    if (m.topic == kInv || (m.topic == kRes && !IsProgress(m.payload))) seen.push_back(m.payload);
  }
  const std::string longResult = R"({"id":"long","output":"done\n","exit_code":0})";
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{inventory(AgentVersion()), longResult, inventory(next)}));

  // The waiting commands ran once each, in the new process.
  ASSERT_TRUE(h.WaitFinalResults(4)) << h.AgentOutput();
  EXPECT_EQ(finals(ids), (std::vector<std::string>{R"({"id":"q1","output":"","exit_code":0})",
                                                   R"({"id":"q2","output":"","exit_code":0})",
                                                   R"({"id":"q3","output":"","exit_code":0})"}));
  EXPECT_EQ(ran(), ids);
  const auto lines = h.LogLines();
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("level=INFO msg=restarting executable=" + exe.string() + " queued=3"));
  EXPECT_TRUE(has("level=INFO msg=\"commands carried over\" count=3"));
  EXPECT_FALSE(has("level=INFO msg=\"command finished\" id=q1 exit=-1 truncated=false"));
  EXPECT_FALSE(fs::exists(h.state / "handoff"));
  EXPECT_TRUE(test::WaitUntil([&] { return records(h.state) == 0; }, 10s));

  // The old connection went with the old image: no descriptor of it is left in the new one.
  for (const auto& s : sockets(pid)) EXPECT_EQ(oldSockets.count(s), 0u) << s;
  // "offline" from the old process before its exec, then the broker's last will as the old
  // connection closes, then the new process.
  EXPECT_EQ(h.Received(kStatus),
            (std::vector<std::string>{"online", "offline", "offline", "online"}));
}

// The service starts with nothing open beyond the standard descriptors: one it inherited (here
// a file the starting process left open, as another thread of an earlier image may have) is
// closed before anything else happens.
TEST(RestartProcessStart, InheritedDescriptorsAreClosed) {
  AgentHarness h;
  const fs::path leaked = h.dir / "leaked";
  test::WriteFile(leaked, "x");
  const int fd = ::open(leaked.c_str(), O_RDONLY);  // without close-on-exec: inherited
  ASSERT_GE(fd, 0);
  h.StartAgent();
  ::close(fd);
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(h.AgentPid()) + "/fd", ec)) {
    std::error_code linkErr;
    EXPECT_NE(fs::read_symlink(e.path(), linkErr), leaked) << e.path();
  }
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(RestartProcess, FailedExecKeepsTheOldProcessServing) {
  const pid_t pid = h.AgentPid();
  startGated("long");
  test::WriteFile(h.dir / "broken", "not an executable\n", 0755);
  install(h.dir / "broken", exe);
  h.SignalAgent(SIGHUP);
  ASSERT_TRUE(h.WaitLogLine("level=INFO msg=\"restart requested\" executable=" + exe.string()))
      << h.AgentOutput();
  queue({"q1"});
  test::WriteFile(gate, "");

  ASSERT_TRUE(h.WaitLogLine("level=WARN msg=\"restart failed\" error=\"execve " + exe.string() +
                            ": exec format error\""))
      << h.AgentOutput();
  // The waiting command runs in the old process, once; the handoff is gone.
  ASSERT_TRUE(h.WaitFinalResults(2)) << h.AgentOutput();
  EXPECT_EQ(finals({"q1"}), std::vector<std::string>{R"({"id":"q1","output":"","exit_code":0})"});
  EXPECT_EQ(ran(), std::vector<std::string>{"q1"});
  EXPECT_FALSE(fs::exists(h.state / "handoff"));
  EXPECT_EQ(h.AgentPid(), pid);
  EXPECT_TRUE(h.AgentRunning());
  // Announced as going, then back.
  EXPECT_TRUE(test::WaitUntil([&] { return h.Received(kStatus).size() == 3; }, 10s));
  EXPECT_EQ(h.Received(kStatus), (std::vector<std::string>{"online", "offline", "online"}));

  // Still serving, and a later SIGHUP with a good executable restarts.
  h.Send(R"({"id":"after","cmd":"echo after"})");
  ASSERT_TRUE(h.WaitFinalResults(3)) << h.AgentOutput();
  EXPECT_EQ(h.FinalResults().back(), R"({"id":"after","output":"after\n","exit_code":0})");
  install(NextAgentBinary(), exe);
  h.SignalAgent(SIGHUP);
  ASSERT_TRUE(test::WaitUntil([&] { return h.Received(kInv).size() == 2; }, 60s))
      << h.AgentOutput();
  EXPECT_EQ(h.Received(kInv).back(), inventory(AgentVersion(NextAgentBinary())));
  EXPECT_EQ(h.AgentPid(), pid);
}

}  // namespace
}  // namespace zud::agent::process
