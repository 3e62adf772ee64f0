// Start-up after a connection, command dispatch, progress and result delivery, on a scripted
// MQTT session with the real command runner.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/client.hpp"
#include "agent/fakes.hpp"
#include "spool/spool.hpp"
#include "support/process.hpp"

namespace zud::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::LogCapture;
using testing::ManualTimers;

const std::string kRes = "zud/a/agent-1/res";
const std::string kStatus = "zud/a/agent-1/status";
const std::string kInv = "zud/a/agent-1/inv";

// A `uname` of our own first in the search path: it reports a kernel release surrounded by
// white space, or fails while the file "fail" exists next to it. Set up once, before any test
// starts a thread, since the environment is process-wide.
std::string fakeUnameDir;

void removeFakeUname() {
  std::remove((fakeUnameDir + "/fail").c_str());
  std::remove((fakeUnameDir + "/uname").c_str());
  rmdir(fakeUnameDir.c_str());
}

class FakeUname : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zud-agent-uname-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fakeUnameDir = tmpl;
    std::ofstream(fakeUnameDir + "/uname") << "#!/bin/sh\n"
                                           << "[ -e " << fakeUnameDir << "/fail ] && exit 3\n"
                                           << "[ \"$*\" = -r ] || exit 4\n"
                                           << "printf '  6.1.0-zud-test \\n\\t'\n";
    ASSERT_EQ(chmod((fakeUnameDir + "/uname").c_str(), 0755), 0);
    const char* path = getenv("PATH");
    std::string newPath = fakeUnameDir + ":" + (path ? path : "/usr/bin:/bin");
    ASSERT_EQ(setenv("PATH", newPath.c_str(), 1), 0);
  }
  void TearDown() override { removeFakeUname(); }
};
const auto* const kFakeUname = ::testing::AddGlobalTestEnvironment(new FakeUname);

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// The inventory as this host reports it with the fake `uname`.
std::string inventoryJson() {
  return R"j({"agent_version":"1.42.3 (Build 1933, 1244a6eae1a5)","hostname":")j" + hostName() +
         R"j(","kernel":"6.1.0-zud-test"})j";
}

config::Config testConfig() {
  return config::Config{.URL = "http://127.0.0.1:1883", .AgentID = "agent-1", .Secret = "s3cret"};
}

struct Harness {
  explicit Harness(Options options = {}) {
    options.timers = timers;
    client = NewClient(testConfig(), logs.logger(), "1.42.3 (Build 1933, 1244a6eae1a5)",
                       std::move(options));
    ClientTestPeer::setSession(*client, session);
  }
  // Connects the stored session as the MQTT client would after a connection whose
  // subscription the broker granted.
  void connect(mqtt::ConnId conn = 1) {
    auto o = ClientTestPeer::options(*client);
    ASSERT_TRUE(o.has_value());
    session->Adopt(*o);
    o->onConnect(*session, conn);
  }
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (auto& c : session->Publications(kRes)) out.push_back(c.payload);
    return out;
  }
  // Runs a marker command and waits for its result. Commands run one at a time in order of
  // arrival, so whatever the earlier ones were going to publish is out by then: the results
  // before the marker's are all there are.
  std::vector<std::string> resultsBeforeMarker() {
    session->Deliver(R"({"id":"marker","cmd":"true"})");
    const bool done = test::WaitUntil(
        [&] {
          const auto r = results();
          return !r.empty() && r.back() == kMarkerResult;
        },
        20s);
    EXPECT_TRUE(done) << "no result for the marker";
    auto r = results();
    if (done) r.pop_back();
    return r;
  }
  static constexpr std::string_view kMarkerResult = R"({"id":"marker","output":"","exit_code":0})";

  LogCapture logs;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  std::shared_ptr<Client> client;
};

constexpr const char* kMarkerStarted = "level=INFO msg=\"command started\" id=marker";
constexpr const char* kMarkerFinished =
    "level=INFO msg=\"command finished\" id=marker exit=0 truncated=false";

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "zud-agent-" + std::to_string(getpid()) + "-" + name;
}

// A command that runs until the file `gate` exists, or until this test process has gone: one
// that fails before it opens the gate leaves no shell behind.
std::string untilGate(const std::string& gate) {
  return "while [ ! -e " + gate + " ] && kill -0 " + std::to_string(getpid()) +
         " 2>/dev/null; do sleep 0.01; done";
}

bool waitFile(const std::string& path) {
  return test::WaitUntil([&] { return access(path.c_str(), F_OK) == 0; }, 20s);
}

TEST(OnConnect, SubscriptionIsMadeByTheSessionThenOnlineThenInventoryForThatConnection) {
  Harness h;
  auto o = ClientTestPeer::options(*h.client);
  ASSERT_TRUE(o.has_value());
  // The command topic is subscribed by the session itself, first on every connection; the
  // connect handler runs only once the broker granted it.
  ASSERT_EQ(o->subscriptions.size(), 1u);
  EXPECT_EQ(o->subscriptions[0].topic, "zud/a/agent-1/cmd");
  EXPECT_EQ(o->subscriptions[0].qos, 1);
  EXPECT_TRUE(o->subscriptions[0].handler);
  h.connect(7);

  auto calls = h.session->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "publish");
  EXPECT_EQ(calls[0].topic, kStatus);
  EXPECT_EQ(calls[0].payload, "online");
  EXPECT_EQ(calls[0].qos, 1);
  EXPECT_TRUE(calls[0].retained);
  EXPECT_EQ(calls[1].op, "publish");
  EXPECT_EQ(calls[1].topic, kInv);
  EXPECT_EQ(calls[1].qos, 1);
  EXPECT_FALSE(calls[1].retained);
  EXPECT_EQ(calls[1].payload, inventoryJson());
  // Both belong to connection 7: never re-sent on a later one ahead of its subscription.
  EXPECT_EQ(calls[0].onlyOn, std::optional<mqtt::ConnId>(7));
  EXPECT_EQ(calls[1].onlyOn, std::optional<mqtt::ConnId>(7));
  EXPECT_EQ(h.logs.Lines(), std::vector<std::string>{"level=INFO msg=\"connected to zud server\" "
                                                     "broker=ws://127.0.0.1:1883/mqtt"});
}

