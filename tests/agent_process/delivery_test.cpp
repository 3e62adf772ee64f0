// Result delivery across an outage, with the agent's client in this process (so that its
// delivery timing can be shortened) on the real MQTT session against a real mosquitto.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/client.hpp"
#include "agent/timers.hpp"
#include "agent_process/harness.hpp"

namespace zud::agent::process {
namespace {

class Lines {
 public:
  std::shared_ptr<const log::Logger> logger() {
    return std::make_shared<log::Logger>([state = state_](std::string_view line) {
      std::string s(line);
      if (s.starts_with("time=")) s.erase(0, s.find(' ') + 1);
      if (s.ends_with('\n')) s.pop_back();
      std::lock_guard lock(state->mu);
      state->lines.push_back(std::move(s));
    });
  }
  std::size_t Count(const std::string& line) const {
    std::lock_guard lock(state_->mu);
    return static_cast<std::size_t>(std::count(state_->lines.begin(), state_->lines.end(), line));
  }
  bool Has(const std::string& line) const {
    std::lock_guard lock(state_->mu);
    return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The client's own timer thread, counting the delivery steps it is asked to time and those
// still pending: an event to wait for instead of a guess at how long attempts take.
class CountingTimers : public Timers {
 public:
  Clock::time_point Now() const override { return real_->Now(); }
  void At(Clock::time_point at, std::function<void()> fn) override {
    ++scheduled_;
    ++pending_;
    real_->At(at, [this, fn = std::move(fn)] {
      fn();
      --pending_;
    });
  }
  int Scheduled() const { return scheduled_; }
  int Pending() const { return pending_; }

 private:
  std::shared_ptr<Timers> real_ = NewTimerThread();
  std::atomic<int> scheduled_{0};
  std::atomic<int> pending_{0};
};

// A broker with persistence, a persistent subscriber in the server's place and the agent's
// client in this process with short delivery times.
class ResultDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.Start();
    server.emplace(broker, kRes);
    status.emplace(broker, std::vector<std::string>{kStatus});
    ASSERT_TRUE(server->WaitReady());
    ASSERT_TRUE(status->WaitReady());
  }

  void StartClient(Timing timing) {
    Options options;
    options.timing = timing;
    options.timers = timers;
    // The host's /var/lib stays untouched.
    options.spool =
        std::make_shared<spool::Options>(spool::Options{.dir = (store.path() / "spool").string()});
    auto client =
        NewClient(config::Config{.URL = "http://127.0.0.1:" + std::to_string(broker.wsPort()),
                                 .AgentID = kAgentId,
                                 .Secret = "s3cret"},
                  logs.logger(), "test", options);
    // Run serves for the rest of the process.
    std::thread([client] { (void)client->Run(); }).detach();
    ASSERT_TRUE(status->WaitFor(1, 20s));
  }

  std::string ConnectedLine() const {
    return "level=INFO msg=\"connected to zud server\" broker=ws://127.0.0.1:" +
           std::to_string(broker.wsPort()) + "/mqtt";
  }

  std::vector<std::string> Results() const {
    std::vector<std::string> results;
    for (auto& m : server->Messages()) {
      if (m.topic == kRes) results.push_back(m.payload);
    }
    return results;
  }

