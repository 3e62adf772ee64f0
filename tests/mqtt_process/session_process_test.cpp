// The MQTT session against a real mosquitto over its WebSocket listener: logins, the retained
// last will of a killed process, and reconnection with re-sent QoS 1 after a broker restart.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mqtt/session.hpp"
#include "support/mosquitto.hpp"
#include "support/process.hpp"
#include "support/session_events.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using test::Credentials;
using test::Mosquitto;
using test::MosquittoOptions;
using test::Subscriber;

const auto AgentOptions = test::AgentSessionOptions;

// Counts occurrences of `needle` in the broker's log.
std::size_t LogCount(const Mosquitto& broker, const std::string& needle) {
  const std::string log = broker.Log();
  std::size_t n = 0;
  for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
  return n;
}

// The count once it reached `want` (the broker logs a little after it answered), or after 5 s.
std::size_t WaitLogCount(const Mosquitto& broker, const std::string& needle, std::size_t want) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t n = LogCount(broker, needle);
  while (n < want && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(20ms);
    n = LogCount(broker, needle);
  }
  return n;
}

TEST(SessionWithMosquitto, LogsInWithTheGivenCredentials) {
  MosquittoOptions mo;
  mo.users = {{"agent-1", "secret-1"}, {"alice", "p@ss:word"}};
  Mosquitto broker(mo);
  broker.Start();

  {
    auto o = AgentOptions(broker.WsUrl());
    o.connectRetry = false;
    auto s = Session::Create(o);
    auto t = s->Connect();
    ASSERT_TRUE(t->WaitFor(10s));
    EXPECT_FALSE(t->Err()) << t->Err()->text() << "\n" << broker.Log();
    s->Disconnect(250ms);
    EXPECT_EQ(WaitLogCount(broker, "as agent-1 (p2, c1, k30, u'agent-1')", 1), 1u) << broker.Log();
  }
  {
    // A user name other than the client id.
    auto o = AgentOptions(broker.WsUrl());
    o.username = "alice";
    o.password = "p@ss:word";
    o.connectRetry = false;
    auto s = Session::Create(o);
    auto t = s->Connect();
    ASSERT_TRUE(t->WaitFor(10s));
    EXPECT_FALSE(t->Err()) << t->Err()->text() << "\n" << broker.Log();
    s->Disconnect(250ms);
    EXPECT_EQ(WaitLogCount(broker, "as agent-1 (p2, c1, k30, u'alice')", 1), 1u) << broker.Log();
  }
  {
    auto o = AgentOptions(broker.WsUrl());
    o.password = "wrong";
    o.connectRetry = false;
    auto s = Session::Create(o);
    auto t = s->Connect();
    ASSERT_TRUE(t->WaitFor(10s));
    ASSERT_TRUE(t->Err());
    // The error is that of the MQTT 3.1 try, which mosquitto refuses as well.
    EXPECT_EQ(t->Err()->text(), "not Authorized") << broker.Log();
    // Two tries, each refused: mosquitto logs a refused login as an unknown client leaving.
    EXPECT_EQ(WaitLogCount(broker, "Client <unknown> closed its connection.", 2), 2u)
        << broker.Log();
  }
}

TEST(SessionWithMosquitto, ConnectionRefusedIsANetworkError) {
  const auto port = test::FreePort();
  auto o = AgentOptions("ws://127.0.0.1:" + std::to_string(port) + "/mqtt");
  o.connectRetry = false;
  auto s = Session::Create(o);
  auto t = s->Connect();
  ASSERT_TRUE(t->WaitFor(10s));
  ASSERT_TRUE(t->Err());
  EXPECT_EQ(t->Err()->text().rfind("network Error : ", 0), 0u) << t->Err()->text();
}

// Runs a session in a child process that announces "online" and then waits to be killed.
pid_t StartAgentProcess(const std::string& broker, int readyFd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  auto s = Session::Create(AgentOptions(broker));
  if (!s->Connect()->WaitFor(10s)) _exit(2);
  auto online = s->Publish("zud/a/agent-1/status", 1, true, "online");
  if (!online->WaitFor(10s) || online->Err()) _exit(3);
  const char byte = 1;
  if (write(readyFd, &byte, 1) != 1) _exit(4);
  for (;;) pause();
}

