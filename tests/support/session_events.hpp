#pragma once
// For tests that run the MQTT session against a real or scripted broker: the settings of a test
// agent, and a record of its connections and losses to wait on. Header-only, for test folders
// that link the MQTT library.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/session.hpp"

namespace zud::test {

// The agent "agent-1" (password "secret-1", the retained "offline" will) with short waits
// between attempts, so that reconnections come within a test's patience.
inline mqtt::Options AgentSessionOptions(const std::string& broker) {
  using namespace std::chrono_literals;
  mqtt::Options o;
  o.broker = broker;
  o.clientId = "agent-1";
  o.username = "agent-1";
  o.password = "secret-1";
  o.will = mqtt::Will{"zud/a/agent-1/status", "offline", 1, true};
  o.connectTimeout = 5s;
  o.connectRetryInterval = 200ms;
  o.reconnectBaseWait = 100ms;
  o.maxReconnectInterval = 400ms;
  return o;
}

// Counts connections and keeps every loss with its time and reason.
class SessionEvents {
 public:
  using Clock = std::chrono::steady_clock;
  struct Loss {
    Clock::time_point at;
    std::string reason;
  };

  // Makes the options' connect and connection-lost handlers record here.
  void Attach(mqtt::Options& o) {
    o.onConnect = [this](mqtt::Session&, mqtt::ConnId) {
      std::lock_guard lock(mu_);
      ++connects_;
      cv_.notify_all();
    };
    o.onConnectionLost = [this](mqtt::Session&, const Error& reason) {
      std::lock_guard lock(mu_);
      losses_.push_back({Clock::now(), reason.text()});
      cv_.notify_all();
    };
  }

  // Waits until `done(connects, losses)` holds; false when `timeout` passed first.
  bool Wait(std::chrono::milliseconds timeout,
            const std::function<bool(int, const std::vector<Loss>&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(connects_, losses_); });
  }

  int Connects() const {
    std::lock_guard lock(mu_);
    return connects_;
  }
  std::vector<Loss> Losses() const {
    std::lock_guard lock(mu_);
    return losses_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  std::vector<Loss> losses_;
};

}  // namespace zud::test
