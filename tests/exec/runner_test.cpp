#include "exec/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "safego/log_capture.hpp"
#include "support/process.hpp"

namespace zud::exec {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

RunnerOptions fastOptions() {
  RunnerOptions o;
  o.tick = 50ms;
  o.defaultIdle = 30s;
  o.grace = 400ms;
  return o;
}

wire::Command command(std::string id, std::string text, std::string stdinText = "") {
  wire::Command c;
  c.ID = std::move(id);
  c.Cmd = std::move(text);
  c.Stdin = std::move(stdinText);
  return c;
}

// Progress counts seen by the callback (called on the watcher's thread).
class ProgressLog {
 public:
  Runner::Progress Callback() {
    return [this](std::int64_t n) {
      std::lock_guard lock(mu_);
      counts_.push_back(n);
    };
  }
  std::vector<std::int64_t> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> counts_;
};

bool waitForFile(const std::filesystem::path& p, std::chrono::milliseconds limit = 10s) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

TEST(RunnerTest, ExitCodesAndOutput) {
  auto runner = NewRunner(fastOptions());
  struct Case {
    std::string cmd;
    std::string output;
    std::int64_t exitCode;
  };
  const Case cases[] = {
      {"echo hello", "hello\n", 0},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", 0},
      {"echo partial; exit 3", "partial\n", 3},
      {"exit 255", "", 255},
      {"", "", 0},
      {"echo before; kill -KILL $$", "before\n", -1},
      {"kill -TERM $$", "", -1},
      {"cat", "", 0},  // no stdin given: end of input at once
  };
  for (const Case& c : cases) {
    const wire::Result r = runner->Run(command("id-1", c.cmd), nullptr);
    EXPECT_EQ(r.ID, "id-1");
    EXPECT_EQ(r.Output, c.output) << c.cmd;
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.cmd;
    EXPECT_EQ(r.Error, "") << c.cmd;
    EXPECT_FALSE(r.Truncated);
    EXPECT_FALSE(r.Progress);
    EXPECT_EQ(r.OutputBytes, 0);
  }
}

TEST(RunnerTest, StandardInputIsDeliveredAndClosed) {
  auto runner = NewRunner(fastOptions());
  wire::Result r = runner->Run(command("in", "cat; echo end", "line one\nline two"), nullptr);
  EXPECT_EQ(r.Output, "line one\nline twoend\n");
  EXPECT_EQ(r.ExitCode, 0);

  // More than any pipe holds: the runner must keep feeding while it drains the output.
  std::string big(8 * 1048576, 'i');
  r = runner->Run(command("big-in", "wc -c", big), nullptr);
  EXPECT_EQ(r.Output, "8388608\n");
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(RunnerTest, HugeStdinToACommandThatDoesNotReadIt) {
  // SIGPIPE at its default action here: a broken stdin pipe must not kill the test process.
  auto runner = NewRunner(fastOptions());
  const auto start = steady_clock::now();
  const wire::Result r =
      runner->Run(command("no-read", "echo ignored", std::string(16 * 1048576, 'x')), nullptr);
  EXPECT_EQ(r.Output, "ignored\n");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "");
  EXPECT_LT(secondsSince(start), 5.0);

  // Input that a background process holds open but never reads does not hold up the result.
  // (A background job's input is /dev/null unless redirected, hence the copy on descriptor 3.)
  const auto heldStart = steady_clock::now();
  const wire::Result held =
      runner->Run(command("held", "exec 3<&0; sleep 5 <&3 3<&- >/dev/null 2>&1 & echo $!; exit 4",
                          std::string(4 << 20, 'x')),
                  nullptr);
  EXPECT_EQ(held.ExitCode, 4);
  EXPECT_EQ(held.Error, "");
  EXPECT_LT(secondsSince(heldStart), 3.0);
  ASSERT_FALSE(held.Output.empty());
  const pid_t sleeper = std::stoi(held.Output);
  EXPECT_TRUE(alive(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST(RunnerTest, OutputBeyondTheCapIsCountedAndDropped) {
  auto runner = NewRunner(fastOptions());
  ProgressLog progress;
  const wire::Result r = runner->Run(
      command("big", "head -c 5000000 /dev/zero | tr '\\0' 'z'; sleep 0.4"), progress.Callback());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "");
  ASSERT_EQ(r.Output.size(), 4194304u);
  EXPECT_EQ(r.Output, std::string(4194304, 'z'));
  EXPECT_TRUE(r.Truncated);
  const auto counts = progress.Counts();
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), 5000000);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i], counts[i - 1]);
}