TEST(OnConnect, EveryConnectionRepeatsStartUp) {
  Harness h;
  h.connect(1);
  h.connect(2);
  auto calls = h.session->Calls();
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[2 * i].payload, "online");
    EXPECT_EQ(calls[2 * i].onlyOn, std::optional<mqtt::ConnId>(i + 1));
    EXPECT_EQ(calls[2 * i + 1].topic, kInv);
  }
}

TEST(Inventory, KernelReleaseIsTrimmedAndEmptyWhenUnameFails) {
  Harness h;
  auto inv = ClientTestPeer::inventory(*h.client);
  EXPECT_EQ(inv.AgentVersion, "1.42.3 (Build 1933, 1244a6eae1a5)");
  EXPECT_EQ(inv.Hostname, hostName());
  EXPECT_EQ(inv.Kernel, "6.1.0-zud-test");

  std::ofstream(fakeUnameDir + "/fail") << "";
  auto failed = ClientTestPeer::inventory(*h.client);
  std::remove((fakeUnameDir + "/fail").c_str());
  EXPECT_EQ(failed.Kernel, "");
  EXPECT_EQ(failed.Hostname, hostName());
  h.connect();
  auto inv2 = h.session->Publications(kInv);
  ASSERT_EQ(inv2.size(), 1u);
  EXPECT_EQ(inv2[0].payload, inventoryJson());
}

TEST(HandleCommand, RunsCommandAndDeliversFinalResult) {
  Harness h;
  h.connect();
  h.session->Deliver(R"({"id":"c1","cmd":"cat; echo '<&>' >&2; exit 3","stdin":"in\n"})");
  ASSERT_TRUE(h.session->WaitPublications(kRes, 1));
  ASSERT_TRUE(h.logs.WaitLines(3));
  EXPECT_EQ(h.results(), std::vector<std::string>{
                             R"({"id":"c1","output":"in\n\u003c\u0026\u003e\n","exit_code":3})"});
  auto res = h.session->Publications(kRes);
  EXPECT_EQ(res[0].qos, 1);
  EXPECT_FALSE(res[0].retained);
  EXPECT_EQ(res[0].replaces, nullptr);
  EXPECT_EQ(h.logs.Lines(), (std::vector<std::string>{
                                "level=INFO msg=\"connected to zud server\" "
                                "broker=ws://127.0.0.1:1883/mqtt",
                                "level=INFO msg=\"command started\" id=c1",
                                "level=INFO msg=\"command finished\" id=c1 exit=3 truncated=false",
                            }));
}

TEST(HandleCommand, DropsWhatIsNotACommandWithAnId) {
  Harness h;
  h.connect();
  const std::string marker = tempPath("dropped");
  std::remove(marker.c_str());
  const std::string touch = "touch " + marker;
  const std::vector<std::string> dropped = {
      "",
      "not json",
      "[]",
      "null",
      R"({"cmd":")" + touch + R"("})",
      R"({"id":"","cmd":")" + touch + R"("})",
      R"({"id":null,"cmd":")" + touch + R"("})",
      R"({"id":7,"cmd":")" + touch + R"("})",
      R"({"id":"d1","cmd":")" + touch + R"(","idle_timeout_sec":"5"})",
      R"({"id":"d2","cmd":")" + touch + R"(","idle_timeout_sec":30.0})",
      R"({"id":"d3","cmd":")" + touch + R"(","cancel":"yes"})",
      R"({"id":"d4","cmd":")" + touch + R"("} trailing)",
      "\xff\xfe",
  };
  for (auto& p : dropped) h.session->Deliver(p);
  // A command after the dropped ones shows that they left no trace before it.
  h.session->Deliver(R"({"ID":"ok","cmd":"printf ok","extra":[1,2]})");
  EXPECT_EQ(h.resultsBeforeMarker(),
            std::vector<std::string>{R"({"id":"ok","output":"ok","exit_code":0})"});
  EXPECT_EQ(h.logs.Lines(), (std::vector<std::string>{
                                "level=INFO msg=\"connected to zud server\" "
                                "broker=ws://127.0.0.1:1883/mqtt",
                                "level=INFO msg=\"command started\" id=ok",
                                "level=INFO msg=\"command finished\" id=ok exit=0 truncated=false",
                                kMarkerStarted,
                                kMarkerFinished,
                            }));
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a dropped message ran";
}

TEST(HandleCommand, CancelKillsTheRunningCommandAndStartsNothing) {
  Harness h;
  h.connect();
  const std::string started = tempPath("cancel-started");
  const std::string other = tempPath("cancel-other");
  std::remove(started.c_str());
  std::remove(other.c_str());
  h.session->Deliver(R"({"id":"long 1","cmd":"touch )" + started + R"(; exec sleep 60"})");
  ASSERT_TRUE(waitFile(started));
  // Everything but the id of a cancel message is ignored.
  h.session->Deliver(R"({"id":"long 1","cancel":true,"cmd":"touch )" + other + R"("})");
  EXPECT_EQ(h.resultsBeforeMarker(),
            std::vector<std::string>{R"({"id":"long 1","output":"","exit_code":-1})"});
  EXPECT_EQ(h.logs.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"connected to zud server\" broker=ws://127.0.0.1:1883/mqtt",
                "level=INFO msg=\"command started\" id=\"long 1\"",
                "level=INFO msg=\"command aborted (server instruction)\" id=\"long 1\"",
                "level=INFO msg=\"command finished\" id=\"long 1\" exit=-1 truncated=false",
                kMarkerStarted,
                kMarkerFinished,
            }));
  EXPECT_NE(access(other.c_str(), F_OK), 0);
  std::remove(started.c_str());
}

