#pragma once
// A scripted MQTT session and a log capture for driving the agent's client in-process.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/client.hpp"
#include "agent/timers.hpp"
#include "base/log.hpp"
#include "mqtt/session.hpp"

namespace zud::agent {

// Reaches the client's internals, which the MQTT session otherwise calls.
struct ClientTestPeer {
  static Expected<mqtt::Options> options(Client& c, bool serving = true) {
    return c.clientOptions(serving);
  }
  static void setSession(Client& c, std::shared_ptr<mqtt::Session> s) { c.mqtt_ = std::move(s); }
  static std::shared_ptr<mqtt::Session> session(Client& c) { return c.mqtt_; }
  static void handleCommand(Client& c, std::string_view payload) { c.handleCommand(payload); }
  static mqtt::TokenPtr publishProgress(Client& c, const std::string& id, std::int64_t n,
                                        const mqtt::TokenPtr& previous = nullptr) {
    return c.publishProgress(id, n, previous);
  }
  static void publishResult(Client& c, const wire::Result& r) { c.publishResult(r); }
  static wire::Inventory inventory(Client& c) { return c.inventory(); }
  static void setSpool(Client& c, std::shared_ptr<spool::Spool> s) { c.spool_ = std::move(s); }
  static void setState(Client& c, std::shared_ptr<state::Recorder> r) { c.state_ = std::move(r); }
  // What Run does with the spool's contents, the connection left out.
  // With the commands a restart handed over; returns those that are to run.
  static std::vector<Handed> restore(Client& c, std::vector<Handed> handed = {}) {
    c.deliverRestored(c.restore(handed));
    return handed;
  }
};

}  // namespace zud::agent

namespace zud::agent::testing {

using namespace std::chrono_literals;

// Waits on a condition with a generous limit so that a broken test fails instead of hanging.
inline constexpr auto kLongWait = 20s;

class FakeSession : public mqtt::Session {
 public:
  struct Call {
    std::string op;  // "publish" or "withdraw"
    std::string topic;
    std::uint8_t qos = 0;
    bool retained = false;
    std::string payload;
    mqtt::TokenPtr token;
    mqtt::TokenPtr replaces;
    mqtt::PublicationPtr publication;    // set when published pre-encoded
    bool settled = false;                // the publish script has run for it
    std::optional<mqtt::ConnId> onlyOn;  // published for that connection alone
    bool refusable = true;
  };
  // Decides how a publication completes; the default acknowledges at once.
  using PublishScript = std::function<void(const Call&)>;

  explicit FakeSession(mqtt::Options options = {}) : options_(std::move(options)) {}
  // Takes the settings (and so the subscription's handler) a client made for its session.
  void Adopt(mqtt::Options options) {
    std::lock_guard lock(mu_);
    options_ = std::move(options);
  }

  mqtt::TokenPtr Connect() override {
    std::lock_guard lock(mu_);
    ++connects_;
    return connectToken;
  }
  void Disconnect(std::chrono::milliseconds quiesce) override {
    std::lock_guard lock(mu_);
    disconnects_.push_back(quiesce);
  }
  mqtt::TokenPtr Publish(std::string topic, std::uint8_t qos, bool retained, std::string payload,
                         const mqtt::TokenPtr& replaces,
                         std::optional<mqtt::ConnId> onlyOn) override {
    auto token = std::make_shared<mqtt::Token>();
    Call call{"publish", std::move(topic), qos, retained, std::move(payload), token, replaces};
    call.onlyOn = onlyOn;
    return record(std::move(call));
  }
  // A publication encoded beforehand is recorded like any other; `publication` keeps it.
  mqtt::TokenPtr Publish(mqtt::PublicationPtr publication, const mqtt::TokenPtr& replaces,
                         bool refusable) override {
    auto token = std::make_shared<mqtt::Token>();
    Call call{"publish",
              std::string(publication->Topic()),
              publication->Qos(),
              publication->Retained(),
              std::string(publication->Payload()),
              token,
              replaces};
    call.publication = std::move(publication);
    call.refusable = refusable;
    return record(std::move(call));
  }

  void Withdraw(const mqtt::TokenPtr& publication) override {
    std::lock_guard lock(mu_);
    calls_.push_back({.op = "withdraw", .token = publication, .settled = true});
    cv_.notify_all();
  }