TEST(RunnerTest, ProgressReportsTheCountEveryTick) {
  auto runner = NewRunner(fastOptions());
  ProgressLog progress;
  const wire::Result r = runner->Run(command("p", "printf 12345; sleep 0.5"), progress.Callback());
  EXPECT_EQ(r.Output, "12345");
  const auto counts = progress.Counts();
  // About ten ticks in 0.5 s; the same count again while nothing changes.
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(counts.back(), 5);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 5),
            static_cast<long>(counts.size()) - std::count(counts.begin(), counts.end(), 0));
}

TEST(RunnerTest, NoProgressForACommandThatEndsBeforeTheFirstTick) {
  RunnerOptions o = fastOptions();
  o.tick = 2s;
  auto runner = NewRunner(o);
  ProgressLog progress;
  runner->Run(command("quick", "echo hi"), progress.Callback());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(progress.Counts().empty());
}

TEST(RunnerTest, BackgroundProcessHoldingTheOutputAfterExitZero) {
  auto runner = NewRunner(fastOptions());  // grace 400 ms
  const auto start = steady_clock::now();
  const wire::Result r = runner->Run(command("bg0", "sleep 30 & echo $!"), nullptr);
  const double took = secondsSince(start);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "ausgabe nach ende des kommandos nicht geschlossen (wartezeit abgelaufen)");
  EXPECT_EQ(r.Error, kGraceExpiredText);
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 5.0);
  ASSERT_FALSE(r.Output.empty());
  ::kill(std::stoi(r.Output), SIGKILL);
}

TEST(RunnerTest, BackgroundProcessHoldingTheOutputAfterExitTwo) {
  auto runner = NewRunner(fastOptions());
  const auto start = steady_clock::now();
  const wire::Result r = runner->Run(command("bg2", "sleep 30 & echo $!; exit 2"), nullptr);
  const double took = secondsSince(start);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Error, "");
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 5.0);
  ASSERT_FALSE(r.Output.empty());
  ::kill(std::stoi(r.Output), SIGKILL);
}

TEST(RunnerTest, BackgroundProcessThatClosesItsOutputEndsTheWaitEarly) {
  auto runner = NewRunner(fastOptions());
  const wire::Result r = runner->Run(command("bg-late", "(sleep 0.1; echo late) &"), nullptr);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, "late\n");
}

TEST(RunnerTest, CancelKillsTheRunningCommandAndItsGroupButNotANewSession) {
  test::TempDir dir;
  auto runner = NewRunner(fastOptions());
  const auto marker = dir / "started";
  const auto survivorPid = dir / "survivor.pid";
  const std::string text =
      "echo before; sleep 30 | sleep 31 & "
      "setsid sh -c 'echo $$ >" +
      survivorPid.string() +
      "; exec sleep 30' </dev/null >/dev/null 2>&1 & "
      "touch " +
      marker.string() + "; wait";
  auto pending =
      std::async(std::launch::async, [&] { return runner->Run(command("c1", text), nullptr); });
  ASSERT_TRUE(waitForFile(marker));
  ASSERT_TRUE(waitForFile(survivorPid));
  const auto start = steady_clock::now();
  runner->Cancel("other-id");  // not running: no effect
  runner->Cancel("c1");
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  const wire::Result r = pending.get();
  EXPECT_LT(secondsSince(start), 2.0) << "the pipeline died with the shell";
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, "before\n");

  std::this_thread::sleep_for(50ms);
  pid_t survivor = 0;
  std::ifstream(survivorPid) >> survivor;
  ASSERT_GT(survivor, 0);
  EXPECT_TRUE(alive(survivor)) << "a process in a session of its own survives the cancel";
  ::kill(survivor, SIGKILL);
}