// A cancel of a command still waiting for its turn: it never runs and is answered like a
// command killed while it ran; the command before it is left alone.
TEST(HandleCommand, CancelOfAWaitingCommandAnswersItAndItNeverRuns) {
  Harness h;
  h.connect();
  const std::string gate = tempPath("cancel-queued-gate");
  const std::string ran = tempPath("cancel-queued-ran");
  std::remove(gate.c_str());
  std::remove(ran.c_str());
  h.session->Deliver(R"({"id":"first","cmd":")" + untilGate(gate) + R"("})");
  h.session->Deliver(R"({"id":"queued","cmd":"touch )" + ran + R"("})");
  ASSERT_TRUE(h.logs.WaitLine("level=INFO msg=\"command started\" id=first"));
  h.session->Deliver(R"({"id":"queued","cancel":true})");
  ASSERT_TRUE(h.session->WaitPublications(kRes, 1));
  EXPECT_EQ(h.results(), std::vector<std::string>{R"({"id":"queued","output":"","exit_code":-1})"});
  std::ofstream(gate) << "";
  ASSERT_TRUE(h.session->WaitPublications(kRes, 2));
  std::remove(gate.c_str());
  // A marker command behind both: once it is answered, the cancelled one would have run.
  h.session->Deliver(R"({"id":"marker","cmd":"true"})");
  ASSERT_TRUE(h.session->WaitPublications(kRes, 3));
  EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the cancelled command ran";
  EXPECT_EQ(h.results(),
            (std::vector<std::string>{R"({"id":"queued","output":"","exit_code":-1})",
                                      R"({"id":"first","output":"","exit_code":0})",
                                      R"({"id":"marker","output":"","exit_code":0})"}));
  const auto lines = h.logs.Lines();
  const std::vector<std::string> cancelled = {
      "level=INFO msg=\"command aborted (server instruction)\" id=queued",
      "level=INFO msg=\"command finished\" id=queued exit=-1 truncated=false"};
  auto at = std::ranges::search(lines, cancelled);
  EXPECT_FALSE(at.empty()) << "log lines of a cancelled command";
  EXPECT_EQ(std::ranges::count(lines, "level=INFO msg=\"command started\" id=queued"), 0);
  std::remove(ran.c_str());
}

TEST(HandleCommand, CancelOfUnknownIdOnlyLogs) {
  Harness h;
  h.connect();
  h.session->Deliver(R"({"id":"nothing-runs","cancel":true})");
  EXPECT_EQ(h.logs.Lines().back(),
            "level=INFO msg=\"command aborted (server instruction)\" id=nothing-runs");
  EXPECT_TRUE(h.resultsBeforeMarker().empty());
}

// A command's own idle limit reaches the runner through the client: with a default of an hour,
// one second of silence ends it.
TEST(HandleCommand, IdleTimeoutOfTheCommandEndsIt) {
  Options opts;
  opts.runner.tick = 100ms;
  opts.runner.defaultIdle = std::chrono::hours(1);
  Harness h(opts);
  h.connect();
  h.session->Deliver(R"({"id":"idle","cmd":"echo hi; exec sleep 60","idle_timeout_sec":1})");
  ASSERT_TRUE(h.logs.WaitLine("level=INFO msg=\"command finished\" id=idle exit=-1 truncated=false",
                              20000ms));
  auto res = h.resultsBeforeMarker();
  ASSERT_FALSE(res.empty());
  EXPECT_EQ(res.back(), R"({"id":"idle","output":"hi\n","exit_code":-1})");
  res.pop_back();
  for (const auto& r : res) {
    EXPECT_EQ(r, R"({"id":"idle","output":"","exit_code":0,"progress":true,"output_bytes":3})");
  }
}

TEST(HandleCommand, CommandsRunOneAtATimeAndEachDeliversOnce) {
  Harness h;
  h.connect();
  const std::string lock = tempPath("one-at-a-time");
  std::remove(lock.c_str());
  // Each command fails when it finds another one running.
  const std::string body = "set -C; : > " + lock + " || exit 9; sleep 0.05; rm " + lock;
  constexpr int kCommands = 8;
  std::vector<std::thread> senders;
  for (int i = 0; i < kCommands; ++i) {
    senders.emplace_back([&, i] {
      h.session->Deliver(R"({"id":"n)" + std::to_string(i) + R"(","cmd":")" + body + R"("})");
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(h.session->WaitPublications(kRes, kCommands));
  auto results = h.resultsBeforeMarker();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCommands));
  std::sort(results.begin(), results.end());
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(results[i], R"({"id":"n)" + std::to_string(i) + R"(","output":"","exit_code":0})");
  }
}

