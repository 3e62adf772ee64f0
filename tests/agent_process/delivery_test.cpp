// Result delivery across an outage, with the agent's client in this process (so that its
// delivery timing can be shortened) on the real MQTT session against a real mosquitto.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/client.hpp"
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
  bool Has(const std::string& line, std::size_t times = 1) const {
    std::lock_guard lock(state_->mu);
    return static_cast<std::size_t>(std::count(state_->lines.begin(), state_->lines.end(), line)) >=
           times;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Every failed attempt replaces the copy of the previous one in the MQTT client's store, so
// after an outage that outlasted several attempts (and the deadline) the server receives the
// result once, not once per attempt.
// A result whose window ends during the outage is given up for good: no copy of it stays
// behind to arrive some day after all.
TEST(ResultDelivery, OutageLongerThanTheDeadlineDropsTheResult) {
  test::TempDir store;
  test::Mosquitto broker(
      test::MosquittoOptions{.extraConfig = "persistence true\npersistence_location " +
                                            store.path().string() + "/\nautosave_interval 1\n"});
  broker.Start();
  PersistentSubscriber server(broker, kRes);
  ASSERT_TRUE(server.WaitReady());
  test::Subscriber status(broker, {kStatus});
  ASSERT_TRUE(status.WaitReady());

  Lines logs;
  Options options;
  options.timing.resultAttempt = 300ms;
  options.timing.resultPause = 100ms;
  options.timing.resultDeadline = 2s;
  auto client =
      NewClient(config::Config{.URL = "http://127.0.0.1:" + std::to_string(broker.wsPort()),
                               .AgentID = kAgentId,
                               .Secret = "s3cret"},
                logs.logger(), "test", options);
  // Run serves for the rest of the process.
  std::thread([client] { (void)client->Run(); }).detach();
  ASSERT_TRUE(status.WaitFor(1, 20s));

  test::Publish(broker, kCmd, R"({"id":"outage","cmd":"sleep 1; echo done"})", {.qos = 1});
  ASSERT_TRUE(test::WaitUntil(
      [&] { return logs.Has("level=INFO msg=\"command started\" id=outage"); }, 20s));
  broker.Stop();
  // Attempts every 400 ms for 2 s, then the client gives up and withdraws its copy.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return logs.Has("level=WARN msg=\"result could not be delivered (giving up)\" id=outage");
      },
      20s));
  broker.Start();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return logs.Has("level=INFO msg=\"connected to zud server\" broker=ws://127.0.0.1:" +
                            std::to_string(broker.wsPort()) + "/mqtt",
                        2);
      },
      60s))
      << broker.Log();
  // A marker command after the reconnection: once its result is in, a kept copy of the first
  // would have gone out before it.
  test::Publish(broker, kCmd, R"({"id":"marker","cmd":"echo marker"})", {.qos = 1});
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (auto& m : server.Messages()) {
          if (m.topic == kRes && m.payload.find(R"("id":"marker")") != std::string::npos)
            return true;
        }
        return false;
      },
      60s))
      << broker.Log();
  std::vector<std::string> results;
  for (auto& m : server.Messages()) {
    if (m.topic == kRes) results.push_back(m.payload);
  }
  EXPECT_EQ(results,
            std::vector<std::string>{R"({"id":"marker","output":"marker\n","exit_code":0})"});
}

}  // namespace
}  // namespace zud::agent::process