  // Once a result is in and no delivery step is pending (nothing can publish a further copy), a
  // marker command's result comes after anything the agent sent before it: the results then are
  // all there are.
  std::vector<std::string> ResultsOnceSettled() {
    // The first result: the agent is connected again (reconnection waits grow to 2 minutes).
    EXPECT_TRUE(test::WaitUntil([&] { return !Results().empty(); }, 150s)) << broker.Log();
    EXPECT_TRUE(test::WaitUntil([&] { return timers->Pending() == 0; }, 30s));
    test::Publish(broker, kCmd, R"({"id":"marker","cmd":"true"})", {.qos = 1});
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          const auto r = Results();
          return !r.empty() && r.back().starts_with(R"({"id":"marker")");
        },
        30s));
    auto results = Results();
    if (!results.empty()) results.pop_back();
    return results;
  }

  // A command that ends only once the broker has been stopped, so its result meets no broker.
  void StartOutageCommand() {
    const auto go = store.path() / "go";
    test::Publish(broker, kCmd,
                  R"({"id":"outage","cmd":"while [ ! -e )" + go.string() +
                      R"( ]; do sleep 0.05; done; echo done"})",
                  {.qos = 1});
    ASSERT_TRUE(test::WaitUntil(
        [&] { return logs.Has("level=INFO msg=\"command started\" id=outage"); }, 20s));
    broker.Stop();
    test::WriteFile(go, "");
  }

  // PUBLISH packets the broker received from the agent on its result topic, over all its runs.
  int ResultPublicationsAtTheBroker() const {
    const std::string log = broker.Log();
    const std::string mark = "Received PUBLISH from " + kAgentId;
    int n = 0;
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const auto end = log.find('\n', at);
      if (log.substr(at, end - at).find("'" + kRes + "'") != std::string::npos) ++n;
    }
    return n;
  }

  test::TempDir store;
  test::Mosquitto broker{
      test::MosquittoOptions{.extraConfig = "persistence true\npersistence_location " +
                                            store.path().string() + "/\nautosave_interval 1\n"}};
  // Started once the broker runs.
  std::optional<PersistentSubscriber> server;
  std::optional<test::Subscriber> status;
  Lines logs;
  std::shared_ptr<CountingTimers> timers = std::make_shared<CountingTimers>();
};

const std::string kOutageResult = R"({"id":"outage","output":"done\n","exit_code":0})";

// A broker away across several attempts: once it is back, the server gets one copy, and nothing
// is published after the broker acknowledged it.
TEST_F(ResultDelivery, BrokerAwayAcrossSeveralAttemptsGivesOneCopyAndNothingAfterItsAck) {
  StartClient({.resultAttempt = 300ms, .resultPause = 100ms, .resultDeadline = 1h});
  StartOutageCommand();
  const int before = timers->Scheduled();
  // Each attempt schedules its end and, having failed, its pause: five steps are three
  // attempts made while the broker was away.
  ASSERT_TRUE(test::WaitUntil([&] { return timers->Scheduled() - before >= 5; }, 20s));
  broker.Start();
  EXPECT_EQ(ResultsOnceSettled(), std::vector<std::string>{kOutageResult}) << broker.Log();
  // The outage's one copy and the marker's result; none was published after the acknowledgement.
  EXPECT_EQ(ResultPublicationsAtTheBroker(), 2) << broker.Log();
}

// A result whose window ends during the outage is given up for good: no copy of it stays
// behind to arrive some day after all.
TEST_F(ResultDelivery, OutageLongerThanTheDeadlineDropsTheResult) {
  StartClient({.resultAttempt = 300ms, .resultPause = 100ms, .resultDeadline = 2s});
  StartOutageCommand();
  // Attempts every 400 ms for 2 s, then the client gives up and withdraws its copy.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return logs.Has("level=WARN msg=\"result could not be delivered (giving up)\" id=outage");
      },
      20s));
  EXPECT_TRUE(test::WaitUntil([&] { return timers->Pending() == 0; }, 30s));
  broker.Start();
  // A marker command once the agent is back: a kept copy of the first would come before it.
  ASSERT_TRUE(test::WaitUntil([&] { return logs.Count(ConnectedLine()) >= 2; }, 150s))
      << broker.Log();
  test::Publish(broker, kCmd, R"({"id":"marker","cmd":"true"})", {.qos = 1});
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const auto r = Results();
        return !r.empty() && r.back().starts_with(R"({"id":"marker")");
      },
      30s))
      << broker.Log();
  EXPECT_EQ(Results(), std::vector<std::string>{R"({"id":"marker","output":"","exit_code":0})"});
  EXPECT_EQ(ResultPublicationsAtTheBroker(), 1) << broker.Log();
}

}  // namespace
}  // namespace zud::agent::process