TEST(HandleCommand, WaitingCommandsHoldNoThreadAndRunInOrderOfArrival) {
  Harness h;
  h.connect();
  const std::string gate = tempPath("gate");
  std::remove(gate.c_str());
  const long before = testing::ThreadCount();
  h.session->Deliver(R"({"id":"q0","cmd":")" + untilGate(gate) + R"("})");
  constexpr int kWaiting = 100;
  for (int i = 1; i <= kWaiting; ++i) {
    h.session->Deliver(R"({"id":"q)" + std::to_string(i) + R"(","cmd":"printf )" +
                       std::to_string(i) + R"("})");
  }
  // Every message was handled at once; the first command still runs, the others wait.
  EXPECT_TRUE(h.results().empty());
  const long during = testing::ThreadCount();
  std::ofstream(gate) << "";
  ASSERT_TRUE(h.session->WaitPublications(kRes, kWaiting + 1));
  std::remove(gate.c_str());
  // The command worker and the runner's wait for the shell.
  EXPECT_LE(during - before, 2);
  std::vector<std::string> want = {R"({"id":"q0","output":"","exit_code":0})"};
  for (int i = 1; i <= kWaiting; ++i) {
    want.push_back(R"({"id":"q)" + std::to_string(i) + R"(","output":")" + std::to_string(i) +
                   R"(","exit_code":0})");
  }
  EXPECT_EQ(h.results(), want);
}

// As a user allowed no task beyond this process: a command for which no thread can be had is
// answered all the same. Prints the results and log lines on standard error.
[[noreturn]] void commandWithoutTasksToSpare() {
  Harness h;
  h.connect();  // runs `uname` while processes can still be made
  // This process is a re-run of the test program that ends without tearing down: the fake
  // `uname` it made for itself goes now, while it may still remove it.
  removeFakeUname();
  const rlimit one{.rlim_cur = 1, .rlim_max = 1};
  if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0) {
    std::_Exit(2);
  }
  h.session->Deliver(R"({"id":"c1","cmd":"echo ran"})");
  for (auto& r : h.results()) std::fprintf(stderr, "result %s\n", r.c_str());
  for (auto& l : h.logs.Lines()) std::fprintf(stderr, "log %s\n", l.c_str());
  std::_Exit(0);
}

TEST(HandleCommand, CommandWithoutAThreadGetsAnErrorResult) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch to a user with a task limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(commandWithoutTasksToSpare(), ::testing::ExitedWithCode(0),
              "result \\{\"id\":\"c1\",\"output\":\"\",\"exit_code\":-1,\"error\":\"kommando "
              "starten: thread: resource temporarily unavailable\"\\}\n"
              "log level=INFO msg=\"connected to zud server\" broker=ws://127.0.0.1:1883/mqtt\n"
              "log level=INFO msg=\"command started\" id=c1\n"
              "log level=INFO msg=\"command finished\" id=c1 exit=-1 truncated=false\n$");
}

TEST(Progress, ReportsByteCountWhileTheCommandRuns) {
  Options opts;
  opts.runner.tick = 200ms;
  Harness h(opts);
  h.connect();
  h.session->Deliver(R"({"id":"p1","cmd":"printf abc; sleep 0.9; printf de"})");
  ASSERT_TRUE(h.logs.WaitLine("level=INFO msg=\"command finished\" id=p1 exit=0 truncated=false"));
  ASSERT_TRUE(h.session->WaitPublications(kRes, 2));
  auto res = h.resultsBeforeMarker();
  ASSERT_GE(res.size(), 3u);
  EXPECT_EQ(res.back(), R"({"id":"p1","output":"abcde","exit_code":0})");
  // The count so far at every tick: 3 while the shell sleeps; on a busy machine a tick may
  // also come between the last bytes and the end of the command.
  const auto report = [](int n) {
    return R"({"id":"p1","output":"","exit_code":0,"progress":true,"output_bytes":)" +
           std::to_string(n) + "}";
  };
  EXPECT_EQ(res[0], report(3));
  for (std::size_t i = 1; i + 1 < res.size(); ++i) {
    EXPECT_TRUE(res[i] == report(3) || (res[i] == report(5) && res[i + 1] != report(3)))
        << i << ": " << res[i];
  }
  for (auto& c : h.session->Publications(kRes)) {
    EXPECT_EQ(c.qos, 1);
    EXPECT_FALSE(c.retained);
  }
}

// Once the final result is out, no progress report for the command follows: a report that is
// slow to hand over holds the command's end back instead of overtaking it.
TEST(Progress, NeverFollowsTheFinalResult) {
  Options opts;
  opts.runner.tick = 5ms;
  Harness h(opts);
  h.connect();
  std::mutex m;
  std::condition_variable cv;
  bool finalOut = false;
  bool firstProgress = true;
  int progressAfterFinal = 0;
  h.session->SetPublishScript([&](const FakeSession::Call& c) {
    c.token->Complete();
    // Only the command's own: the marker command behind it reports too.
    if (c.topic != kRes || !c.payload.starts_with(R"({"id":"p1",)")) return;
    std::unique_lock lock(m);
    if (c.payload.find(R"("progress":true)") == std::string::npos) {
      finalOut = true;
      cv.notify_all();
      return;
    }
    if (firstProgress) {
      firstProgress = false;
      cv.wait_for(lock, 500ms, [&] { return finalOut; });
    }
    if (finalOut) ++progressAfterFinal;
  });
  h.session->Deliver(R"({"id":"p1","cmd":"printf abc; sleep 0.05"})");
  ASSERT_TRUE(h.logs.WaitLine("level=INFO msg=\"command finished\" id=p1 exit=0 truncated=false"));
  ASSERT_TRUE(h.session->WaitPublications(kRes, 2));
  std::vector<std::string> res;  // the command's own, without the marker's reports
  for (auto& r : h.resultsBeforeMarker()) {
    if (r.starts_with(R"({"id":"p1",)")) res.push_back(std::move(r));
  }
  std::lock_guard lock(m);
  EXPECT_FALSE(firstProgress);
  EXPECT_EQ(progressAfterFinal, 0);
  ASSERT_FALSE(res.empty());
  EXPECT_EQ(res.back(), R"({"id":"p1","output":"abc","exit_code":0})");
}

