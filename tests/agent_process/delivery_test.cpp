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

// Every failed attempt replaces the copy of the previous one in the MQTT client's store, so
// after an outage that outlasted several attempts (and the deadline) the server receives the
// result once, not once per attempt.
TEST(ResultDelivery, OutageLongerThanTheDeadlineLeavesOneCopyThatArrivesLater) {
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
  test::TempDir state;  // the host's /var/lib stays untouched
  options.spool =
      std::make_shared<spool::Options>(spool::Options{.dir = (state / "spool").string()});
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
  // Attempts every 400 ms for 2 s, then the client gives up; its last copy stays queued.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return logs.Has("level=WARN msg=\"result could not be delivered (giving up)\" id=outage");
      },
      20s));
  broker.Start();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (auto& m : server.Messages()) {
          if (m.topic == kRes) return true;
        }
        return false;
      },
      60s))
      << broker.Log();
  // Time for further copies, had any been kept.
  std::this_thread::sleep_for(3s);
  std::vector<std::string> results;
  for (auto& m : server.Messages()) {
    if (m.topic == kRes) results.push_back(m.payload);
  }
  EXPECT_EQ(results,
            std::vector<std::string>{R"({"id":"outage","output":"done\n","exit_code":0})"});
}

}  // namespace
}  // namespace zud::agent::process
