// Start-up after a connection, command dispatch, progress and result delivery, on a scripted
// MQTT session with the real command runner.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent/client.hpp"
#include "agent/fakes.hpp"

namespace zud::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::LogCapture;

const std::string kRes = "zud/a/agent-1/res";
const std::string kStatus = "zud/a/agent-1/status";
const std::string kInv = "zud/a/agent-1/inv";

// A `uname` of our own first in the search path: it reports a kernel release surrounded by
// white space, or fails while the file "fail" exists next to it. Set up once, before any test
// starts a thread, since the environment is process-wide.
std::string fakeUnameDir;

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
  void TearDown() override {
    std::remove((fakeUnameDir + "/fail").c_str());
    std::remove((fakeUnameDir + "/uname").c_str());
    rmdir(fakeUnameDir.c_str());
  }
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
    client = NewClient(testConfig(), logs.logger(), "1.42.3 (Build 1933, 1244a6eae1a5)",
                       std::move(options));
    session->subscribeToken->Complete();
    ClientTestPeer::setSession(*client, session);
  }
  // Connects the stored session as the MQTT client would after a connection.
  void connect() {
    auto o = ClientTestPeer::options(*client);
    ASSERT_TRUE(o.has_value());
    o->onConnect(*session);
  }
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (auto& c : session->Publications(kRes)) out.push_back(c.payload);
    return out;
  }

  LogCapture logs;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<Client> client;
};

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "zud-agent-" + std::to_string(getpid()) + "-" + name;
}

bool waitFile(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(OnConnect, SubscribesAndWaitsThenAnnouncesOnlineThenInventory) {
  Harness h;
  h.session->subscribeToken = std::make_shared<mqtt::Token>();  // still pending
  auto o = ClientTestPeer::options(*h.client);
  ASSERT_TRUE(o.has_value());
  std::thread connected([&] { o->onConnect(*h.session); });
  ASSERT_TRUE(h.session->WaitCalls(1));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(h.session->Calls().size(), 1u) << "published before the subscription completed";
  h.session->subscribeToken->Complete(Error("refused"));  // the outcome is not looked at
  connected.join();

  auto calls = h.session->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "subscribe");
  EXPECT_EQ(calls[0].topic, "zud/a/agent-1/cmd");
  EXPECT_EQ(calls[0].qos, 1);
  EXPECT_EQ(calls[1].op, "publish");
  EXPECT_EQ(calls[1].topic, kStatus);
  EXPECT_EQ(calls[1].payload, "online");
  EXPECT_EQ(calls[1].qos, 1);
  EXPECT_TRUE(calls[1].retained);
  EXPECT_EQ(calls[2].op, "publish");
  EXPECT_EQ(calls[2].topic, kInv);
  EXPECT_EQ(calls[2].qos, 1);
  EXPECT_FALSE(calls[2].retained);
  EXPECT_EQ(calls[2].payload, inventoryJson());
  EXPECT_EQ(h.logs.Lines(), std::vector<std::string>{"level=INFO msg=\"connected to zud server\" "
                                                     "broker=ws://127.0.0.1:1883/mqtt"});
}

TEST(OnConnect, EveryConnectionRepeatsStartUp) {
  Harness h;
  h.connect();
  h.connect();
  auto calls = h.session->Calls();
  ASSERT_EQ(calls.size(), 6u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[3 * i].op, "subscribe");
    EXPECT_EQ(calls[3 * i + 1].payload, "online");
    EXPECT_EQ(calls[3 * i + 2].topic, kInv);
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
  ASSERT_TRUE(h.session->WaitPublications(kRes, 1));
  ASSERT_TRUE(h.logs.WaitLines(3));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.results(), std::vector<std::string>{R"({"id":"ok","output":"ok","exit_code":0})"});
  EXPECT_EQ(h.logs.Lines(), (std::vector<std::string>{
                                "level=INFO msg=\"connected to zud server\" "
                                "broker=ws://127.0.0.1:1883/mqtt",
                                "level=INFO msg=\"command started\" id=ok",
                                "level=INFO msg=\"command finished\" id=ok exit=0 truncated=false",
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
  ASSERT_TRUE(h.session->WaitPublications(kRes, 1));
  ASSERT_TRUE(h.logs.WaitLines(4));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.results(), std::vector<std::string>{R"({"id":"long 1","output":"","exit_code":-1})"});
  EXPECT_EQ(h.logs.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"connected to zud server\" broker=ws://127.0.0.1:1883/mqtt",
                "level=INFO msg=\"command started\" id=\"long 1\"",
                "level=INFO msg=\"command aborted (server instruction)\" id=\"long 1\"",
                "level=INFO msg=\"command finished\" id=\"long 1\" exit=-1 truncated=false",
            }));
  EXPECT_NE(access(other.c_str(), F_OK), 0);
  std::remove(started.c_str());
}

TEST(HandleCommand, CancelOfUnknownIdOnlyLogs) {
  Harness h;
  h.connect();
  h.session->Deliver(R"({"id":"nothing-runs","cancel":true})");
  EXPECT_EQ(h.logs.Lines().back(),
            "level=INFO msg=\"command aborted (server instruction)\" id=nothing-runs");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.results().empty());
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
  std::this_thread::sleep_for(200ms);
  auto results = h.results();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCommands));
  std::sort(results.begin(), results.end());
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(results[i], R"({"id":"n)" + std::to_string(i) + R"(","output":"","exit_code":0})");
  }
}