// A report the broker has not acknowledged when the command ends is withdrawn before the final
// result goes out: it would otherwise follow the result on some later connection.
TEST(Progress, KeptReportIsWithdrawnWithTheFinalResult) {
  Options opts;
  opts.runner.tick = 20ms;
  Harness h(opts);
  h.connect();
  h.session->SetPublishScript([](const FakeSession::Call& c) {
    if (c.payload.find(R"("progress":true)") == std::string::npos) c.token->Complete();
  });
  h.session->Deliver(R"({"id":"p1","cmd":"printf abc; sleep 0.3"})");
  ASSERT_TRUE(h.logs.WaitLine("level=INFO msg=\"command finished\" id=p1 exit=0 truncated=false"));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const auto r = h.results();
        return !r.empty() && r.back() == R"({"id":"p1","output":"abc","exit_code":0})";
      },
      20s));
  const auto calls = h.session->Calls();
  std::optional<std::size_t> lastReport, withdrawn, final;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == "withdraw") withdrawn = i;
    if (calls[i].op != "publish" || calls[i].topic != kRes) continue;
    if (calls[i].payload.find(R"("progress":true)") != std::string::npos) {
      lastReport = i;
    } else {
      final = i;
    }
  }
  ASSERT_TRUE(lastReport && final);
  ASSERT_TRUE(withdrawn) << "the kept report stays";
  EXPECT_EQ(calls[*withdrawn].token, calls[*lastReport].token);
  EXPECT_LT(*lastReport, *withdrawn);
  EXPECT_LT(*withdrawn, *final);
}

TEST(Progress, ZeroBytesLeavesTheCountOut) {
  Harness h;
  ClientTestPeer::publishProgress(*h.client, "z", 0);
  ClientTestPeer::publishProgress(*h.client, "z", 4194305);
  EXPECT_EQ(h.results(),
            (std::vector<std::string>{
                R"({"id":"z","output":"","exit_code":0,"progress":true})",
                R"({"id":"z","output":"","exit_code":0,"progress":true,"output_bytes":4194305})",
            }));
}

// During an outage the MQTT client keeps each report until it is acknowledged: a newer report
// takes the place of the command's pending one instead of joining it.
TEST(Progress, NewerReportReplacesThePendingOneOnly) {
  Harness h;
  h.session->SetPublishScript([](const FakeSession::Call&) {});  // nothing is acknowledged
  auto first = ClientTestPeer::publishProgress(*h.client, "p", 10);
  auto second = ClientTestPeer::publishProgress(*h.client, "p", 20, first);
  ASSERT_TRUE(first && second);
  second->Complete();  // the link came back and the broker took it
  auto third = ClientTestPeer::publishProgress(*h.client, "p", 30, second);
  const auto calls = h.session->Publications(kRes);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].replaces, nullptr);
  EXPECT_EQ(calls[1].replaces, first);
  EXPECT_EQ(calls[2].replaces, nullptr);
  EXPECT_EQ(calls[2].payload,
            R"({"id":"p","output":"","exit_code":0,"progress":true,"output_bytes":30})");
}

const wire::Result kResult{
    .ID = "r1", .Output = "x", .ExitCode = 2, .Error = "", .Truncated = true};
const std::string kResultJson = R"({"id":"r1","output":"x","exit_code":2,"truncated":true})";

// Like the MQTT client: a copy that a new attempt replaces completes with an error.
void completeReplaced(const FakeSession::Call& c) {
  if (c.replaces) c.replaces->Complete(Error("replaced by a newer copy"));
}

// Delivery runs on the timers alone: the clock below moves only when a test advances it, and
// publishResult returns at once.
TEST(PublishResult, DeliveredOnFirstAcknowledgement) {
  Harness h;
  ClientTestPeer::publishResult(*h.client, kResult);
  h.timers->Advance(3h);
  auto res = h.session->Publications(kRes);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].payload, kResultJson);
  EXPECT_EQ(res[0].qos, 1);
  EXPECT_FALSE(res[0].retained);
  EXPECT_EQ(res[0].replaces, nullptr);
  EXPECT_TRUE(h.logs.Lines().empty());
  EXPECT_EQ(h.timers->Pending(), 0u);
}

// The result is encoded once: every attempt hands the MQTT client the same packet, whose payload
// is the result's JSON, also for the largest and the most escaped output.
TEST(PublishResult, EveryAttemptSharesTheOneEncodedPacket) {
  Harness h;
  h.session->SetPublishScript(completeReplaced);  // never acknowledged
  wire::Result r{.ID = "nul", .Output = std::string(4 * 1024 * 1024, '\0'), .Truncated = true};
  const auto want = wire::Encode(r);
  ASSERT_TRUE(want);
  ClientTestPeer::publishResult(*h.client, r);
  h.timers->Advance(35s);
  h.timers->Advance(35s);
  const auto res = h.session->Publications(kRes);
  ASSERT_EQ(res.size(), 3u);
  for (const auto& c : res) {
    ASSERT_NE(c.publication, nullptr);
    EXPECT_EQ(c.publication, res[0].publication);
    EXPECT_EQ(c.qos, 1);
    EXPECT_FALSE(c.retained);
  }
  EXPECT_TRUE(res[0].payload == *want);
  EXPECT_EQ(
      want->size(),
      4 * 1024 * 1024 * 6 +
          std::string_view(R"({"id":"nul","output":"","exit_code":0,"truncated":true})").size());
}