TEST(SessionWithMosquitto, KilledProcessLeavesRetainedOffline) {
  Mosquitto broker;
  broker.Start();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = StartAgentProcess(broker.WsUrl(), fds[1]);
  ASSERT_GT(child, 0);
  close(fds[1]);
  char byte = 0;
  const bool ready = read(fds[0], &byte, 1) == 1;
  close(fds[0]);
  if (!ready) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "agent process did not come up\n" << broker.Log();
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // The broker notices the dead socket and publishes the will, retained.
  std::vector<test::ReceivedMessage> got;
  for (auto start = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - start < 10s;) {
    Subscriber sub(broker, {"zud/a/agent-1/status"});
    ASSERT_TRUE(sub.WaitReady());
    ASSERT_TRUE(sub.WaitFor(1, 5s));
    got = sub.Messages();
    if (got[0].payload == "offline") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].payload, "offline");
  EXPECT_TRUE(got[0].retained);
}

TEST(SessionWithMosquitto, OrderlyDisconnectPublishesNoWill) {
  Mosquitto broker;
  broker.Start();
  {
    auto s = Session::Create(AgentOptions(broker.WsUrl()));
    ASSERT_TRUE(s->Connect()->WaitFor(10s));
    auto online = s->Publish("zud/a/agent-1/status", 1, true, "online");
    ASSERT_TRUE(online->WaitFor(10s));
    EXPECT_FALSE(online->Err());
    s->Disconnect(250ms);
  }
  std::this_thread::sleep_for(300ms);
  Subscriber sub(broker, {"zud/a/agent-1/status"});
  ASSERT_TRUE(sub.WaitReady());
  ASSERT_TRUE(sub.WaitFor(1, 5s));
  EXPECT_EQ(sub.Messages()[0].payload, "online");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sub.Messages().size(), 1u);
}

TEST(SessionWithMosquitto, ReconnectsAfterBrokerRestartAndResendsQos1) {
  Mosquitto broker;
  broker.Start();
  auto o = AgentOptions(broker.WsUrl());
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0;
  int losses = 0;
  o.onConnect = [&](Session&, ConnId) {
    std::lock_guard l(mu);
    ++connects;
    cv.notify_all();
  };
  o.onConnectionLost = [&](Session&, const Error&) {
    std::lock_guard l(mu);
    ++losses;
    cv.notify_all();
  };
  auto s = Session::Create(o);
  ASSERT_TRUE(s->Connect()->WaitFor(10s));

  broker.Stop();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return losses == 1; }));
  }
  // Published during the outage: kept, and sent once the session is back.
  auto kept = s->Publish("zud/a/agent-1/res", 1, true, "{\"id\":\"c1\"}");
  EXPECT_FALSE(kept->WaitFor(300ms));
  broker.Start();
  ASSERT_TRUE(kept->WaitFor(10s));
  EXPECT_FALSE(kept->Err());
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return connects == 2; }));
  }
  Subscriber sub(broker, {"zud/a/agent-1/res"});
  ASSERT_TRUE(sub.WaitReady());
  ASSERT_TRUE(sub.WaitFor(1, 5s));
  EXPECT_EQ(sub.Messages()[0].payload, "{\"id\":\"c1\"}");
  s->Disconnect(250ms);
}

TEST(SessionWithMosquitto, CommandRoundTrip) {
  Mosquitto broker;
  broker.Start();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  bool granted = false;
  auto o = AgentOptions(broker.WsUrl());
  o.subscriptions.push_back({"zud/a/agent-1/cmd", 1, [&](Session&, const Message& m) {
                               std::lock_guard l(mu);
                               payloads.push_back(m.payload);
                               cv.notify_all();
                             }});
  // Runs once the broker granted the subscription.
  o.onConnect = [&](Session&, ConnId) {
    std::lock_guard l(mu);
    granted = true;
    cv.notify_all();
  };
  auto s = Session::Create(o);
  ASSERT_TRUE(s->Connect()->WaitFor(10s));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return granted; }));
  }
  const std::string big(100000, 'b');  // within one argument's size limit
  ASSERT_EQ(test::Publish(broker, "zud/a/agent-1/cmd", "{\"id\":\"1\"}", {.qos = 1}).exitCode, 0);
  ASSERT_EQ(test::Publish(broker, "zud/a/agent-1/cmd", big, {.qos = 1}).exitCode, 0);
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return payloads.size() == 2; }));
  // Each message has a task of its own: either may come first.
  std::sort(payloads.begin(), payloads.end(),
            [](const auto& a, const auto& b) { return a.size() < b.size(); });
  EXPECT_EQ(payloads[0], "{\"id\":\"1\"}");
  EXPECT_EQ(payloads[1], big);
  l.unlock();
  s->Disconnect(250ms);
}

}  // namespace
}  // namespace zud::mqtt