// The shell's first action can come before the runner has learnt its process id; a cancel sent
// as soon as the command shows any sign of life must still end it.
TEST(RunnerTest, CancelRightAfterTheStartIsNotLost) {
  test::TempDir dir;
  auto runner = NewRunner(fastOptions());
  for (int i = 0; i < 10; ++i) {
    const auto marker = dir / ("started" + std::to_string(i));
    const std::string id = "early " + std::to_string(i);
    auto pending = std::async(std::launch::async, [&] {
      return runner->Run(command(id, "touch " + marker.string() + "; exec sleep 30"), nullptr);
    });
    // Watch without pausing, so that the cancel follows the shell's first action closely.
    const auto limit = steady_clock::now() + 10s;
    while (!std::filesystem::exists(marker) && steady_clock::now() < limit) {
    }
    ASSERT_TRUE(std::filesystem::exists(marker));
    runner->Cancel(id);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "cancel " << i << " was lost";
    EXPECT_EQ(pending.get().ExitCode, -1);
  }
}

TEST(RunnerTest, CancelOfAWaitingCommandHasNoEffectOnIt) {
  test::TempDir dir;
  auto runner = NewRunner(fastOptions());
  const auto marker = dir / "first";
  auto first = std::async(std::launch::async, [&] {
    return runner->Run(command("first", "touch " + marker.string() + "; sleep 0.4; echo one"),
                       nullptr);
  });
  ASSERT_TRUE(waitForFile(marker));
  auto second = std::async(std::launch::async,
                           [&] { return runner->Run(command("second", "echo two"), nullptr); });
  std::this_thread::sleep_for(100ms);
  runner->Cancel("second");
  const wire::Result a = first.get();
  const wire::Result b = second.get();
  EXPECT_EQ(a.Output, "one\n");
  EXPECT_EQ(a.ExitCode, 0);
  EXPECT_EQ(b.Output, "two\n");
  EXPECT_EQ(b.ExitCode, 0);
}

TEST(RunnerTest, CancelAfterTheEndDoesNothing) {
  auto runner = NewRunner(fastOptions());
  runner->Run(command("done", "true"), nullptr);
  runner->Cancel("done");
  const wire::Result r = runner->Run(command("next", "echo fine"), nullptr);
  EXPECT_EQ(r.Output, "fine\n");
  EXPECT_EQ(r.ExitCode, 0);
}

TEST(RunnerTest, CommandsRunStrictlyOneAtATime) {
  test::TempDir dir;
  auto runner = NewRunner(fastOptions());
  // Each command fails with 7 if it finds another one inside the critical section.
  const std::string lock = (dir / "lock").string();
  const std::string text = "mkdir " + lock + " 2>/dev/null || exit 7; sleep 0.05; rmdir " + lock;
  std::vector<std::future<wire::Result>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return runner->Run(command("c" + std::to_string(i), text), nullptr);
    }));
  }
  for (auto& f : runs) {
    const wire::Result r = f.get();
    EXPECT_EQ(r.ExitCode, 0) << r.ID;
  }
}

TEST(RunnerTest, IdleCommandIsKilledAfterItsLimit) {
  RunnerOptions o = fastOptions();
  o.defaultIdle = 300ms;
  auto runner = NewRunner(o);
  const auto start = steady_clock::now();
  const wire::Result r = runner->Run(command("idle", "echo hi; sleep 30"), nullptr);
  const double took = secondsSince(start);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, "hi\n");
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 3.0);
}

TEST(RunnerTest, IdleLimitFromTheCommandAndItsDefaults) {
  RunnerOptions o = fastOptions();
  o.defaultIdle = 300ms;
  auto runner = NewRunner(o);

  // Negative means the default (300 ms here): killed.
  wire::Command c = command("neg", "sleep 30");
  c.IdleTimeoutSec = -5;
  auto start = steady_clock::now();
  EXPECT_EQ(runner->Run(c, nullptr).ExitCode, -1);
  EXPECT_LT(secondsSince(start), 3.0);

  // One second of its own: outlives the 300 ms default, killed after about 1 s.
  c = command("one", "sleep 30");
  c.IdleTimeoutSec = 1;
  start = steady_clock::now();
  EXPECT_EQ(runner->Run(c, nullptr).ExitCode, -1);
  const double took = secondsSince(start);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 4.0);

  // Too large for the clock: no idle limit at all, and no overflow into a negative one.
  for (std::int64_t huge : {INT64_MAX, std::int64_t{9223372037}}) {
    c = command("huge", "sleep 0.6; echo survived");
    c.IdleTimeoutSec = huge;
    const wire::Result r = runner->Run(c, nullptr);
    EXPECT_EQ(r.ExitCode, 0) << huge;
    EXPECT_EQ(r.Output, "survived\n") << huge;
  }
}