TEST(PublishResult, UnacknowledgedAttemptIsReplacedByTheNextAfterThirtyFiveSeconds) {
  Harness h;
  // The first two copies are never acknowledged, the third is.
  h.session->SetPublishScript([&](const FakeSession::Call& c) {
    completeReplaced(c);
    if (h.session->Publications(kRes).size() == 3) c.token->Complete();
  });
  ClientTestPeer::publishResult(*h.client, kResult);
  const std::pair<std::chrono::seconds, std::size_t> steps[] = {{0s, 1},  {34s, 1}, {1s, 2},
                                                                {34s, 2}, {1s, 3},  {3h, 3}};
  for (const auto& [advance, copies] : steps) {
    h.timers->Advance(advance);
    EXPECT_EQ(h.session->Publications(kRes).size(), copies) << advance.count();
  }
  auto res = h.session->Publications(kRes);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0].replaces, nullptr);
  EXPECT_EQ(res[1].replaces, res[0].token);
  EXPECT_EQ(res[2].replaces, res[1].token);
  for (auto& c : res) {
    EXPECT_EQ(c.payload, kResultJson);
    EXPECT_EQ(c.qos, 1);
    EXPECT_FALSE(c.retained);
  }
  EXPECT_TRUE(h.logs.Lines().empty());
}

TEST(PublishResult, FailedAttemptIsRetriedAfterThePauseAlone) {
  Harness h;
  h.session->SetPublishScript([&](const FakeSession::Call& c) {
    const bool first = h.session->Publications(kRes).size() == 1;
    c.token->Complete(first ? std::optional<Error>(Error("not connected")) : std::nullopt);
  });
  ClientTestPeer::publishResult(*h.client, kResult);
  h.timers->Advance(4999ms);
  EXPECT_EQ(h.session->Publications(kRes).size(), 1u);
  h.timers->Advance(1ms);  // a failure does not wait out the attempt's 30 s
  EXPECT_EQ(h.session->Publications(kRes).size(), 2u);
  h.timers->Advance(3h);
  EXPECT_EQ(h.session->Publications(kRes).size(), 2u);
  EXPECT_TRUE(h.logs.Lines().empty());
}

TEST(PublishResult, OutcomeDuringThePause) {
  struct Case {
    std::optional<Error> outcome;  // of the first copy, 32 s after it was published
    std::size_t copies;            // at 3 h
  };
  const Case cases[] = {
      {std::nullopt, 1},              // an acknowledgement during the pause ends delivery
      {Error("connection lost"), 2},  // a failure changes nothing: the next attempt comes at 35 s
  };
  for (const Case& c : cases) {
    Harness h;
    h.session->SetPublishScript([&](const FakeSession::Call& call) {
      if (call.replaces) call.token->Complete();  // the second copy is acknowledged
    });
    ClientTestPeer::publishResult(*h.client, kResult);
    h.timers->Advance(32s);
    h.session->Publications(kRes)[0].token->Complete(c.outcome);
    h.timers->Advance(2999ms);
    EXPECT_EQ(h.session->Publications(kRes).size(), 1u);
    h.timers->Advance(3h);
    EXPECT_EQ(h.session->Publications(kRes).size(), c.copies);
    EXPECT_TRUE(h.logs.Lines().empty());
  }
}

TEST(PublishResult, GivesUpAfterTwoHoursAndWithdrawsTheLastCopy) {
  Harness h;
  h.session->SetPublishScript(completeReplaced);  // never acknowledged
  ClientTestPeer::publishResult(*h.client, kResult);
  // Attempts start every 35 s while less than 7200 s have passed: at 0 s, 35 s ... 7175 s.
  h.timers->Advance(7209s);
  auto res = h.session->Publications(kRes);
  EXPECT_EQ(res.size(), 206u);
  EXPECT_TRUE(h.logs.Lines().empty());
  // The deadline is looked at before an attempt only: the warning comes at 7210 s.
  h.timers->Advance(1s);
  EXPECT_EQ(h.logs.Lines(),
            std::vector<std::string>{
                "level=WARN msg=\"result could not be delivered (giving up)\" id=r1"});
  h.timers->Advance(24h);
  EXPECT_EQ(h.session->Publications(kRes).size(), res.size()) << "published after giving up";
  EXPECT_EQ(h.logs.Lines().size(), 1u);
  for (std::size_t i = 1; i < res.size(); ++i) EXPECT_EQ(res[i].replaces, res[i - 1].token);
  // No copy stays behind to go out some day after its window.
  auto calls = h.session->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "withdraw");
  EXPECT_EQ(calls.back().token, res.back().token);
  EXPECT_EQ(h.timers->Pending(), 0u);
}

// The broker would not take the result (the connection ended each time it was on its way): a
// small result for the same id tells the server so, and nothing more is tried with the big one.
TEST(PublishResult, ResultTheBrokerWouldNotTakeIsReplacedByAnErrorResult) {
  Harness h;
  h.session->SetPublishScript([&](const FakeSession::Call& c) {
    const bool big = c.payload == kResultJson;
    c.token->Complete(big ? std::optional<Error>(Error(std::string(mqtt::kNotAccepted)))
                          : std::nullopt);
  });
  ClientTestPeer::publishResult(*h.client, kResult);
  h.timers->Advance(3h);
  auto res = h.session->Publications(kRes);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].payload, kResultJson);
  const auto size = res[0].publication->Size();
  EXPECT_EQ(res[1].payload, R"({"id":"r1","output":"","exit_code":-1,"error":"ergebnis vom broker )"
                            R"(nicht angenommen ()" +
                                std::to_string(size) + R"x( bytes)"})x");
  // The error result is never replaced itself: it waits for its window like any result.
  EXPECT_TRUE(res[0].refusable);
  EXPECT_FALSE(res[1].refusable);
  EXPECT_EQ(
      h.logs.Lines(),
      std::vector<std::string>{"level=WARN msg=\"result not accepted by the broker\" id=r1 bytes=" +
                               std::to_string(size)});
}

