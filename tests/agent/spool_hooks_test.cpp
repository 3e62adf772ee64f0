// The client's use of the result spool, on a scripted MQTT session with the real command runner
// and a real spool directory: a result is on disk before its first attempt and goes when a copy
// is acknowledged or its window ends; what an earlier process left is delivered at start; the
// connection test leaves the spool alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/client.hpp"
#include "agent/delivery.hpp"
#include "agent/fakes.hpp"
#include "support/process.hpp"

namespace zud::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::LogCapture;
using testing::ManualTimers;

const std::string kRes = "zud/a/agent-1/res";
// 2026-12-17T01:00:00Z
constexpr std::int64_t kT0 = 1797469200000000;

config::Config testConfig() {
  return config::Config{.URL = "http://127.0.0.1:1883", .AgentID = "agent-1", .Secret = "s3cret"};
}

std::string header(const std::string& id, std::int64_t made, const std::string& rest) {
  return R"({"format":1,"agent_id":"agent-1","id":")" + id + R"(","made":)" + std::to_string(made) +
         rest + "}\n";
}

struct Bed {
  Bed() {
    spoolOptions.dir = (state / "spool").string();
    spoolOptions.clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::microseconds(wall));
    };
  }
  // A client with the stored session and an open spool, as Run leaves them.
  void start() {
    Options options;
    options.timers = timers;
    options.runner.tick = 20ms;
    options.spool = std::make_shared<spool::Options>(spoolOptions);
    client = NewClient(testConfig(), logs.logger(), "1.0", options);
    ClientTestPeer::setSession(*client, session);
    auto s = spool::Spool::Open(spoolOptions, "agent-1", logs.logger());
    ASSERT_TRUE(s.has_value());
    ClientTestPeer::setSpool(*client, *s);
  }
  // The entries' contents, in key order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& name : test::DirEntries(spoolOptions.dir)) {
      if (name.ends_with(".entry")) out.push_back(test::ReadFile(spoolOptions.dir + "/" + name));
    }
    return out;
  }
  std::vector<FakeSession::Call> finalResults() const {
    std::vector<FakeSession::Call> out;
    for (auto& c : session->Publications(kRes)) {
      if (c.payload.find(R"("progress":true)") == std::string::npos) out.push_back(c);
    }
    return out;
  }

  test::TempDir state;
  std::int64_t wall = kT0;
  spool::Options spoolOptions;
  LogCapture logs;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  std::shared_ptr<Client> client;
};

TEST(SpoolHooks, RunningRecordThenResultOnDiskBeforeItsFirstAttemptThenGoneWithTheAck) {
  Bed b;
  b.start();
  std::mutex mu;
  std::vector<std::string> atProgress;  // the spool at each progress report
  std::vector<std::string> atResult;    // and at the result's first attempt
  b.session->SetPublishScript([&](const FakeSession::Call& c) {
    std::lock_guard lock(mu);
    if (c.payload.find(R"("progress":true)") != std::string::npos) {
      auto e = b.entries();
      atProgress.push_back(e.size() == 1 ? e[0] : "entries: " + std::to_string(e.size()));
      c.token->Complete();
    } else if (atResult.empty()) {
      atResult = b.entries();
    }
  });
  ClientTestPeer::handleCommand(*b.client, R"({"id":"c1","cmd":"printf started; sleep 0.3"})");
  ASSERT_TRUE(b.session->WaitPublications(kRes, 1));
  ASSERT_TRUE(test::WaitUntil([&] { return b.finalResults().size() == 1; }, 20s));

  const std::string running =
      header("c1", kT0, R"(,"state":"running","started":)" + std::to_string(kT0));
  {
    std::lock_guard lock(mu);
    // The report at a tick is made before that tick's output is recorded: the last report but
    // one has recorded the output.
    ASSERT_GE(atProgress.size(), 3u);
    EXPECT_EQ(atProgress.front(), running);
    EXPECT_EQ(atProgress.back(), running + "started");
    const std::string result = R"({"id":"c1","output":"started","exit_code":0})";
    EXPECT_EQ(b.finalResults()[0].payload, result);
    // The running record it replaces goes once the result is on its way.
    std::sort(atResult.begin(), atResult.end());
    EXPECT_EQ(atResult,
              (std::vector<std::string>{header("c1", kT0, R"(,"state":"result")") + result,
                                        running + "started"}));
  }
  b.finalResults()[0].token->Complete();
  // Removed on the timer thread, not the session's, with the record it replaced.
  EXPECT_EQ(b.entries().size(), 2u);
  b.timers->Advance(0s);
  EXPECT_TRUE(b.entries().empty());
  EXPECT_EQ(test::DirEntries(b.spoolOptions.dir), std::set<std::string>{"lock"});
}

