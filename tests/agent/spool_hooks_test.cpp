// The client's use of the result spool, on a scripted MQTT session with the real command runner
// and a real spool directory: a result is on disk before its first attempt and goes when a copy
// is acknowledged or its window ends; what an earlier process left is delivered at start; the
// connection test leaves the spool alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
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

// The header line of a spool record, up to its checksum.
std::string header(const std::string& id, std::int64_t made, const std::string& rest) {
  return R"({"format":1,"agent_id":"agent-1","id":")" + id + R"(","made":)" + std::to_string(made) +
         rest + R"(,"boot":"boot-1","sum":)";
}

// A record's header, up to its checksum, and its body.
std::string withoutSum(const std::string& record) {
  const auto sum = record.find(R"(,"sum":)");
  const auto end = record.find('\n');
  if (sum == std::string::npos || end == std::string::npos) return record;
  return record.substr(0, sum + 7) + record.substr(end + 1);
}

// Records every file call of the spool, with the thread it was made on; `onWrite` may hold a
// write up.
class RecordingFiles : public spool::Files {
 public:
  struct Call {
    std::string op;
    std::string name;  // the file's name
    std::thread::id thread;
  };
  std::vector<std::string> List(const std::string& dir) override { return real_->List(dir); }
  Expected<std::string> Read(const std::string& path) override { return real_->Read(path); }
  Status Write(const std::string& path, std::span<const std::string_view> parts) override {
    if (onWrite) onWrite(std::string(parts.empty() ? std::string_view() : parts[0]));
    add("write", path);
    return real_->Write(path, parts);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    add("rename", from);
    return real_->Rename(from, to);
  }
  Status Unlink(const std::string& path) override {
    add("unlink", path);
    return real_->Unlink(path);
  }
  Status SyncFile(const std::string& path) override {
    add("syncfile", path);
    return real_->SyncFile(path);
  }
  Status SyncDir(const std::string& dir) override {
    add("syncdir", dir);
    return real_->SyncDir(dir);
  }
  std::vector<Call> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // "op name" of each call.
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    for (const Call& c : Take()) out.push_back(c.op + " " + c.name);
    return out;
  }
  std::function<void(const std::string& header)> onWrite;

 private:
  void add(std::string op, const std::string& path) {
    std::lock_guard lock(mu_);
    calls_.push_back(
        {std::move(op), path.substr(path.find_last_of('/') + 1), std::this_thread::get_id()});
  }
  std::shared_ptr<spool::Files> real_ = spool::RealFiles();
  std::mutex mu_;
  std::vector<Call> calls_;
};

struct Bed {
  Bed() {
    spoolOptions.dir = (state / "spool").string();
    spoolOptions.bootId = "boot-1";
    spoolOptions.clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::microseconds(wall));
    };
  }
  // A client with the stored session and an open spool, as Run leaves them.
  void start() {
    options.timers = timers;
    options.spool = std::make_shared<spool::Options>(spoolOptions);
    client = NewClient(testConfig(), logs.logger(), "1.0", options);
    ClientTestPeer::setSession(*client, session);
    spool::Options withCalls = spoolOptions;
    withCalls.files = files;
    std::filesystem::create_directory(spoolOptions.dir);
    auto s = spool::Spool::Open(withCalls, "agent-1", logs.logger());
    ASSERT_TRUE(s.has_value());
    ClientTestPeer::setSpool(*client, *s);
  }
  // The entries' contents without their checksums, by key, then version.
  std::vector<std::string> entries() const {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> byNumber;
    for (const auto& name : test::DirEntries(spoolOptions.dir)) {
      if (!name.ends_with(".entry")) continue;
      const auto dash = name.find('-');
      byNumber[{std::stoull(name.substr(0, dash)), std::stoull(name.substr(dash + 1))}] =
          withoutSum(test::ReadFile(spoolOptions.dir + "/" + name));
    }
    std::vector<std::string> out;
    for (auto& [n, content] : byNumber) out.push_back(std::move(content));
    return out;
  }
  // Final results whose publish script has run (what it saw is then there to check).
  std::vector<FakeSession::Call> finalResults() const {
    std::vector<FakeSession::Call> out;
    for (auto& c : session->Publications(kRes)) {
      if (c.settled && c.payload.find(R"("progress":true)") == std::string::npos) {
        out.push_back(c);
      }
    }
    return out;
  }

  test::TempDir state;
  Options options = [] {
    Options o;
    o.runner.tick = 20ms;
    return o;
  }();
  std::int64_t wall = kT0;
  spool::Options spoolOptions;
  LogCapture logs;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  std::shared_ptr<RecordingFiles> files = std::make_shared<RecordingFiles>();
  std::shared_ptr<Client> client;
};

