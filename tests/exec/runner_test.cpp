#include "exec/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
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

Request command(std::string id, std::string text, std::string input = "") {
  return Request{.id = std::move(id), .command = std::move(text), .input = std::move(input)};
}

// Progress counts and the output so far seen by the callback (called on the watcher's thread).
class ProgressLog {
 public:
  Runner::Progress Callback() {
    return [this](std::int64_t n, std::string_view soFar) {
      std::lock_guard lock(mu_);
      counts_.push_back(n);
      outputs_.emplace_back(soFar);
    };
  }
  std::vector<std::int64_t> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  std::vector<std::string> Outputs() {
    std::lock_guard lock(mu_);
    return outputs_;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> counts_;
  std::vector<std::string> outputs_;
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
    const Outcome r = runner->Run(command("id-1", c.cmd), nullptr);
    EXPECT_EQ(r.output, c.output) << c.cmd;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.cmd;
    EXPECT_EQ(r.error, "") << c.cmd;
    EXPECT_FALSE(r.truncated);
  }
}

TEST(RunnerTest, StandardInputIsDeliveredAndClosed) {
  auto runner = NewRunner(fastOptions());
  Outcome r = runner->Run(command("in", "cat; echo end", "line one\nline two"), nullptr);
  EXPECT_EQ(r.output, "line one\nline twoend\n");
  EXPECT_EQ(r.exitCode, 0);

  // More than any pipe holds: the runner must keep feeding while it drains the output.
  std::string big(8 * 1048576, 'i');
  r = runner->Run(command("big-in", "wc -c", big), nullptr);
  EXPECT_EQ(r.output, "8388608\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(RunnerTest, HugeStdinToACommandThatDoesNotReadIt) {
  // SIGPIPE at its default action here: a broken stdin pipe must not kill the test process.
  auto runner = NewRunner(fastOptions());
  const auto start = steady_clock::now();
  const Outcome r =
      runner->Run(command("no-read", "echo ignored", std::string(16 * 1048576, 'x')), nullptr);
  EXPECT_EQ(r.output, "ignored\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_LT(secondsSince(start), 5.0);

  // Input that a background process holds open but never reads does not hold up the result.
  // (A background job's input is /dev/null unless redirected, hence the copy on descriptor 3.)
  const auto heldStart = steady_clock::now();
  const Outcome held =
      runner->Run(command("held", "exec 3<&0; sleep 5 <&3 3<&- >/dev/null 2>&1 & echo $!; exit 4",
                          std::string(4 << 20, 'x')),
                  nullptr);
  EXPECT_EQ(held.exitCode, 4);
  EXPECT_EQ(held.error, "");
  EXPECT_LT(secondsSince(heldStart), 3.0);
  ASSERT_FALSE(held.output.empty());
  const pid_t sleeper = std::stoi(held.output);
  EXPECT_TRUE(alive(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST(RunnerTest, OutputBeyondTheCapIsCountedAndDropped) {
  auto runner = NewRunner(fastOptions());
  ProgressLog progress;
  const Outcome r = runner->Run(
      command("big", "head -c 5000000 /dev/zero | tr '\\0' 'z'; sleep 0.4"), progress.Callback());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.output.size(), 4194304u);
  EXPECT_EQ(r.output, std::string(4194304, 'z'));
  EXPECT_TRUE(r.truncated);
  const auto counts = progress.Counts();
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), 5000000);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i], counts[i - 1]);
  // The output so far stops growing at the cap.
  EXPECT_EQ(progress.Outputs().back(), r.output);
}

TEST(RunnerTest, ProgressReportsTheCountEveryTick) {
  auto runner = NewRunner(fastOptions());
  ProgressLog progress;
  const Outcome r = runner->Run(command("p", "printf 12345; sleep 0.5"), progress.Callback());
  EXPECT_EQ(r.output, "12345");
  const auto counts = progress.Counts();
  // About ten ticks in 0.5 s; the same count again while nothing changes.
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(counts.back(), 5);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 5),
            static_cast<long>(counts.size()) - std::count(counts.begin(), counts.end(), 0));
  // Each report comes with the output of its count.
  const auto outputs = progress.Outputs();
  ASSERT_EQ(outputs.size(), counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(outputs[i], std::string("12345").substr(0, static_cast<std::size_t>(counts[i])));
  }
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
  const Outcome r = runner->Run(command("bg0", "sleep 30 & echo $!"), nullptr);
  const double took = secondsSince(start);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "ausgabe nach ende des kommandos nicht geschlossen (wartezeit abgelaufen)");
  EXPECT_EQ(r.error, kGraceExpiredText);
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 5.0);
  ASSERT_FALSE(r.output.empty());
  ::kill(std::stoi(r.output), SIGKILL);
}