  // Hands one inbound message to the handler of the session's subscription, as the MQTT
  // client's handler thread would.
  void Deliver(std::string payload) {
    mqtt::MessageHandler handler;
    {
      std::lock_guard lock(mu_);
      if (!options_.subscriptions.empty()) handler = options_.subscriptions.front().handler;
    }
    ASSERT_TRUE(handler) << "no subscription";
    handler(*this,
            mqtt::Message{.topic = "zud/a/agent-1/cmd", .payload = std::move(payload), .qos = 1});
  }

  void SetPublishScript(PublishScript s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> Publications(std::string_view topic) const {
    std::vector<Call> out;
    for (auto& c : Calls()) {
      if (c.op == "publish" && c.topic == topic) out.push_back(c);
    }
    return out;
  }
  // Waits until at least n publications on the topic have been made and their publish script
  // has run, so that nothing of the test's script runs on another thread after the wait.
  bool WaitPublications(std::string_view topic, std::size_t n,
                        std::chrono::steady_clock::duration limit = kLongWait) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t k = 0;
      for (auto& c : calls_) k += (c.settled && c.op == "publish" && c.topic == topic);
      return k >= n;
    });
  }
  bool WaitCalls(std::size_t n, std::chrono::steady_clock::duration limit = kLongWait) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::ranges::count_if(calls_, [](const Call& c) { return c.settled; }) >=
             static_cast<std::ptrdiff_t>(n);
    });
  }
  int Connects() const {
    std::lock_guard lock(mu_);
    return connects_;
  }
  std::vector<std::chrono::milliseconds> Disconnects() const {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  const mqtt::Options& options() const { return options_; }

  mqtt::TokenPtr connectToken = std::make_shared<mqtt::Token>();

 private:
  // Notes the publication and completes it as the script says.
  mqtt::TokenPtr record(Call call) {
    PublishScript script;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      calls_.push_back(call);
      script = script_;
    }
    if (script) {
      script(call);
    } else {
      call.token->Complete();
    }
    std::lock_guard lock(mu_);
    calls_[index].settled = true;
    cv_.notify_all();
    return call.token;
  }

  mqtt::Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int connects_ = 0;
  std::vector<std::chrono::milliseconds> disconnects_;
  std::vector<Call> calls_;
  PublishScript script_;
};

// Threads of this process now. The first call starts and joins one thread, so a helper thread a
// sanitizer runtime starts along with the process's first thread is already there to count.
inline long ThreadCount() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Timers on a clock that moves only when the test says so; due calls run on the test's thread.
class ManualTimers : public Timers {
 public:
  Clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void At(Clock::time_point at, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    due_.emplace(at, std::move(fn));
  }
  // Moves the clock forward by d, running every call that falls due on the way in time order,
  // each with the clock at its own time.
  void Advance(Clock::duration d) {
    std::unique_lock lock(mu_);
    const Clock::time_point target = now_ + d;
    while (!due_.empty() && due_.begin()->first <= target) {
      const auto first = due_.begin();
      now_ = std::max(now_, first->first);
      std::function<void()> fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    now_ = target;
  }
  std::size_t Pending() const {
    std::lock_guard lock(mu_);
    return due_.size();
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point now_{std::chrono::hours(1000)};
  std::multimap<Clock::time_point, std::function<void()>> due_;
};

// Collects log lines without their time stamp ("level=... msg=... ..."). The lines live as
// long as the logger, which a command task may still hold after the test.
class LogCapture {
 public:
  LogCapture()
      : state_(std::make_shared<State>()),
        logger_(std::make_shared<log::Logger>(
            [state = state_](std::string_view line) { state->add(line); })) {}

  std::shared_ptr<const log::Logger> logger() const { return logger_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  bool WaitLines(std::size_t n, std::chrono::steady_clock::duration limit = kLongWait) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return state_->lines.size() >= n; });
  }
  bool WaitLine(std::string_view line,
                std::chrono::steady_clock::duration limit = kLongWait) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] {
      for (auto& l : state_->lines) {
        if (l == line) return true;
      }
      return false;
    });
  }

 private:
  struct State {
    void add(std::string_view line) {
      std::string s(line);
      if (s.starts_with("time=")) s.erase(0, s.find(' ') + 1);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard lock(mu);
      lines.push_back(std::move(s));
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace zud::agent::testing