TEST(SpoolHooks, RunningRecordThenResultOnDiskBeforeItsFirstAttemptThenGoneWithTheAck) {
  Bed b;
  b.start();
  std::mutex mu;
  std::vector<std::string> atProgress;  // the newest record at each progress report
  std::vector<std::string> atResult;    // the spool at the result's first attempt
  // The command ends once three reports were made and the last one saw its output recorded,
  // however slowly the machine runs it.
  const test::TempDir gate;
  b.session->SetPublishScript([&](const FakeSession::Call& c) {
    std::lock_guard lock(mu);
    if (c.payload.find(R"("progress":true)") != std::string::npos) {
      atProgress.push_back(b.entries().back());
      if (atProgress.size() >= 3 && atProgress.back().ends_with("started")) {
        test::WriteFile(gate / "go", "");
      }
      c.token->Complete();
    } else if (atResult.empty()) {
      atResult = b.entries();
    }
  });
  ClientTestPeer::handleCommand(*b.client, R"({"id":"c1","cmd":"printf started; while [ ! -e )" +
                                               (gate / "go").string() +
                                               R"( ]; do sleep 0.01; done"})");
  ASSERT_TRUE(b.session->WaitPublications(kRes, 1));
  ASSERT_TRUE(test::WaitUntil([&] { return b.finalResults().size() == 1; }, 20s));

  const std::string waiting = header("c1", kT0, R"(,"state":"waiting")");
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
    // Nothing was flushed yet (no second has passed on the timers): every version is there.
    ASSERT_GE(atResult.size(), 4u);
    EXPECT_EQ(atResult.front(), waiting);
    EXPECT_EQ(atResult[1], running);
    EXPECT_EQ(atResult.back(), header("c1", kT0, R"(,"state":"result")") + result);
  }
  b.finalResults()[0].token->Complete();
  // Removed on the timer thread, not the session's, every version; never flushed.
  EXPECT_GE(b.entries().size(), 4u);
  // The acknowledgement's handling may still be on its way to the timers.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        b.timers->Advance(0s);
        return b.entries().empty();
      },
      20s));
  EXPECT_TRUE(test::DirEntries(b.spoolOptions.dir).empty());
  // No record was flushed; a second after the removal, the directory is, once, so that a power
  // cut brings none of the records back.
  b.timers->Advance(999ms);
  for (const auto& op : b.files->Ops()) EXPECT_FALSE(op.starts_with("sync")) << op;
  b.timers->Advance(1ms);
  b.timers->Advance(1h);
  EXPECT_EQ(b.files->Ops(), std::vector<std::string>{"syncdir spool"});
}

// Undelivered results fill the spool and a running command's output takes the rest: the next
// command's record has no room at all. It is kept without output, and the agent serves on: a
// cancel of the long command and a quick command behind it are carried out at once.
TEST(SpoolHooks, FullSpoolNeverStopsTheAgent) {
  Bed b;
  b.spoolOptions.maxBytes = 6000;
  b.start();
  // Results wait for the broker; progress reports are taken.
  b.session->SetPublishScript([](const FakeSession::Call& c) {
    if (c.payload.find(R"("progress":true)") != std::string::npos) c.token->Complete();
  });
  for (std::string id : {"r1", "r2"}) {
    ClientTestPeer::publishResult(*b.client,
                                  wire::Result{.ID = id, .Output = std::string(2000, 'r')});
  }
  ClientTestPeer::handleCommand(
      *b.client, R"({"id":"long","cmd":"head -c 9000 /dev/zero | tr '\\0' o; sleep 60"})");
  // Its output recorded, cut to fill what the results left.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const auto e = b.entries();
        return !e.empty() && e.back().ends_with("ooo");
      },
      20s));
  const auto began = std::chrono::steady_clock::now();
  // On a thread of its own: the arrival must not hold the test up for ever if it hangs.
  std::thread([client = b.client] {
    ClientTestPeer::handleCommand(*client, R"({"id":"long","cancel":true})");
    ClientTestPeer::handleCommand(*client, R"({"id":"quick","cmd":"echo quick"})");
  }).detach();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const auto& c : b.session->Publications(kRes)) {
          if (c.payload == R"({"id":"quick","output":"quick\n","exit_code":0})") return true;
        }
        return false;
      },
      10s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(
      b.logs.WaitLine("level=INFO msg=\"command aborted (server instruction)\" id=long", 0s));
}

