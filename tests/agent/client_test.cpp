// The broker session's settings, the service loop's start, the connection test and the two
// handlers the MQTT client calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "agent/client.hpp"
#include "agent/fakes.hpp"
#include "support/dns.hpp"
#include "support/process.hpp"

namespace zud::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::LogCapture;

config::Config testConfig(std::string url = "http://127.0.0.1:1883") {
  return config::Config{.URL = std::move(url), .AgentID = "agent-1", .Secret = "s3cret"};
}

TEST(ClientOptions, PlainServerGivesWsSessionWithWillAndNoTls) {
  LogCapture logs;
  auto cfg = testConfig();
  cfg.CertFingerprint = std::string(64, 'a');  // ignored without TLS
  auto client = NewClient(cfg, logs.logger(), "1.0");
  auto o = ClientTestPeer::options(*client);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->broker, "ws://127.0.0.1:1883/mqtt");
  EXPECT_EQ(o->clientId, "agent-1");
  EXPECT_EQ(o->username, "agent-1");
  EXPECT_EQ(o->password, "s3cret");
  ASSERT_TRUE(o->will.has_value());
  EXPECT_EQ(o->will->topic, "zud/a/agent-1/status");
  EXPECT_EQ(o->will->payload, "offline");
  EXPECT_EQ(o->will->qos, 1);
  EXPECT_TRUE(o->will->retained);
  EXPECT_FALSE(o->verifyPeer);
  EXPECT_EQ(o->keepAlive, 30s);
  EXPECT_EQ(o->pingTimeout, 10s);
  EXPECT_EQ(o->connectTimeout, 30s);
  EXPECT_TRUE(o->connectRetry);
  EXPECT_EQ(o->connectRetryInterval, 10s);
  EXPECT_TRUE(o->autoReconnect);
  EXPECT_EQ(o->maxReconnectInterval, 120s);
  EXPECT_TRUE(o->onConnect);
  EXPECT_TRUE(o->onConnectionLost);
}

// User information in the server address is the login for the broker and never part of the
// address the transport is given; the client id stays the agent's.
TEST(ClientOptions, UserInformationReplacesTheLogin) {
  struct Case {
    std::string url;
    std::string user;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"http://alice:p%40ss%3Aword@127.0.0.1:1883", "alice", "p@ss:word"},
      {"http://bob@127.0.0.1:1883", "bob", "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture logs;
    auto client = NewClient(testConfig(c.url), logs.logger(), "1.0");
    auto o = ClientTestPeer::options(*client);
    ASSERT_TRUE(o.has_value()) << o.error().text();
    EXPECT_EQ(o->broker, "ws://127.0.0.1:1883/mqtt");
    EXPECT_EQ(o->clientId, "agent-1");
    EXPECT_EQ(o->username, c.user);
    EXPECT_EQ(o->password, c.password);
  }
}

TEST(ClientOptions, TlsServerGetsPeerCheck) {
  LogCapture logs;
  auto client = NewClient(testConfig("https://zud.example:8443"), logs.logger(), "1.0");
  auto o = ClientTestPeer::options(*client);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->broker, "wss://zud.example:8443/mqtt");
  ASSERT_TRUE(o->verifyPeer);
  // No certificate at all is refused by the check.
  auto st = o->verifyPeer({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "server hat kein zertifikat präsentiert");
}

TEST(ClientOptions, BrokerAddressErrorComesBackUnchanged) {
  LogCapture logs;
  auto cfg = testConfig("ftp://zud.example");
  auto client = NewClient(cfg, logs.logger(), "1.0");
  auto o = ClientTestPeer::options(*client);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().text(), "unerwartetes schema \"ftp\"");

  int made = 0;
  Options opts;
  test::TempDir state;
  opts.spool = std::make_shared<spool::Options>(spool::Options{.dir = (state / "spool").string()});
  opts.newSession = [&](mqtt::Options) {
    ++made;
    return std::make_shared<FakeSession>();
  };
  auto client2 = NewClient(cfg, logs.logger(), "1.0", opts);
  auto run = client2->Run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().text(), "unerwartetes schema \"ftp\"");
  auto test = client2->TestConnection(1s);
  ASSERT_FALSE(test.has_value());
  EXPECT_EQ(test.error().text(), "unerwartetes schema \"ftp\"");
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(ClientHandlers, ConnectLogsBrokerWithPasswordHiddenThenStartsSession) {
  LogCapture logs;
  auto client = NewClient(testConfig("http://ops:hunter2@127.0.0.1:1883"), logs.logger(), "1.0");
  auto o = ClientTestPeer::options(*client);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->broker, "ws://127.0.0.1:1883/mqtt");
  auto session = std::make_shared<FakeSession>();
  ClientTestPeer::setSession(*client, session);
  o->onConnect(*session, 1);
  ASSERT_EQ(logs.Lines(), std::vector<std::string>{"level=INFO msg=\"connected to zud server\" "
                                                   "broker=ws://ops:xxxxx@127.0.0.1:1883/mqtt"});
  auto calls = session->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].topic, "zud/a/agent-1/status");
}