TEST(RunnerTest, BackgroundProcessHoldingTheOutputAfterExitTwo) {
  auto runner = NewRunner(fastOptions());
  const auto start = steady_clock::now();
  const Outcome r = runner->Run(command("bg2", "sleep 30 & echo $!; exit 2"), nullptr);
  const double took = secondsSince(start);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.error, "");
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 5.0);
  ASSERT_FALSE(r.output.empty());
  ::kill(std::stoi(r.output), SIGKILL);
}

TEST(RunnerTest, BackgroundProcessThatClosesItsOutputEndsTheWaitEarly) {
  auto runner = NewRunner(fastOptions());
  const Outcome r = runner->Run(command("bg-late", "(sleep 0.1; echo late) &"), nullptr);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "late\n");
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
  const Outcome r = pending.get();
  EXPECT_LT(secondsSince(start), 2.0) << "the pipeline died with the shell";
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "before\n");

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
    EXPECT_EQ(pending.get().exitCode, -1);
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
  const Outcome a = first.get();
  const Outcome b = second.get();
  EXPECT_EQ(a.output, "one\n");
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_EQ(b.output, "two\n");
  EXPECT_EQ(b.exitCode, 0);
}

TEST(RunnerTest, CancelAfterTheEndDoesNothing) {
  auto runner = NewRunner(fastOptions());
  runner->Run(command("done", "true"), nullptr);
  runner->Cancel("done");
  const Outcome r = runner->Run(command("next", "echo fine"), nullptr);
  EXPECT_EQ(r.output, "fine\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(RunnerTest, CommandsRunStrictlyOneAtATime) {
  test::TempDir dir;
  auto runner = NewRunner(fastOptions());
  // Each command fails with 7 if it finds another one inside the critical section.
  const std::string lock = (dir / "lock").string();
  const std::string text = "mkdir " + lock + " 2>/dev/null || exit 7; sleep 0.05; rmdir " + lock;
  std::vector<std::future<Outcome>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return runner->Run(command("c" + std::to_string(i), text), nullptr);
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].get().exitCode, 0) << i;
}

// The watcher belongs to its run: a progress report is never made once Run has returned (it
// would reach the server after the final result).
TEST(RunnerTest, NoProgressReportAfterRunHasReturned) {
  RunnerOptions o = fastOptions();
  o.tick = 5ms;
  auto runner = NewRunner(o);
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  int calls = 0;
  int callsAfterReturn = 0;
  // The first report takes long enough for a quick command to end meanwhile.
  const Runner::Progress progress = [&](std::int64_t, std::string_view) {
    std::unique_lock lock(m);
    if (calls++ == 0) cv.wait_for(lock, 500ms, [&] { return returned; });
    if (returned) ++callsAfterReturn;
  };
  const Outcome r = runner->Run(command("quick", "printf a; sleep 0.05"), progress);
  {
    std::lock_guard lock(m);
    returned = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.output, "a");
  std::lock_guard lock(m);
  EXPECT_GE(calls, 1);
  EXPECT_EQ(callsAfterReturn, 0);
}

// An idle kill hits the command it was meant for, never the next one, even with the same id.
TEST(RunnerTest, IdleKillNeverReachesALaterCommandWithTheSameId) {
  RunnerOptions o = fastOptions();
  o.tick = 1ms;
  o.defaultIdle = 3ms;
  auto runner = NewRunner(o);
  for (int i = 0; i < 30; ++i) {
    // Ends by itself at about the moment its idle limit runs out.
    runner->Run(command("same", "sleep 0.003"), nullptr);
    Request next = command("same", "sleep 0.05; echo next");
    next.idleTimeoutSec = 60;
    const Outcome r = runner->Run(next, nullptr);
    ASSERT_EQ(r.exitCode, 0) << "round " << i;
    EXPECT_EQ(r.output, "next\n");
  }
}

// Runs one command as a user allowed no task beyond this process, prints its outcome on
// standard error and ends the process.
[[noreturn]] void runWithoutTasksToSpare() {
  const rlimit one{.rlim_cur = 1, .rlim_max = 1};
  if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0) {
    std::_Exit(2);
  }
  const Outcome r = NewRunner(fastOptions())->Run(command("t", "echo ran"), nullptr);
  std::fprintf(stderr, "[%s] [%s] %lld\n", r.error.c_str(), r.output.c_str(),
               static_cast<long long>(r.exitCode));
  std::_Exit(0);
}