// The state file counts as kept in the spool only the waiting results that are on the disk: not
// one larger than the spool, and no longer one pushed out by newer results.
TEST(SpoolHooks, StateCountsOnlyTheResultsOnTheDisk) {
  Bed b;
  b.spoolOptions.maxBytes = 900;  // two of the small results
  b.start();
  const test::TempDir run;
  auto state = std::make_shared<state::Recorder>(run.path().string(), "1.0", "ws://broker");
  ClientTestPeer::setState(*b.client, state);
  b.session->SetPublishScript([](const FakeSession::Call&) {});  // never acknowledged
  using Counts = std::pair<std::int64_t, std::int64_t>;          // waiting, of those in the spool
  const auto counts = [&] {
    const state::Snapshot s = state->Current();
    return std::pair(s.resultsWaiting, s.resultsSpooled);
  };
  ClientTestPeer::publishResult(*b.client,
                                wire::Result{.ID = "r1", .Output = std::string(200, 'a')});
  EXPECT_EQ(counts(), Counts(1, 1));
  ClientTestPeer::publishResult(*b.client,
                                wire::Result{.ID = "huge", .Output = std::string(900, 'h')});
  EXPECT_EQ(counts(), Counts(2, 1));
  ClientTestPeer::publishResult(*b.client,
                                wire::Result{.ID = "r2", .Output = std::string(200, 'b')});
  EXPECT_EQ(counts(), Counts(3, 2));
  // A third of that size: r1 goes to make room.
  ClientTestPeer::publishResult(*b.client,
                                wire::Result{.ID = "r3", .Output = std::string(200, 'c')});
  EXPECT_TRUE(
      b.logs.WaitLine("level=WARN msg=\"result dropped from spool (spool full)\" id=r1", 0s));
  EXPECT_EQ(counts(), Counts(4, 2));
  // Settled: each counts down what it counted up.
  for (const auto& c : b.session->Publications(kRes)) c.token->Complete();
  EXPECT_EQ(counts(), Counts(0, 0));
}

// A restart's handed-over command runs again only when its record proves it never started;
// every other is answered from its record, as a command that was not handed over.
TEST(SpoolHooks, HandedOverCommandRunsOnlyOnARecordThatProvesItWaited) {
  Bed b;
  spool::Key waits = 0, ran = 0, elsewhere = 0;
  {
    auto earlier = spool::Spool::Open(b.spoolOptions, "agent-1", b.logs.logger());
    ASSERT_TRUE(earlier.has_value());
    auto& s = **earlier;
    waits = s.Arrived("waits");
    ran = s.Arrived("ran");
    s.Started(ran);
  }
  {
    spool::Options otherBoot = b.spoolOptions;
    otherBoot.bootId = "boot-0";
    auto earlier = spool::Spool::Open(otherBoot, "agent-1", b.logs.logger());
    ASSERT_TRUE(earlier.has_value());
    (*earlier)->Load(2h);
    elsewhere = (*earlier)->Arrived("elsewhere");
  }
  b.start();
  b.session->SetPublishScript([](const FakeSession::Call&) {});
  std::vector<Handed> handed;
  for (auto [key, id] : {std::pair(waits, "waits"), std::pair(ran, "ran"),
                         std::pair(elsewhere, "elsewhere"), std::pair(spool::Key(99), "none")}) {
    handed.push_back({.key = key, .cmd = {.ID = id, .Cmd = "true"}});
  }
  const std::vector<Handed> kept = ClientTestPeer::restore(*b.client, handed);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].cmd.ID, "waits");
  std::vector<std::string> payloads;
  for (auto& c : b.finalResults()) payloads.push_back(c.payload);
  EXPECT_EQ(
      payloads,
      (std::vector<std::string>{
          R"({"id":"ran","output":"","exit_code":-1,"error":"agent wurde neu gestartet, während das kommando lief"})",
          R"({"id":"elsewhere","output":"","exit_code":-1,"error":"agent wurde neu gestartet, nicht bekannt, ob das kommando lief"})"}));
  for (const char* id : {"ran", "elsewhere", "none"}) {
    EXPECT_TRUE(b.logs.WaitLine(
        std::string("level=WARN msg=\"handed-over command not run again\" id=") + id, 0s));
  }
}