TEST(Progress, ReportsByteCountWhileTheCommandRuns) {
  Options opts;
  opts.runner.tick = 100ms;
  Harness h(opts);
  h.connect();
  h.session->Deliver(R"({"id":"p1","cmd":"printf abc; sleep 0.45; printf de"})");
  ASSERT_TRUE(h.logs.WaitLine("level=INFO msg=\"command finished\" id=p1 exit=0 truncated=false"));
  ASSERT_TRUE(h.session->WaitPublications(kRes, 2));
  std::this_thread::sleep_for(150ms);
  auto res = h.results();
  ASSERT_GE(res.size(), 3u);
  EXPECT_EQ(res.back(), R"({"id":"p1","output":"abcde","exit_code":0})");
  for (std::size_t i = 0; i + 1 < res.size(); ++i) {
    EXPECT_EQ(res[i], R"({"id":"p1","output":"","exit_code":0,"progress":true,"output_bytes":3})");
  }
  for (auto& c : h.session->Publications(kRes)) {
    EXPECT_EQ(c.qos, 1);
    EXPECT_FALSE(c.retained);
  }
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

Options fastDelivery(std::chrono::milliseconds attempt, std::chrono::milliseconds pause,
                     std::chrono::milliseconds deadline) {
  Options o;
  o.timing.resultAttempt = attempt;
  o.timing.resultPause = pause;
  o.timing.resultDeadline = deadline;
  return o;
}

const wire::Result kResult{
    .ID = "r1", .Output = "x", .ExitCode = 2, .Error = "", .Truncated = true};
const std::string kResultJson = R"({"id":"r1","output":"x","exit_code":2,"truncated":true})";

TEST(PublishResult, DeliveredOnFirstAcknowledgement) {
  Harness h(fastDelivery(50ms, 20ms, 10s));
  ClientTestPeer::publishResult(*h.client, kResult);
  auto res = h.session->Publications(kRes);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].payload, kResultJson);
  EXPECT_EQ(res[0].replaces, nullptr);
  EXPECT_TRUE(h.logs.Lines().empty());
}

TEST(PublishResult, UnacknowledgedAttemptIsReplacedByTheNext) {
  Harness h(fastDelivery(50ms, 20ms, 10s));
  // The first two copies are never acknowledged, the third is.
  std::atomic<int> n = 0;
  h.session->SetPublishScript([&](const FakeSession::Call& c) {
    if (++n == 3) c.token->Complete();
  });
  ClientTestPeer::publishResult(*h.client, kResult);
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

TEST(PublishResult, FailedAttemptIsRetriedAfterThePause) {
  Harness h(fastDelivery(1s, 100ms, 10s));
  std::atomic<int> n = 0;
  h.session->SetPublishScript([&](const FakeSession::Call& c) {
    c.token->Complete(++n == 1 ? std::optional<Error>(Error("not connected")) : std::nullopt);
  });
  auto start = std::chrono::steady_clock::now();
  ClientTestPeer::publishResult(*h.client, kResult);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(h.session->Publications(kRes).size(), 2u);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1s);  // a failure does not wait out the attempt's time
}

TEST(PublishResult, AcknowledgementDuringThePauseEndsDelivery) {
  Harness h(fastDelivery(50ms, 300ms, 10s));
  h.session->SetPublishScript([](const FakeSession::Call& c) {
    std::thread([t = c.token] {
      std::this_thread::sleep_for(150ms);
      t->Complete();
    }).detach();
  });
  ClientTestPeer::publishResult(*h.client, kResult);
  EXPECT_EQ(h.session->Publications(kRes).size(), 1u);
  EXPECT_TRUE(h.logs.Lines().empty());
}

TEST(PublishResult, GivesUpAfterTheDeadlineKeepingTheLastCopy) {
  Harness h(fastDelivery(40ms, 10ms, 300ms));
  h.session->SetPublishScript([](const FakeSession::Call&) {});  // never acknowledged
  auto start = std::chrono::steady_clock::now();
  ClientTestPeer::publishResult(*h.client, kResult);
  auto took = std::chrono::steady_clock::now() - start;
  auto res = h.session->Publications(kRes);
  // One attempt per 50 ms within 300 ms; the deadline is looked at before each attempt only.
  EXPECT_GE(res.size(), 4u);
  EXPECT_LE(res.size(), 7u);
  EXPECT_GE(took, 300ms);
  for (std::size_t i = 1; i < res.size(); ++i) EXPECT_EQ(res[i].replaces, res[i - 1].token);
  EXPECT_FALSE(res.back().token->Done()) << "the last copy must stay with the MQTT client";
  EXPECT_EQ(h.logs.Lines(),
            std::vector<std::string>{
                "level=WARN msg=\"result could not be delivered (giving up)\" id=r1"});
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.session->Publications(kRes).size(), res.size()) << "published after giving up";
}

TEST(PublishResult, CommandTaskRetriesWhileTheRunnerServesTheNext) {
  Harness h(fastDelivery(50ms, 10ms, 10s));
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
  h.session->Deliver(R"({"id":"slow","cmd":"true"})");
  ASSERT_TRUE(h.session->WaitPublications(kRes, 2));
  h.session->Deliver(R"({"id":"fast","cmd":"true"})");
  ASSERT_TRUE(
      h.logs.WaitLine("level=INFO msg=\"command finished\" id=fast exit=0 truncated=false"));
  ASSERT_TRUE(h.session->WaitPublications(kRes, 4));
  std::this_thread::sleep_for(200ms);
  auto res = h.results();
  EXPECT_EQ(std::count(res.begin(), res.end(), R"({"id":"fast","output":"","exit_code":0})"), 1);
  EXPECT_GE(std::count(res.begin(), res.end(), R"({"id":"slow","output":"","exit_code":0})"), 3);
}

}  // namespace
}  // namespace zud::agent