TEST(ClientHandlers, RefusedSubscriptionIsAWarningOfItsOwn) {
  LogCapture logs;
  auto client = NewClient(testConfig(), logs.logger(), "1.0");
  auto o = ClientTestPeer::options(*client);
  ASSERT_TRUE(o.has_value());
  FakeSession session;
  o->onSubscriptionFailed(session, Error("subscription refused by the broker"));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"level=WARN msg=\"subscription failed - reconnecting\" "
                                     "error=\"subscription refused by the broker\""});
  EXPECT_TRUE(session.Calls().empty());
}

TEST(ClientHandlers, ConnectionLostLogsReason) {
  LogCapture logs;
  auto client = NewClient(testConfig(), logs.logger(), "1.0");
  auto o = ClientTestPeer::options(*client);
  ASSERT_TRUE(o.has_value());
  FakeSession session;
  o->onConnectionLost(session, Error("pingresp not received, disconnecting"));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"level=WARN msg=\"connection lost - reconnecting\" "
                                     "error=\"pingresp not received, disconnecting\""});
  EXPECT_TRUE(session.Calls().empty());
}

TEST(ClientHandlers, HandlersOutlivingTheClientDoNothing) {
  LogCapture logs;
  auto client = NewClient(testConfig(), logs.logger(), "1.0");
  auto o = ClientTestPeer::options(*client);
  ASSERT_TRUE(o.has_value());
  client.reset();
  FakeSession session;
  o->onConnect(session, 1);
  o->onConnectionLost(session, Error("eof"));
  o->onSubscriptionFailed(session, Error("refused"));
  o->subscriptions.at(0).handler(session, mqtt::Message{.payload = R"({"id":"x","cmd":"true"})"});
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_TRUE(session.Calls().empty());
}

struct MadeSessions {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> all;
  std::function<void(FakeSession&)> prepare;

  SessionFactory factory() {
    return [this](mqtt::Options o) {
      auto s = std::make_shared<FakeSession>(std::move(o));
      if (prepare) prepare(*s);
      std::lock_guard lock(mu);
      all.push_back(s);
      return std::shared_ptr<mqtt::Session>(s);
    };
  }
};

TEST(ClientRun, FailedFirstConnectionIsWrapped) {
  LogCapture logs;
  MadeSessions made;
  made.prepare = [](FakeSession& s) {
    s.connectToken->Complete(Error("network Error : dial tcp 127.0.0.1:1883: connection refused"));
  };
  test::TempDir state;
  Options opts;
  opts.newSession = made.factory();
  opts.spool = std::make_shared<spool::Options>(spool::Options{.dir = (state / "spool").string()});
  auto client = NewClient(testConfig(), logs.logger(), "1.0", std::move(opts));
  auto st = client->Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().text(),
      "verbindung zum zud-server: network Error : dial tcp 127.0.0.1:1883: connection refused");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(),
            "network Error : dial tcp 127.0.0.1:1883: connection refused");
  ASSERT_EQ(made.all.size(), 1u);
  // The session is stored before connecting, and it is the service session's settings.
  EXPECT_EQ(ClientTestPeer::session(*client), made.all[0]);
  EXPECT_EQ(made.all[0]->Connects(), 1);
  EXPECT_TRUE(made.all[0]->options().connectRetry);
  EXPECT_TRUE(made.all[0]->options().autoReconnect);
  EXPECT_TRUE(made.all[0]->Disconnects().empty());
  EXPECT_TRUE(logs.Lines().empty());
}

// The spool is taken before connecting: a second agent with the same id would otherwise push
// the first off the broker.
TEST(ClientRun, SpoolHeldByAnotherProcessEndsRunBeforeAnySession) {
  LogCapture logs;
  MadeSessions made;
  test::TempDir state;
  const spool::Options spoolOptions{.dir = (state / "spool").string()};
  auto held = spool::Spool::Open(spoolOptions, "agent-1", logs.logger());
  ASSERT_TRUE(held.has_value());
  Options opts;
  opts.newSession = made.factory();
  opts.spool = std::make_shared<spool::Options>(spoolOptions);
  auto client = NewClient(testConfig(), logs.logger(), "1.0", std::move(opts));
  auto st = client->Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "zud-agent run läuft bereits (" + spoolOptions.dir + "/lock ist gesperrt)");
  EXPECT_TRUE(made.all.empty());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(ClientTestConnection, SuccessDisconnectsWithQuiesceAndUsesOneShotSettings) {
  LogCapture logs;
  MadeSessions made;
  made.prepare = [](FakeSession& s) { s.connectToken->Complete(); };
  auto client =
      NewClient(testConfig(), logs.logger(), "1.0", Options{.newSession = made.factory()});
  auto st = client->TestConnection(20s);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_EQ(made.all.size(), 1u);
  auto& s = *made.all[0];
  EXPECT_FALSE(s.options().connectRetry);
  EXPECT_FALSE(s.options().autoReconnect);
  EXPECT_EQ(s.options().connectTimeout, 20s);
  EXPECT_EQ(s.options().broker, "ws://127.0.0.1:1883/mqtt");
  EXPECT_EQ(s.Disconnects(), std::vector<std::chrono::milliseconds>{250ms});
  // The test session is never the stored one.
  EXPECT_EQ(ClientTestPeer::session(*client), nullptr);
}