// SIGTERM (a stop of the service) saves the running command's output so far to its record: the
// next start answers it with that output, not only with what the last progress report saved.
TEST(SpoolHooks, RunningOutputIsSavedWhenTheProcessIsToEnd) {
  Bed b;
  b.options.runner.tick = 1h;  // no progress report in this test's time
  b.start();
  b.session->SetPublishScript([](const FakeSession::Call&) {});
  const test::TempDir gate;
  ClientTestPeer::handleCommand(
      *b.client, R"({"id":"c1","cmd":"printf 'so far'; touch )" + (gate / "out").string() +
                     "; while [ ! -e " + (gate / "go").string() + R"( ]; do sleep 0.01; done"})");
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(gate / "out"); }, 20s));
  const std::string running =
      header("c1", kT0, R"(,"state":"running","started":)" + std::to_string(kT0));
  ASSERT_EQ(b.entries().back(), running);
  b.client->SaveRunningOutput();
  EXPECT_EQ(b.entries().back(), running + "so far");
  test::WriteFile(gate / "go", "");
  ASSERT_TRUE(test::WaitUntil([&] { return b.finalResults().size() == 1; }, 20s));
  // Nothing runs: nothing to save.
  b.client->SaveRunningOutput();
  EXPECT_EQ(b.entries().back(), header("c1", kT0, R"(,"state":"result")") +
                                    R"({"id":"c1","output":"so far","exit_code":0})");
}

// The exec waits for a spool write in progress (here the small result that takes the place of
// one the broker would not take, written on the timer thread): the new image never finds a file
// half written.
TEST(SpoolHooks, RestartWaitsForASpoolWriteInProgress) {
  Bed b;
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, go = false;
  std::vector<std::string> atExec;
  b.options.restart = Restart{.executable = "/opt/zud/zud-agent",
                              .args = {"/opt/zud/zud-agent", "run"},
                              .offlineWait = 1s,
                              .offlineGrace = 0s,
                              .exec = [&](const Restart&) {
                                std::lock_guard lock(mu);
                                atExec = b.entries();
                                return Error("kaputt");
                              }};
  b.start();
  b.session->SetPublishScript([](const FakeSession::Call& c) {
    const bool big = c.payload.find("big") != std::string::npos;
    c.token->Complete(big ? std::optional<Error>(Error(std::string(mqtt::kNotAccepted)))
                          : std::nullopt);
  });
  int writes = 0;
  b.files->onWrite = [&](const std::string&) {
    std::unique_lock lock(mu);
    if (++writes != 2) return;
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  ClientTestPeer::publishResult(*b.client, wire::Result{.ID = "r1", .Output = "big"});
  // The replacement is written on the timer thread, held up in the middle of its write.
  std::thread timer([&] { b.timers->Advance(0s); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return writing; }));
  }
  b.client->RequestRestart();
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(atExec.empty());
    go = true;
    cv.notify_all();
  }
  timer.join();
  ASSERT_TRUE(b.logs.WaitLine("level=WARN msg=\"restart failed\" error=kaputt"));
  std::lock_guard lock(mu);
  ASSERT_EQ(atExec.size(), 1u);
  EXPECT_TRUE(
      atExec[0].ends_with(R"x(,"error":"ergebnis vom broker nicht angenommen (63 bytes)"})x"))
      << atExec[0];
}

// The broker is told a command arrived once its handler has returned: by then the command is
// on disk, also while it still waits for its turn, so a process that ends before running it
// leaves a record the next one answers, as not run.
TEST(SpoolHooks, AWaitingCommandIsRecordedBeforeItsArrivalIsAcknowledged) {
  Bed b;
  b.start();
  const test::TempDir gate;
  ClientTestPeer::handleCommand(*b.client, R"({"id":"first","cmd":"while [ ! -e )" +
                                               (gate / "go").string() +
                                               R"( ]; do sleep 0.01; done"})");
  ClientTestPeer::handleCommand(*b.client, R"({"id":"waiting","cmd":"true"})");
  // Both handlers have returned: both records are there; the first has started meanwhile.
  const std::string waiting = R"(,"state":"waiting")";
  const std::string running = R"(,"state":"running","started":)" + std::to_string(kT0);
  ASSERT_TRUE(test::WaitUntil([&] { return b.entries().size() == 3; }, 20s));
  EXPECT_EQ(b.entries(),
            (std::vector<std::string>{header("first", kT0, waiting), header("first", kT0, running),
                                      header("waiting", kT0, waiting)}));
  test::WriteFile(gate / "go", "");
  ASSERT_TRUE(test::WaitUntil([&] { return b.finalResults().size() == 2; }, 20s));
}

