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
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.hpp"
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

// What the progress callback was given, and on which threads.
class ProgressLog {
 public:
  Runner::Progress Callback() {
    return [this](std::int64_t n, std::string_view kept) {
      counts_.push_back(n);
      keptSizes_.push_back(kept.size());
      keptPrefixes_.emplace_back(kept.substr(0, 16));
      threads_.insert(std::this_thread::get_id());
    };
  }
  const std::vector<std::int64_t>& Counts() const { return counts_; }
  const std::vector<std::size_t>& KeptSizes() const { return keptSizes_; }
  const std::vector<std::string>& KeptPrefixes() const { return keptPrefixes_; }
  const std::set<std::thread::id>& Threads() const { return threads_; }

 private:
  std::vector<std::int64_t> counts_;
  std::vector<std::size_t> keptSizes_;
  std::vector<std::string> keptPrefixes_;
  std::set<std::thread::id> threads_;
};

bool waitForFile(const std::filesystem::path& p) {
  return test::WaitUntil([&] { return std::filesystem::exists(p); }, 10s);
}

std::size_t threadCount() { return test::DirEntries("/proc/self/task").size(); }

// The pids a command prints on lines of their own as "pid <n>".
std::vector<pid_t> printedPids(std::string_view output) {
  std::vector<pid_t> pids;
  std::istringstream in{std::string(output)};
  std::string word;
  while (in >> word) {
    if (word == "pid" && in >> word) pids.push_back(std::stoi(word));
  }
  return pids;
}

// Orphans of the commands become children of this process while it lives, so that a killed
// one can be reaped here and is then gone without a doubt (kill(pid, 0) fails with ESRCH).
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
};

// Whether the process behind `pidfd` (opened while it ran) ends within the limit; if it does,
// it is reaped when it is a child of ours.
bool endsWithin(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  ::waitpid(pid, nullptr, 0);  // at once: it has ended (ECHILD when not ours)
  return true;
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
  // Reports while it runs: the count grows past the cap, the text handed along stops at it.
  const auto& counts = progress.Counts();
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), 5000000);
  EXPECT_EQ(progress.KeptSizes().back(), 4194304u);
  EXPECT_EQ(progress.KeptPrefixes().back(), std::string(16, 'z'));
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i], counts[i - 1]);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(progress.KeptSizes()[i], std::min<std::int64_t>(counts[i], 4194304)) << i;
  }
}

// Something the shell leaves running holds the output open: the run ends after the grace
// period (400 ms here), with the shell's own status when that is not 0.
TEST(RunnerTest, BackgroundProcessHoldingTheOutputAfterTheShellsEnd) {
  struct Case {
    std::string cmd;
    std::int64_t exitCode;
    std::string error;
  };
  const Case cases[] = {
      {"sleep 30 & echo $!", -1,
       "ausgabe nach ende des kommandos nicht geschlossen (wartezeit abgelaufen)"},
      {"sleep 30 & echo $!; exit 2", 2, ""},
  };
  auto runner = NewRunner(fastOptions());
  for (const Case& c : cases) {
    const auto start = steady_clock::now();
    const Outcome r = runner->Run(command("bg", c.cmd), nullptr);
    const double took = secondsSince(start);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.cmd;
    EXPECT_EQ(r.error, c.error) << c.cmd;
    EXPECT_GE(took, 0.4) << c.cmd;
    EXPECT_LT(took, 5.0) << c.cmd;
    ASSERT_FALSE(r.output.empty()) << c.cmd;
    ::kill(std::stoi(r.output), SIGKILL);
  }
  EXPECT_EQ(cases[0].error, kGraceExpiredText);
}

TEST(RunnerTest, BackgroundProcessThatClosesItsOutputEndsTheWaitEarly) {
  auto runner = NewRunner(fastOptions());
  const Outcome r = runner->Run(command("bg-late", "(sleep 0.1; echo late) &"), nullptr);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "late\n");
}