TEST(PublishResult, CommandWorkerServesTheNextWhileAResultIsRetried) {
  Harness h;
  // Copies of "slow" stay unacknowledged until the second command's result has gone out.
  std::atomic<bool> release = false;
  h.session->SetPublishScript([&](const FakeSession::Call& c) {
    if (c.topic != kRes) {
      c.token->Complete();
    } else if (c.payload.find(R"("id":"slow")") == std::string::npos) {
      c.token->Complete();
      release = true;
    } else if (release) {
      c.token->Complete();
    }
  });
  h.connect();
  const std::string gate = tempPath("hold-gate");
  std::remove(gate.c_str());
  h.session->Deliver(R"({"id":"slow","cmd":"true"})");
  h.session->Deliver(R"({"id":"fast","cmd":"true"})");
  // Once a third command runs, the worker is done with the first two: the clock can move
  // without racing their first attempts.
  h.session->Deliver(R"({"id":"hold","cmd":")" + untilGate(gate) + R"("})");
  ASSERT_TRUE(h.logs.WaitLine("level=INFO msg=\"command started\" id=hold"));
  ASSERT_TRUE(release);
  h.timers->Advance(35s);
  h.timers->Advance(3h);
  EXPECT_EQ(h.results(), (std::vector<std::string>{R"({"id":"slow","output":"","exit_code":0})",
                                                   R"({"id":"fast","output":"","exit_code":0})",
                                                   R"({"id":"slow","output":"","exit_code":0})"}));
  std::ofstream(gate) << "";
  ASSERT_TRUE(h.session->WaitPublications(kRes, 4));
  std::remove(gate.c_str());
}

// A restart with the exec replaced by one that fails and notes what it found (`look`) when
// it was called.
struct FakeExec {
  std::function<std::string()> look;
  std::mutex mu;
  std::vector<std::string> seen;

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

Options restartOptions(const std::shared_ptr<FakeExec>& fake) {
  Options o;
  o.restart = Restart{.executable = "/opt/zud/zud-agent",
                      .args = {"/opt/zud/zud-agent", "run"},
                      .offlineWait = 1s,
                      .offlineGrace = 0s,
                      .exec = [fake](const Restart& r) {
                        std::lock_guard lock(fake->mu);
                        fake->seen.push_back(fake->look());
                        return Error("execve " + r.executable + ": kaputt");
                      }};
  return o;
}

// Connects, starts the command "long", which runs until `gate` exists, and asks for a restart.
void restartDuringALongCommand(Harness& h, const std::filesystem::path& gate) {
  h.connect();
  h.session->Deliver(R"({"id":"long","cmd":"while [ ! -e )" + gate.string() +
                     R"( ]; do sleep 0.01; done"})");
  ASSERT_TRUE(h.logs.WaitLine("level=INFO msg=\"command started\" id=long"));
  h.client->RequestRestart();
}

std::vector<std::string> payloads(const std::vector<FakeSession::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.payload);
  return out;
}

TEST(Restart, WaitsForTheRunningCommandThenHandsTheWaitingOnesOverAndServesOnWhenTheExecFails) {
  test::TempDir dir;
  auto fake = std::make_shared<FakeExec>();
  Options options = restartOptions(fake);
  options.spool = std::make_shared<spool::Options>(spool::Options{.dir = (dir / "spool").string()});
  Harness h(options);
  auto spool = spool::Spool::Open(*options.spool, "agent-1", h.logs.logger());
  ASSERT_TRUE(spool.has_value());
  ClientTestPeer::setSpool(*h.client, *spool);
  const auto gate = dir / "gate", ran = dir / "ran";
  fake->look = [&] { return test::ReadFile(dir / "spool/handoff") + "|" + test::ReadFile(ran); };
  ASSERT_NO_FATAL_FAILURE(restartDuringALongCommand(h, gate));
  h.session->Deliver(R"({"id":"q1","cmd":"echo q1 >> )" + ran.string() + R"(","stdin":"x\ny"})");

  // Told once the restart has waited its patience; the command goes on, nothing else runs.
  h.timers->Advance(15min);
  EXPECT_TRUE(
      h.logs.WaitLine("level=WARN msg=\"restart waits for the running command\" id=long queued=1"));
  EXPECT_TRUE(fake->Seen().empty());
  test::WriteFile(gate, "");

  ASSERT_TRUE(h.session->WaitPublications(kRes, 2));
  ASSERT_EQ(fake->Seen().size(), 1u) << ::testing::PrintToString(h.logs.Lines());
  const std::string at = fake->Seen()[0];
  EXPECT_TRUE(at.starts_with(R"({"key":)")) << at;
  EXPECT_TRUE(at.ends_with(R"(,"id":"q1","cmd":"echo q1 \u003e\u003e )" + ran.string() +
                           R"(","stdin":"x\ny","idle_timeout_sec":0})" + "\n|"))
      << at;
  // The running command's result went out before the host said it was going; after the failed
  // exec it is back, and the waiting command ran here, once.
  EXPECT_EQ(payloads(h.session->Publications(kRes)),
            (std::vector<std::string>{R"({"id":"long","output":"","exit_code":0})",
                                      R"({"id":"q1","output":"","exit_code":0})"}));
  EXPECT_EQ(payloads(h.session->Publications(kStatus)),
            (std::vector<std::string>{"online", "offline", "online"}));
  const auto calls = h.session->Calls();
  const auto index = [&](const std::string& payload) {
    return std::ranges::find_if(calls, [&](const auto& c) { return c.payload == payload; }) -
           calls.begin();
  };
  EXPECT_LT(index(R"({"id":"long","output":"","exit_code":0})"), index("offline"));
  EXPECT_EQ(test::ReadFile(ran), "q1\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "spool/handoff"));
  const auto lines = h.logs.Lines();
  const std::vector<std::string> restart = {
      "level=INFO msg=restarting executable=/opt/zud/zud-agent queued=1",
      "level=WARN msg=\"restart failed\" error=\"execve /opt/zud/zud-agent: kaputt\""};
  EXPECT_FALSE(std::ranges::search(lines, restart).empty());
  EXPECT_EQ(std::ranges::count(lines,
                               "level=INFO msg=\"restart requested\" "
                               "executable=/opt/zud/zud-agent"),
            1);
}