// A record still current a second after it was written is flushed once, file then directory,
// on the timer thread; only then do the versions before it go. A result acknowledged sooner
// never touches the disk's flush.
TEST(SpoolHooks, RecordStillCurrentASecondLaterIsFlushedOnTheTimerThread) {
  Bed b;
  b.start();
  b.session->SetPublishScript([](const FakeSession::Call&) {});  // never acknowledged
  ClientTestPeer::publishResult(*b.client, wire::Result{.ID = "r1", .Output = "x"});
  EXPECT_EQ(b.files->Ops(), std::vector<std::string>{"write 1-2.entry"});
  b.timers->Advance(999ms);
  EXPECT_TRUE(b.files->Ops().empty());
  b.timers->Advance(1ms);
  const auto calls = b.files->Take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op + " " + calls[0].name, "syncfile 1-2.entry");
  EXPECT_EQ(calls[1].op + " " + calls[1].name, "syncdir spool");
  b.timers->Advance(1h);
  EXPECT_TRUE(b.files->Ops().empty());

  // The result for a result the broker would not take is told on the session's I/O thread; it
  // is kept in the spool from the timer thread.
  b.session->SetPublishScript([](const FakeSession::Call& c) {
    std::thread io([&] { c.token->Complete(Error(std::string(mqtt::kNotAccepted))); });
    io.join();
  });
  ClientTestPeer::publishResult(*b.client, wire::Result{.ID = "big", .Output = "x"});
  EXPECT_EQ(b.files->Ops(), std::vector<std::string>{"write 3-4.entry"});
  b.session->SetPublishScript([](const FakeSession::Call&) {});
  b.timers->Advance(0s);
  EXPECT_EQ(b.files->Ops(), (std::vector<std::string>{"unlink 3-4.entry", "write 5-6.entry"}));
  EXPECT_EQ(
      b.entries().back(),
      header("big", kT0, R"(,"state":"result")") +
          R"x({"id":"big","output":"","exit_code":-1,"error":"ergebnis vom broker nicht angenommen (62 bytes)"})x");
}

// Each change of a command's record puts its flush a second after that change, and only one
// flush comes of them.
TEST(SpoolHooks, RecordChangedAgainIsFlushedASecondAfterItsLastChange) {
  Bed b;
  b.start();
  b.session->SetPublishScript([](const FakeSession::Call&) {});  // never acknowledged
  const test::TempDir gate;
  ClientTestPeer::handleCommand(*b.client, R"({"id":"first","cmd":"while [ ! -e )" +
                                               (gate / "go").string() +
                                               R"( ]; do sleep 0.01; done"})");
  ClientTestPeer::handleCommand(*b.client, R"({"id":"second","cmd":"true"})");
  // The first one's record of its start, the second one's of its arrival (and progress reports
  // of the first, which runs on).
  ASSERT_TRUE(test::WaitUntil([&] { return b.entries().size() >= 3; }, 20s));
  b.timers->Advance(500ms);
  b.files->Take();
  // Both end now: each record changes again, half a second after its first change.
  test::WriteFile(gate / "go", "");
  ASSERT_TRUE(test::WaitUntil([&] { return b.finalResults().size() == 2; }, 20s));
  b.files->Take();
  b.timers->Advance(999ms);
  EXPECT_TRUE(b.files->Ops().empty());
  b.timers->Advance(1ms);
  // Each result flushed, then the records it replaced (waiting, running, progress) removed.
  std::map<std::string, int> kinds;
  for (const std::string& op : b.files->Ops()) ++kinds[op.substr(0, op.find(' '))];
  EXPECT_EQ(kinds["syncfile"], 2);
  EXPECT_EQ(kinds["syncdir"], 2);
  EXPECT_GE(kinds["unlink"], 4);
  EXPECT_EQ(kinds.size(), 3u);
  const std::string result = R"(,"state":"result")";
  EXPECT_EQ(b.entries(),
            (std::vector<std::string>{
                header("first", kT0, result) + R"({"id":"first","output":"","exit_code":0})",
                header("second", kT0, result) + R"({"id":"second","output":"","exit_code":0})"}));
  b.timers->Advance(1h);
  EXPECT_TRUE(b.files->Ops().empty());
}