// Without a thread to spare the command is not started at all, and says so.
TEST(RunnerTest, NoThreadToSpareIsAStartFailure) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to switch to a user with a task limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithoutTasksToSpare(), ::testing::ExitedWithCode(0),
              "\\[kommando starten: thread: resource temporarily unavailable\\] \\[\\] -1");
}

TEST(RunnerTest, IdleCommandIsKilledAfterItsLimit) {
  RunnerOptions o = fastOptions();
  o.defaultIdle = 300ms;
  auto runner = NewRunner(o);
  const auto start = steady_clock::now();
  const Outcome r = runner->Run(command("idle", "echo hi; sleep 30"), nullptr);
  const double took = secondsSince(start);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "hi\n");
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 3.0);
}

TEST(RunnerTest, IdleLimitFromTheCommandAndItsDefaults) {
  RunnerOptions o = fastOptions();
  o.defaultIdle = 300ms;
  auto runner = NewRunner(o);

  // Negative means the default (300 ms here): killed.
  Request c = command("neg", "sleep 30");
  c.idleTimeoutSec = -5;
  auto start = steady_clock::now();
  EXPECT_EQ(runner->Run(c, nullptr).exitCode, -1);
  EXPECT_LT(secondsSince(start), 3.0);

  // One second of its own: outlives the 300 ms default, killed after about 1 s.
  c = command("one", "sleep 30");
  c.idleTimeoutSec = 1;
  start = steady_clock::now();
  EXPECT_EQ(runner->Run(c, nullptr).exitCode, -1);
  const double took = secondsSince(start);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 4.0);

  // Too large for the clock: no idle limit at all, and no overflow into a negative one.
  for (std::int64_t huge : {INT64_MAX, std::int64_t{9223372037}}) {
    c = command("huge", "sleep 0.6; echo survived");
    c.idleTimeoutSec = huge;
    const Outcome r = runner->Run(c, nullptr);
    EXPECT_EQ(r.exitCode, 0) << huge;
    EXPECT_EQ(r.output, "survived\n") << huge;
  }
}

TEST(RunnerTest, GrowingOutputIsNotIdle) {
  RunnerOptions o = fastOptions();
  o.defaultIdle = 500ms;
  auto runner = NewRunner(o);
  const Outcome r = runner->Run(
      command("busy", "for i in 1 2 3 4 5 6 7 8 9 10; do echo $i; sleep 0.1; done"), nullptr);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
}

TEST(RunnerTest, ChildGetsOnlyTheStandardDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the command either.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  auto runner = NewRunner(fastOptions());
  const Outcome r = runner->Run(command("fd", "ls /proc/self/fd"), nullptr);
  ::close(leak);
  // 3 is the directory ls itself has open while listing.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
  const Outcome withStdin = runner->Run(command("fd2", "ls /proc/self/fd", "x"), nullptr);
  EXPECT_EQ(withStdin.output, "0\n1\n2\n3\n");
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
  const Outcome yes = runner->Run(command("yes", "yes | head -1"), nullptr);
  const Outcome status =
      runner->Run(command("status", "grep -E '^Sig(Ign|Blk):' /proc/self/status"), nullptr);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);

  // With SIGPIPE ignored, yes would complain about a broken pipe on its standard error.
  EXPECT_EQ(yes.output, "y\n");
  EXPECT_EQ(yes.exitCode, 0);
  EXPECT_EQ(status.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunnerTest, ChildRunsInANewSessionAsGroupLeader) {
  auto runner = NewRunner(fastOptions());
  // After the name in /proc/<pid>/stat: state, parent, process group, session.
  const Outcome r =
      runner->Run(command("sid", "set -- $(cut -d')' -f2 /proc/$$/stat); echo $$ $3 $4"), nullptr);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::istringstream in(r.output);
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
  const Outcome r =
      runner->Run(command("w1", "sleep 0.6; echo done"), [&calls](std::int64_t, std::string_view) {
        ++calls;
        throw std::runtime_error("progress broke");
      });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "done\n");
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
  const Outcome r = runner->Run(command("nostart", "echo hi"), progress.Callback());
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "kommando starten: /nonexistent/sh: no such file or directory");
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(r.truncated);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(progress.Counts().empty());
  // The runner is free again afterwards.
  runner->Cancel("nostart");
}

TEST(RunnerTest, RunnerMayGoRightAfterRun) {
  // The last reference goes away right after Run: nothing of the run is left to use it.
  for (int i = 0; i < 20; ++i) {
    const Outcome r = NewRunner(fastOptions())->Run(command("x", "echo $0"), nullptr);
    EXPECT_EQ(r.output, "/bin/sh\n");
  }
}

}  // namespace
}  // namespace zud::exec