// The broker is told a command arrived once its handler has returned: by then the command is
// on disk, also while it still waits for its turn, so a process that ends before running it
// leaves a record the next one answers.
TEST(SpoolHooks, AWaitingCommandIsRecordedBeforeItsArrivalIsAcknowledged) {
  Bed b;
  b.start();
  const test::TempDir gate;
  ClientTestPeer::handleCommand(*b.client, R"({"id":"first","cmd":"while [ ! -e )" +
                                               (gate / "go").string() +
                                               R"( ]; do sleep 0.01; done"})");
  ClientTestPeer::handleCommand(*b.client, R"({"id":"waiting","cmd":"true"})");
  // Both handlers have returned: both records are there, the second never started.
  const std::string running = R"(,"state":"running","started":)" + std::to_string(kT0);
  EXPECT_EQ(b.entries(), (std::vector<std::string>{header("first", kT0, running),
                                                   header("waiting", kT0, running)}));
  test::WriteFile(gate / "go", "");
  ASSERT_TRUE(test::WaitUntil([&] { return b.finalResults().size() == 2; }, 20s));
}

TEST(SpoolHooks, EntryGoesWhenTheWindowEnds) {
  Bed b;
  b.start();
  b.session->SetPublishScript([](const FakeSession::Call&) {});  // never acknowledged
  ClientTestPeer::publishResult(*b.client, wire::Result{.ID = "r1", .Output = "x"});
  ASSERT_EQ(b.entries().size(), 1u);
  b.timers->Advance(2h - 1s);
  EXPECT_EQ(b.entries().size(), 1u);
  b.timers->Advance(1min);
  EXPECT_TRUE(b.entries().empty());
  EXPECT_TRUE(
      b.logs.WaitLine("level=WARN msg=\"result could not be delivered (giving up)\" id=r1", 0s));
}

TEST(SpoolHooks, WhatAnEarlierProcessLeftIsDeliveredInTheWindowThatRemains) {
  Bed b;
  {
    auto earlier = spool::Spool::Open(b.spoolOptions, "agent-1", b.logs.logger());
    ASSERT_TRUE(earlier.has_value());
    auto& s = **earlier;
    s.Finished(s.Reserve(), "kept", R"({"id":"kept","output":"x","exit_code":0})");
    const spool::Key cut = s.Started("cut");
    s.Progress(cut, "partial", 100);
    const spool::Key quiet = s.Started("quiet");  // cut short before its first report
    (void)quiet;
  }
  b.wall += std::chrono::microseconds(30min).count();
  b.start();
  b.session->SetPublishScript([](const FakeSession::Call&) {});  // never acknowledged
  ClientTestPeer::restore(*b.client);

  EXPECT_EQ(b.logs.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"result restored\" id=kept",
                "level=INFO msg=\"command finished\" id=cut exit=-1 truncated=true",
                "level=INFO msg=\"command finished\" id=quiet exit=-1 truncated=false"}));
  const std::vector<std::string> sent = {
      R"({"id":"kept","output":"x","exit_code":0})",
      R"({"id":"cut","output":"partial","exit_code":-1,"error":"agent wurde neu gestartet, während das kommando lief","truncated":true})",
      R"({"id":"quiet","output":"","exit_code":-1,"error":"agent wurde neu gestartet, während das kommando lief"})"};
  std::vector<std::string> payloads;
  for (auto& c : b.finalResults()) payloads.push_back(c.payload);
  EXPECT_EQ(payloads, sent);
  // The answers of the cut-short commands are results now, made at this start.
  const std::int64_t now = b.wall;
  EXPECT_EQ(b.entries(),
            (std::vector<std::string>{header("kept", kT0, R"(,"state":"result")") + sent[0],
                                      header("cut", now, R"(,"state":"result")") + sent[1],
                                      header("quiet", now, R"(,"state":"result")") + sent[2]}));

  // "kept" has the 90 minutes its window had left, the others two hours.
  b.timers->Advance(90min - 1s);
  EXPECT_EQ(b.entries().size(), 3u);
  b.timers->Advance(1min);
  EXPECT_EQ(b.entries().size(), 2u);
  b.timers->Advance(30min - 2min);
  EXPECT_EQ(b.entries().size(), 2u);
  b.timers->Advance(2min);
  EXPECT_TRUE(b.entries().empty());
}