TEST(ClientTestConnection, ErrorComesBackUnchanged) {
  LogCapture logs;
  MadeSessions made;
  made.prepare = [](FakeSession& s) {
    s.connectToken->Complete(Error("bad user name or password"));
  };
  auto client =
      NewClient(testConfig(), logs.logger(), "1.0", Options{.newSession = made.factory()});
  auto st = client->TestConnection(5s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "bad user name or password");
  EXPECT_EQ(st.error().cause(), nullptr);
  ASSERT_EQ(made.all.size(), 1u);
  EXPECT_TRUE(made.all[0]->Disconnects().empty());
}

TEST(ClientTestConnection, TimesOutWithoutClosingTheSession) {
  LogCapture logs;
  MadeSessions made;  // the connect never completes
  auto client =
      NewClient(testConfig(), logs.logger(), "1.0", Options{.newSession = made.factory()});
  auto start = std::chrono::steady_clock::now();
  auto st = client->TestConnection(200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "zeitüberschreitung beim verbindungstest");
  EXPECT_GE(took, 200ms);
  ASSERT_EQ(made.all.size(), 1u);
  EXPECT_EQ(made.all[0]->options().connectTimeout, 200ms);
  EXPECT_TRUE(made.all[0]->Disconnects().empty());
}

TEST(ClientTestConnection, SilentNameServerCannotHoldTheTestPastItsTimeout) {
  test::DnsResponder dns({.silent = true});
  LogCapture logs;
  // The real session and transport; only the name server is the test's.
  Options options;
  options.newSession = [server = dns.Server()](mqtt::Options o) {
    o.dialer = [server](mqtt::DialOptions d) {
      d.resolver.servers = server;
      return mqtt::Dial(std::move(d));
    };
    return mqtt::Session::Create(std::move(o));
  };
  auto client = NewClient(testConfig("http://broker.zud.test:1883"), logs.logger(), "1.0", options);
  const auto start = std::chrono::steady_clock::now();
  auto st = client->TestConnection(300ms);
  const auto took = std::chrono::steady_clock::now() - start;  // the session's end included
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(),
              ::testing::AnyOf("zeitüberschreitung beim verbindungstest",
                               "network Error : dial tcp: lookup broker.zud.test: i/o timeout"));
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(dns.Queries().empty());
}

TEST(ClientTestConnection, CommandsOnTheTestSessionAreLoggedAndNotRun) {
  LogCapture logs;
  MadeSessions made;
  made.prepare = [](FakeSession& s) { s.connectToken->Complete(); };
  auto client =
      NewClient(testConfig(), logs.logger(), "1.0", Options{.newSession = made.factory()});
  ASSERT_TRUE(client->TestConnection(5s).has_value());
  ASSERT_EQ(made.all.size(), 1u);
  auto& s = *made.all[0];
  // The MQTT client runs the connect handler of the test session, too.
  s.options().onConnect(s, 1);
  auto dir = ::testing::TempDir() + "/zud-agent-test-session-marker";
  std::remove(dir.c_str());
  s.Deliver(R"({"id":"t1","cmd":"touch )" + dir + R"("})");
  s.Deliver(R"({"id":"t2","cancel":true})");
  s.Deliver("not json");
  s.Deliver(R"({"id":""})");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "level=INFO msg=\"connected to zud server\" "
                              "broker=ws://127.0.0.1:1883/mqtt",
                              "level=INFO msg=\"command ignored (connection test)\" id=t1",
                              "level=INFO msg=\"command ignored (connection test)\" id=t2",
                          }));
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the command ran";
  EXPECT_TRUE(s.Publications("zud/a/agent-1/res").empty());
  // "online" and the inventory still go out on the test session.
  EXPECT_EQ(s.Publications("zud/a/agent-1/status").size(), 1u);
  EXPECT_EQ(s.Publications("zud/a/agent-1/inv").size(), 1u);
}

}  // namespace
}  // namespace zud::agent