// Cancel and the idle kill end every process of the command's group: a pipeline, a
// background job and the shell, each asserted gone. A process that made a session of its own
// has left the group and survives.
TEST(RunnerTest, CancelAndIdleKillEndEveryProcessOfTheGroup) {
  const Subreaper subreaper;
  const std::string text =
      "sh -c 'echo pid $$ >&2; exec sleep 30' | sh -c 'echo pid $$; exec sleep 31' & "
      "sleep 32 & echo pid $!; echo pid $$; "
      "setsid sh -c 'echo survivor $$; exec sleep 33 >/dev/null 2>&1' </dev/null 2>&1 & wait";
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "idle kill");
    RunnerOptions o = fastOptions();
    o.tick = 1ms;
    o.defaultIdle = cancel ? 30s : 200ms;
    auto runner = NewRunner(o);
    std::vector<std::pair<pid_t, Fd>> group;
    pid_t survivor = 0;
    const Outcome r = runner->Run(command("g", text), [&](std::int64_t, std::string_view kept) {
      if (!group.empty() || !kept.contains("survivor ")) return;
      const auto pids = printedPids(kept);
      if (pids.size() < 4) return;  // the rest of the pipeline has not spoken yet
      for (const pid_t pid : pids) {
        group.emplace_back(pid, Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
      }
      survivor = std::stoi(std::string(kept.substr(kept.find("survivor ") + 9)));
      if (cancel) runner->Cancel("g");
    });
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(group.size(), 4u) << r.output;
    for (const auto& [pid, pidfd] : group) {
      ASSERT_TRUE(pidfd) << pid;
      EXPECT_TRUE(endsWithin(pid, pidfd.get(), 5s)) << "process " << pid << " outlived the kill";
      errno = 0;
      EXPECT_EQ(::kill(pid, 0), -1) << pid;
      EXPECT_EQ(errno, ESRCH) << pid;
      ::kill(pid, SIGKILL);  // what a broken kill left behind
    }
    ASSERT_GT(survivor, 0);
    EXPECT_EQ(::kill(survivor, 0), 0) << "a process in a session of its own survives";
    ::kill(survivor, SIGKILL);
    ::waitpid(survivor, nullptr, 0);
  }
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

// A command announced as the next to run is cancelled by a cancel that comes before Run: its
// shell is killed as soon as it exists, and the cancel does not outlive the command.
TEST(RunnerTest, CancelAfterExpectReachesTheCommandBeforeItsRun) {
  auto runner = NewRunner(fastOptions());
  runner->Expect("next");
  runner->Cancel("next");
  const auto began = steady_clock::now();
  const Outcome r = runner->Run(command("next", "echo ran; sleep 30"), nullptr);
  EXPECT_LT(steady_clock::now() - began, 20s);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "");
  // The same id later runs in full.
  EXPECT_EQ(runner->Run(command("next", "echo ran"), nullptr).output, "ran\n");
}

TEST(RunnerTest, CancelOfAWaitingCommandHasNoEffectOnIt) {
  test::TempDir dir;
  auto runner = NewRunner(fastOptions());
  const auto marker = dir / "first";
  const auto release = dir / "release";
  auto first = std::async(std::launch::async, [&] {
    return runner->Run(command("first", "touch " + marker.string() + "; while [ ! -e " +
                                            release.string() + " ]; do sleep 0.01; done; echo one"),
                       nullptr);
  });
  ASSERT_TRUE(waitForFile(marker));
  std::promise<pid_t> secondThread;
  auto second = std::async(std::launch::async, [&] {
    secondThread.set_value(::gettid());
    return runner->Run(command("second", "echo two"), nullptr);
  });
  ASSERT_TRUE(test::WaitThreadBlocked(secondThread.get_future().get()));
  runner->Cancel("second");
  test::WriteFile(release, "");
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

// Reports are made on the thread of Run, so none can come once Run has returned (it would
// reach the server after the final result), and a run costs no thread of its own.
TEST(RunnerTest, ReportsComeFromTheThreadOfRunWhichIsTheOnlyOne) {
  RunnerOptions o = fastOptions();
  o.tick = 1ms;
  auto runner = NewRunner(o);
  ProgressLog progress;
  const std::size_t before = threadCount();
  std::size_t during = 0;
  const Outcome r = runner->Run(command("t", "printf a; exec sleep 30"),
                                [&, log = progress.Callback()](std::int64_t n, std::string_view k) {
                                  log(n, k);
                                  if (during == 0) during = threadCount();
                                  runner->Cancel("t");
                                });
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(during, before);
  ASSERT_FALSE(progress.Counts().empty());
  EXPECT_EQ(progress.Threads(), std::set{std::this_thread::get_id()});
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

// Without a task to spare the shell cannot be started, and the outcome says so.
TEST(RunnerTest, NoTaskToSpareIsAStartFailure) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to switch to a user with a task limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithoutTasksToSpare(), ::testing::ExitedWithCode(0),
              "\\[kommando starten: /bin/sh: resource temporarily unavailable\\] \\[\\] -1");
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

// The request's own limit replaces the default (the rules of the limit are tested on the watch).
TEST(RunnerTest, IdleLimitOfTheRequestReplacesTheDefault) {
  RunnerOptions o = fastOptions();
  o.defaultIdle = 100ms;
  auto runner = NewRunner(o);
  Request c = command("own", "sleep 0.6; echo survived");
  c.idleTimeoutSec = 3600;
  const Outcome r = runner->Run(c, nullptr);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "survived\n");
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