TEST(SpoolHooks, ConnectionTestNeitherReadsNorWritesTheSpool) {
  Bed b;
  {
    auto earlier = spool::Spool::Open(b.spoolOptions, "agent-1", b.logs.logger());
    ASSERT_TRUE(earlier.has_value());
    (*earlier)->Finished((*earlier)->Reserve(), "kept", R"({"id":"kept"})");
    (*earlier)->Started("cut");
  }
  const auto before = b.entries();
  ASSERT_EQ(before.size(), 2u);

  for (const std::string& dir : {b.spoolOptions.dir, (b.state / "none").string()}) {
    std::vector<std::shared_ptr<FakeSession>> made;
    Options options;
    options.spool = std::make_shared<spool::Options>(spool::Options{.dir = dir});
    options.newSession = [&](mqtt::Options o) {
      auto s = std::make_shared<FakeSession>(std::move(o));
      s->connectToken->Complete();
      made.push_back(s);
      return s;
    };
    auto client = NewClient(testConfig(), b.logs.logger(), "1.0", options);
    ASSERT_TRUE(client->TestConnection(5s).has_value());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0]->Publications(kRes).empty());
  }
  EXPECT_EQ(b.entries(), before);
  EXPECT_FALSE(std::filesystem::exists(b.state / "none"));
  // Nothing holds the lock either.
  EXPECT_TRUE(spool::Spool::Open(b.spoolOptions, "agent-1", b.logs.logger()).has_value());
}

// The delivery's end as the spool learns of it.
TEST(DeliverResult, SettledOnceWithHowTheDeliveryEnded) {
  struct Case {
    std::string name;
    bool acknowledge;
    std::optional<std::chrono::steady_clock::duration> window;
    std::chrono::steady_clock::duration endsBy;  // no sooner than 1 s before
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"acknowledged", true, std::nullopt, 0s, true},
      {"default window", false, std::nullopt, 2h, false},
      {"window left", false, 10min, 10min, false},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    auto session = std::make_shared<FakeSession>();
    auto timers = std::make_shared<ManualTimers>();
    if (!c.acknowledge) session->SetPublishScript([](const FakeSession::Call&) {});
    std::vector<bool> settled;
    auto result = mqtt::Publication::Make(kRes, 1, false, R"({"id":"r"})");
    ASSERT_TRUE(result.has_value());
    DeliverResult(
        {.session = session, .timers = timers, .log = logs.logger()}, Timing{}, "r", *result,
        [&](bool delivered) { settled.push_back(delivered); }, c.window);
    if (c.endsBy > 0s) {
      timers->Advance(c.endsBy - 1s);
      EXPECT_TRUE(settled.empty()) << c.name;
      // The deadline is looked at before an attempt, 35 s apart at most.
      timers->Advance(36s);
    }
    EXPECT_EQ(settled, std::vector<bool>{c.delivered}) << c.name;
    timers->Advance(3h);
    EXPECT_EQ(settled.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace zud::agent