TEST(RunnerTest, GrowingOutputIsNotIdle) {
  RunnerOptions o = fastOptions();
  o.defaultIdle = 500ms;
  auto runner = NewRunner(o);
  const wire::Result r = runner->Run(
      command("busy", "for i in 1 2 3 4 5 6 7 8 9 10; do echo $i; sleep 0.1; done"), nullptr);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
}

TEST(RunnerTest, ChildGetsOnlyTheStandardDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the command either.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  auto runner = NewRunner(fastOptions());
  const wire::Result r = runner->Run(command("fd", "ls /proc/self/fd"), nullptr);
  ::close(leak);
  // 3 is the directory ls itself has open while listing.
  EXPECT_EQ(r.Output, "0\n1\n2\n3\n");
  const wire::Result withStdin = runner->Run(command("fd2", "ls /proc/self/fd", "x"), nullptr);
  EXPECT_EQ(withStdin.Output, "0\n1\n2\n3\n");
}

TEST(RunnerTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto runner = NewRunner(fastOptions());
  const wire::Result yes = runner->Run(command("yes", "yes | head -1"), nullptr);
  const wire::Result status =
      runner->Run(command("status", "grep -E '^Sig(Ign|Blk):' /proc/self/status"), nullptr);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);

  // With SIGPIPE ignored, yes would complain about a broken pipe on its standard error.
  EXPECT_EQ(yes.Output, "y\n");
  EXPECT_EQ(yes.ExitCode, 0);
  EXPECT_EQ(status.Output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunnerTest, ChildRunsInANewSessionAsGroupLeader) {
  auto runner = NewRunner(fastOptions());
  // After the name in /proc/<pid>/stat: state, parent, process group, session.
  const wire::Result r =
      runner->Run(command("sid", "set -- $(cut -d')' -f2 /proc/$$/stat); echo $$ $3 $4"), nullptr);
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  std::istringstream in(r.Output);
  long shell = 0, group = 0, session = 0;
  in >> shell >> group >> session;
  EXPECT_GT(shell, 0);
  EXPECT_EQ(group, shell);
  EXPECT_EQ(session, shell);
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
}

TEST(RunnerTest, CrashedWatcherLeavesTheCommandRunningWithoutIdleLimit) {
  test::LogCapture log;
  RunnerOptions o = fastOptions();
  o.defaultIdle = 200ms;
  auto runner = NewRunner(o);
  std::atomic<int> calls{0};
  const wire::Result r = runner->Run(command("w1", "sleep 0.6; echo done"), [&calls](std::int64_t) {
    ++calls;
    throw std::runtime_error("progress broke");
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "done\n");
  EXPECT_EQ(calls.load(), 1);
  const auto lines = log.WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" task=agent-watch:w1 error=\"progress broke\" stack="),
            std::string::npos)
      << lines[0];
}

TEST(RunnerTest, StartFailure) {
  RunnerOptions o = fastOptions();
  o.shell = "/nonexistent/sh";
  auto runner = NewRunner(o);
  ProgressLog progress;
  const wire::Result r = runner->Run(command("nostart", "echo hi"), progress.Callback());
  EXPECT_EQ(r.ID, "nostart");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "kommando starten: /nonexistent/sh: no such file or directory");
  EXPECT_EQ(r.Output, "");
  EXPECT_FALSE(r.Truncated);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(progress.Counts().empty());
  // The runner is free again afterwards.
  runner->Cancel("nostart");
}

TEST(RunnerTest, RunnerOutlivesItsOwnerWhileTheWatcherWindsDown) {
  // The last reference goes away right after Run: the watcher still holds the runner.
  for (int i = 0; i < 20; ++i) {
    const wire::Result r = NewRunner(fastOptions())->Run(command("x", "echo $0"), nullptr);
    EXPECT_EQ(r.Output, "/bin/sh\n");
  }
}

}  // namespace
}  // namespace zud::exec