TEST(Restart, WithoutASpoolTheWaitingCommandsRunFirst) {
  test::TempDir dir;
  auto fake = std::make_shared<FakeExec>();
  Harness h(restartOptions(fake));
  const auto gate = dir / "gate", ran = dir / "ran";
  fake->look = [&] { return test::ReadFile(dir / "handoff") + "|" + test::ReadFile(ran); };
  ASSERT_NO_FATAL_FAILURE(restartDuringALongCommand(h, gate));
  for (const char* id : {"q1", "q2"}) {
    h.session->Deliver(R"({"id":")" + std::string(id) + R"(","cmd":"echo )" + id + " >> " +
                       ran.string() + R"("})");
  }
  test::WriteFile(gate, "");
  // Nothing can carry them across: the exec comes once they have run and their results are in.
  ASSERT_TRUE(test::WaitUntil([&] { return !fake->Seen().empty(); }, 20s));
  EXPECT_EQ(fake->Seen(), std::vector<std::string>{"|q1\nq2\n"});
  EXPECT_TRUE(h.logs.WaitLine("level=INFO msg=restarting executable=/opt/zud/zud-agent queued=0"));
}

// A result that never reached the disk (here larger than the whole spool; a full disk or one
// pushed out by newer results alike) is not carried by the spool: the restart waits until the
// broker has it.
TEST(Restart, WaitsForAResultThatIsNotOnTheDisk) {
  test::TempDir dir;
  auto fake = std::make_shared<FakeExec>();
  Options options = restartOptions(fake);
  options.spool = std::make_shared<spool::Options>(
      spool::Options{.dir = (dir / "spool").string(), .maxBytes = 1000});
  Harness h(options);
  auto spool = spool::Spool::Open(*options.spool, "agent-1", h.logs.logger());
  ASSERT_TRUE(spool.has_value());
  ClientTestPeer::setSpool(*h.client, *spool);
  fake->look = [] { return std::string("exec"); };
  const std::string big =
      R"({"id":"big","output":")" + std::string(3000, 'x') + R"(\n","exit_code":0})";
  // The big result waits for its acknowledgement; everything else is taken at once.
  h.session->SetPublishScript([&](const FakeSession::Call& c) {
    if (c.payload != big) c.token->Complete();
  });
  h.connect();
  h.session->Deliver(R"({"id":"big","cmd":"head -c 3000 /dev/zero | tr '\\0' x; echo"})");
  ASSERT_TRUE(h.session->WaitPublications(kRes, 1));
  h.client->RequestRestart();
  // The worker looks at the restart before each command: after the marker it has, twice.
  EXPECT_EQ(h.resultsBeforeMarker(), std::vector<std::string>{big});
  EXPECT_TRUE(fake->Seen().empty());
  h.session->Publications(kRes)[0].token->Complete();
  ASSERT_TRUE(test::WaitUntil([&] { return !fake->Seen().empty(); }, 20s));
  EXPECT_TRUE(h.logs.WaitLine("level=INFO msg=restarting executable=/opt/zud/zud-agent queued=0"));
}

// A spool whose files cannot be written (read-only, full) carries neither the waiting commands
// nor the results: the restart waits until the agent is idle, then comes, never "restart
// failed" for it.
TEST(Restart, SpoolThatCannotBeWrittenWaitsUntilIdleThenRestarts) {
  test::TempDir dir;
  auto fake = std::make_shared<FakeExec>();
  Options options = restartOptions(fake);
  // No directory to write to; the spool found nothing at start.
  options.spool =
      std::make_shared<spool::Options>(spool::Options{.dir = (dir / "missing").string()});
  Harness h(options);
  spool::Options failing = *options.spool;
  failing.files = spool::RealFiles();
  auto spool = spool::Spool::Open(failing, "agent-1", h.logs.logger());
  ASSERT_TRUE(spool.has_value());
  ClientTestPeer::setSpool(*h.client, *spool);
  const auto gate = dir / "gate", ran = dir / "ran";
  fake->look = [&] { return test::ReadFile(ran); };
  ASSERT_NO_FATAL_FAILURE(restartDuringALongCommand(h, gate));
  h.session->Deliver(R"({"id":"q1","cmd":"echo q1 >> )" + ran.string() + R"("})");
  test::WriteFile(gate, "");
  ASSERT_TRUE(test::WaitUntil([&] { return !fake->Seen().empty(); }, 20s));
  EXPECT_EQ(fake->Seen(), std::vector<std::string>{"q1\n"});
  EXPECT_TRUE(h.logs.WaitLine("level=INFO msg=restarting executable=/opt/zud/zud-agent queued=0"));
  for (const auto& line : h.logs.Lines()) {
    EXPECT_EQ(line.find("restart failed\" error=\"open"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zud::agent