// A cancel that comes while the command is on its way from the queue to the runner reaches it:
// held up here while its start is recorded, which is after it left the queue.
TEST(SpoolHooks, CancelWhileTheCommandLeavesTheQueueReachesIt) {
  Bed b;
  b.start();
  std::mutex mu;
  std::condition_variable cv;
  bool atStart = false, go = false;
  b.files->onWrite = [&](const std::string& header) {
    if (header.find(R"("state":"running")") == std::string::npos) return;
    std::unique_lock lock(mu);
    atStart = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  const auto began = std::chrono::steady_clock::now();
  ClientTestPeer::handleCommand(*b.client, R"({"id":"c1","cmd":"sleep 20; echo ran"})");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return atStart; }));
  }
  ClientTestPeer::handleCommand(*b.client, R"({"id":"c1","cancel":true})");
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  ASSERT_TRUE(test::WaitUntil([&] { return b.finalResults().size() == 1; }, 30s));
  EXPECT_EQ(b.finalResults()[0].payload, R"({"id":"c1","output":"","exit_code":-1})");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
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
    const spool::Key cut = s.Arrived("cut");
    s.Started(cut);
    s.Progress(cut, "partial", 100);
    s.Started(s.Arrived("quiet"));  // cut short before its first report
    s.Arrived("queued");            // never started
  }
  b.wall += std::chrono::microseconds(30min).count();
  b.start();
  b.session->SetPublishScript([](const FakeSession::Call&) {});  // never acknowledged
  ClientTestPeer::restore(*b.client);

  EXPECT_EQ(b.logs.Lines(),
            (std::vector<std::string>{
                "level=INFO msg=\"result restored\" id=kept",
                "level=INFO msg=\"command finished\" id=cut exit=-1 truncated=true",
                "level=INFO msg=\"command finished\" id=quiet exit=-1 truncated=false",
                "level=INFO msg=\"command finished\" id=queued exit=-1 truncated=false"}));
  const std::vector<std::string> sent = {
      R"({"id":"kept","output":"x","exit_code":0})",
      R"({"id":"cut","output":"partial","exit_code":-1,"error":"agent wurde neu gestartet, während das kommando lief","truncated":true})",
      R"({"id":"quiet","output":"","exit_code":-1,"error":"agent wurde neu gestartet, während das kommando lief"})",
      R"({"id":"queued","output":"","exit_code":-1,"error":"agent wurde neu gestartet, bevor das kommando lief"})"};
  std::vector<std::string> payloads;
  for (auto& c : b.finalResults()) payloads.push_back(c.payload);
  EXPECT_EQ(payloads, sent);
  // The answers are results now, made at this start; the records they replace go once they are
  // flushed, a second later.
  EXPECT_EQ(b.entries().size(), 7u);
  b.timers->Advance(1s);
  const std::int64_t now = b.wall;
  EXPECT_EQ(b.entries(),
            (std::vector<std::string>{header("kept", kT0, R"(,"state":"result")") + sent[0],
                                      header("cut", now, R"(,"state":"result")") + sent[1],
                                      header("quiet", now, R"(,"state":"result")") + sent[2],
                                      header("queued", now, R"(,"state":"result")") + sent[3]}));

  // "kept" has the 90 minutes its window had left, the others two hours.
  b.timers->Advance(90min - 2s);
  EXPECT_EQ(b.entries().size(), 4u);
  b.timers->Advance(1min);
  EXPECT_EQ(b.entries().size(), 3u);
  b.timers->Advance(30min - 2min);
  EXPECT_EQ(b.entries().size(), 3u);
  b.timers->Advance(2min);
  EXPECT_TRUE(b.entries().empty());
}

TEST(SpoolHooks, ConnectionTestNeitherReadsNorWritesTheSpool) {
  Bed b;
  {
    auto earlier = spool::Spool::Open(b.spoolOptions, "agent-1", b.logs.logger());
    ASSERT_TRUE(earlier.has_value());
    (*earlier)->Finished((*earlier)->Reserve(), "kept", R"({"id":"kept"})");
    (*earlier)->Arrived("cut");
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
