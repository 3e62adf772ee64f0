#include "mqtt/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/memory_broker.hpp"
#include "support/process.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fake::BrokerConn;
using fake::Clock;
using fake::Hex;
using fake::MemoryBroker;

// What the session's handlers saw.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0;
  std::vector<std::string> lost;

  static std::shared_ptr<Events> Install(Options& o) {
    auto ev = std::make_shared<Events>();
    o.onConnect = [ev](Session&, ConnId) {
      std::lock_guard l(ev->mu);
      ++ev->connects;
      ev->cv.notify_all();
    };
    o.onConnectionLost = [ev](Session&, const Error& reason) {
      std::lock_guard l(ev->mu);
      ev->lost.push_back(reason.text());
      ev->cv.notify_all();
    };
    return ev;
  }
  bool WaitConnects(int n, std::chrono::milliseconds t = 2s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return connects >= n; });
  }
  bool WaitLost(std::size_t n, std::chrono::milliseconds t = 2s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return lost.size() >= n; });
  }
  std::vector<std::string> Lost() {
    std::lock_guard l(mu);
    return lost;
  }
};

// Messages a subscription received.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> messages;

  MessageHandler Handler(std::shared_ptr<Inbox> self) {
    return [self](Session&, const Message& m) {
      std::lock_guard l(self->mu);
      self->messages.push_back(m);
      self->cv.notify_all();
    };
  }
  bool Wait(std::size_t n, std::chrono::milliseconds t = 2s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, [&] { return messages.size() >= n; });
  }
};

const std::string kAgentConnect =
    "\x10\x30\x00\x04MQTT\x04\xee\x00\x1e\x00\x02"
    "a1"
    "\x00\x0f"
    "zud/a/a1/status"
    "\x00\x07"
    "offline"
    "\x00\x02"
    "a1"
    "\x00\x02"
    "pw"s;

class SessionTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.broker = "ws://127.0.0.1:1883/mqtt";
    o.clientId = "a1";
    o.username = "a1";
    o.password = "pw";
    o.will = Will{"zud/a/a1/status", "offline", 1, true};
    o.keepAlive = 30s;
    o.connectTimeout = 2s;
    o.connectRetryInterval = 50ms;
    o.reconnectBaseWait = 50ms;
    o.maxReconnectInterval = 400ms;
    o.quickLossWindow = 100ms;
    o.dialer = broker_.Dialer();
    return o;
  }

  std::shared_ptr<Session> Make(Options o) {
    auto s = Session::Create(std::move(o));
    sessions_.push_back(s);
    return s;
  }

  // A session connected to the in-memory broker, and the broker's end of its connection.
  std::shared_ptr<Session> Connected(Options o, std::shared_ptr<BrokerConn>& conn) {
    auto s = Make(std::move(o));
    auto token = s->Connect();
    conn = broker_.Accept();
    EXPECT_TRUE(conn);
    if (!conn) return s;
    EXPECT_FALSE(conn->AcceptConnect(0).empty());
    EXPECT_TRUE(token->WaitFor(2s));
    EXPECT_FALSE(token->Err());
    return s;
  }

  // Accepts the session's next connection, answers its CONNECT and reads the SUBSCRIBE that must
  // come first; nullopt when it does not.
  std::optional<fake::ParsedSubscribe> AcceptAndReadSubscribe(std::shared_ptr<BrokerConn>& conn) {
    conn = broker_.Accept();
    if (!conn) return std::nullopt;
    conn->AcceptConnect(0);
    return fake::ParseSubscribe(conn->Read().value_or(""));
  }

  // A session subscribed to `topic` on every connection, whose first connection the broker took
  // and granted the subscription on; `conn` is the broker's end of it.
  std::shared_ptr<Session> Subscribed(Options o, const std::string& topic, MessageHandler handler,
                                      std::shared_ptr<BrokerConn>& conn) {
    o.subscriptions.push_back({topic, 1, std::move(handler)});
    auto granted = std::make_shared<std::atomic<bool>>(false);
    o.onConnect = [granted, user = std::move(o.onConnect)](Session& s, ConnId id) {
      *granted = true;
      if (user) user(s, id);
    };
    auto s = Make(std::move(o));
    s->Connect();
    auto subscribe = AcceptAndReadSubscribe(conn);
    EXPECT_TRUE(subscribe);
    if (!subscribe) return s;
    EXPECT_EQ(subscribe->filter, topic);
    EXPECT_EQ(subscribe->qos, 1);
    conn->Write(fake::Suback(subscribe->id, 1));
    EXPECT_TRUE(test::WaitUntil([&] { return granted->load(); }, 2s));
    return s;
  }

  // Reads the next message and expects a PUBLISH.
  static fake::ParsedPublish ReadPublish(BrokerConn& c) {
    auto m = c.Read();
    EXPECT_TRUE(m);
    if (!m) return {};
    auto p = fake::ParsePublish(*m);
    EXPECT_TRUE(p) << Hex(*m);
    return p.value_or(fake::ParsedPublish{});
  }

  void TearDown() override {
    // Stop reconnecting before the broker goes away.
    for (auto& s : sessions_) s->Disconnect(0ms);
    sessions_.clear();
  }

  MemoryBroker broker_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

// ---- connecting ----

TEST_F(SessionTest, ConnectSendsExactBytesAndDialsTheAddress) {
  auto s = Make(Opts());
  const auto before = Clock::now();
  auto token = s->Connect();
  auto c = broker_.Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(Hex(c->AcceptConnect(0)), Hex(kAgentConnect));
  ASSERT_TRUE(token->WaitFor(2s));
  EXPECT_FALSE(token->Err());
  auto dials = broker_.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].second.broker, "ws://127.0.0.1:1883/mqtt");
  // The deadline covers the whole attempt: the connect timeout from its start.
  EXPECT_GE(dials[0].second.deadline, before + 2s);
  EXPECT_LE(dials[0].second.deadline, Clock::now() + 2s);
}

TEST_F(SessionTest, EmptyUserNameSendsNoPassword) {
  auto o = Opts();
  o.username = "";
  o.password = "secret";
  o.will.reset();
  auto s = Make(o);
  s->Connect();
  auto c = broker_.Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(Hex(c->AcceptConnect(0)), Hex("\x10\x0e\x00\x04MQTT\x04\x02\x00\x1e\x00\x02"
                                          "a1"s));
}

TEST_F(SessionTest, RefusedMqtt311FallsBackToMqtt31AndKeepsIt) {
  auto ev = std::shared_ptr<Events>();
  auto o = Opts();
  ev = Events::Install(o);
  auto s = Make(o);
  auto token = s->Connect();
  auto c1 = broker_.Accept();
  ASSERT_TRUE(c1);
  auto first = fake::ParseConnect(c1->AcceptConnect(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->protocol, "MQTT");
  EXPECT_EQ(first->level, 4);
  EXPECT_TRUE(c1->WaitClosed());
  auto c2 = broker_.Accept();
  ASSERT_TRUE(c2);
  auto second = fake::ParseConnect(c2->AcceptConnect(0));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->protocol, "MQIsdp");
  EXPECT_EQ(second->level, 3);
  EXPECT_EQ(second->flags, 0xee);
  ASSERT_TRUE(token->WaitFor(2s));
  EXPECT_FALSE(token->Err());

  // The level that worked stays: a later connection offers 3.1 straight away.
  c2->Close();
  auto c3 = broker_.Accept();
  ASSERT_TRUE(c3);
  auto third = fake::ParseConnect(c3->AcceptConnect(0));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->protocol, "MQIsdp");
  EXPECT_TRUE(ev->WaitConnects(2));
}

TEST_F(SessionTest, ConnectBrokenDuringExchangeFallsBack) {
  auto s = Make(Opts());
  auto token = s->Connect();
  auto c1 = broker_.Accept();
  ASSERT_TRUE(c1);
  ASSERT_TRUE(c1->Read());
  c1->Close();
  auto c2 = broker_.Accept();
  ASSERT_TRUE(c2);
  auto second = fake::ParseConnect(c2->AcceptConnect(0));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->level, 3);
  ASSERT_TRUE(token->WaitFor(2s));
  EXPECT_FALSE(token->Err());
}

TEST_F(SessionTest, NoFallbackOnceConnected) {
  std::shared_ptr<BrokerConn> c1;
  auto s = Connected(Opts(), c1);
  c1->Close();
  auto c2 = broker_.Accept();
  ASSERT_TRUE(c2);
  auto refused = fake::ParseConnect(c2->AcceptConnect(1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, 4);
  const auto refusedAt = Clock::now();
  // The next try is a new attempt after a wait, again with 3.1.1.
  auto c3 = broker_.Accept();
  ASSERT_TRUE(c3);
  auto again = fake::ParseConnect(c3->AcceptConnect(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->level, 4);
  EXPECT_GE(broker_.Dials().back().first - refusedAt, 40ms);
}

TEST_F(SessionTest, RefusalTexts) {
  struct Case {
    std::uint8_t first, second;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1, 1, "unacceptable protocol version"},
      {2, 2, "identifier rejected"},
      {3, 3, "server Unavailable"},
      {4, 4, "bad user name or password"},
      {5, 5, "not Authorized"},
      {1, 5, "not Authorized"},  // the error is that of the last try (MQTT 3.1)
      {5, 4, "bad user name or password"},
  };
  for (const auto& c : cases) {
    const auto dialsBefore = broker_.DialCount();
    auto o = Opts();
    o.connectRetry = false;
    auto s = Make(o);
    auto token = s->Connect();
    auto c1 = broker_.Accept();
    ASSERT_TRUE(c1);
    c1->AcceptConnect(c.first);
    auto c2 = broker_.Accept();
    ASSERT_TRUE(c2);
    c2->AcceptConnect(c.second);
    ASSERT_TRUE(token->WaitFor(2s));
    ASSERT_TRUE(token->Err());
    EXPECT_EQ(token->Err()->text(), c.text);
    // No retry: a publication now cannot be accepted and fails at once.
    auto pub = s->Publish("t", 1, false, "x");
    ASSERT_TRUE(pub->WaitFor(1s));
    EXPECT_TRUE(pub->Err());
    // Six retry intervals pass without a dial.
    EXPECT_FALSE(broker_.WaitDials(dialsBefore + 3, 300ms));
  }
}

TEST_F(SessionTest, DialFailureIsANetworkErrorWithoutFallback) {
  broker_.FailDials("dial tcp 127.0.0.1:1: connect: connection refused");
  auto o = Opts();
  o.connectRetry = false;
  auto s = Make(o);
  auto token = s->Connect();
  ASSERT_TRUE(token->WaitFor(2s));
  ASSERT_TRUE(token->Err());
  EXPECT_EQ(token->Err()->text(),
            "network Error : dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(broker_.WaitDials(2, 300ms));
}

TEST_F(SessionTest, MissingConnackEndsTheAttemptAtItsDeadline) {
  auto o = Opts();
  o.connectRetry = false;
  o.connectTimeout = 150ms;
  auto s = Make(o);
  const auto start = Clock::now();
  auto token = s->Connect();
  auto c1 = broker_.Accept();
  ASSERT_TRUE(c1);
  ASSERT_TRUE(c1->Read());  // CONNECT, never answered
  auto c2 = broker_.Accept(1s);
  ASSERT_TRUE(c2);  // the 3.1 try, on a fresh connection with its own deadline
  EXPECT_TRUE(c1->Closed());
  ASSERT_TRUE(c2->Read());
  ASSERT_TRUE(token->WaitFor(2s));
  ASSERT_TRUE(token->Err());
  EXPECT_EQ(token->Err()->text(), "network Error : no connack within the connect timeout");
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_TRUE(c2->WaitClosed());
}

TEST_F(SessionTest, ConnectRetryKeepsAFixedInterval) {
  broker_.FailDials("down");
  auto o = Opts();
  o.connectRetryInterval = 100ms;
  auto ev = Events::Install(o);
  auto s = Make(o);
  auto token = s->Connect();
  ASSERT_TRUE(broker_.WaitDials(5, 3s));
  broker_.FailDials(std::nullopt);
  auto c = broker_.Accept(2s);
  ASSERT_TRUE(c);
  c->AcceptConnect(0);
  ASSERT_TRUE(token->WaitFor(2s));
  EXPECT_FALSE(token->Err());
  auto dials = broker_.Dials();
  for (std::size_t i = 1; i < 5; ++i) {
    const auto gap = dials[i].first - dials[i - 1].first;
    EXPECT_GE(gap, 100ms) << i;
    EXPECT_LT(gap, 350ms) << i;  // no doubling
  }
  EXPECT_TRUE(ev->WaitConnects(1));
  EXPECT_TRUE(ev->Lost().empty());  // failed attempts are no loss
}

TEST_F(SessionTest, DisconnectDuringConnectRetryStopsIt) {
  broker_.FailDials("down");
  auto s = Make(Opts());
  auto token = s->Connect();
  ASSERT_TRUE(broker_.WaitDials(2));
  s->Disconnect(0ms);
  ASSERT_TRUE(token->WaitFor(1s));
  EXPECT_TRUE(token->Err());
  EXPECT_FALSE(broker_.WaitDials(broker_.DialCount() + 1, 300ms));
}

// ---- keep-alive ----

TEST_F(SessionTest, PingAfterKeepAliveAndLossWithoutPingresp) {
  auto o = Opts();
  o.keepAlive = 1s;
  o.keepAliveCheck = 50ms;
  o.pingTimeout = 200ms;
  auto ev = Events::Install(o);
  std::shared_ptr<BrokerConn> c;
  const auto start = Clock::now();
  auto s = Connected(o, c);

  // Answered: the connection stays.
  auto ping = c->Read(3s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(Hex(*ping), Hex("\xc0\x00"s));
  EXPECT_GE(Clock::now() - start, 1s);
  c->Write(fake::Pingresp());

  // Not answered: lost after the ping timeout, with the reason.
  auto ping2 = c->Read(3s);
  ASSERT_TRUE(ping2);
  EXPECT_EQ(Hex(*ping2), Hex("\xc0\x00"s));
  const auto pingAt = Clock::now();
  ASSERT_TRUE(ev->WaitLost(1));
  EXPECT_GE(Clock::now() - pingAt, 150ms);
  EXPECT_EQ(ev->Lost()[0], "pingresp not received, disconnecting");
  EXPECT_TRUE(c->WaitClosed());
  auto c2 = broker_.Accept();
  ASSERT_TRUE(c2);
  c2->AcceptConnect(0);
  EXPECT_TRUE(ev->WaitConnects(2));
}

TEST_F(SessionTest, TrafficFromBrokerDoesNotHidePingNeed) {
  // Received packets alone do not keep the link alive: the client must also have sent one.
  auto o = Opts();
  o.keepAlive = 1s;
  o.keepAliveCheck = 50ms;
  o.pingTimeout = 500ms;
  std::shared_ptr<BrokerConn> c;
  auto s = Connected(o, c);
  const auto start = Clock::now();
  std::optional<std::string> got;
  while (Clock::now() - start < 2s && !got) {
    c->Write(fake::PublishBytes("noise", "x", 0));
    got = c->Read(100ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(Hex(*got), Hex("\xc0\x00"s));
}

// ---- publishing ----

TEST_F(SessionTest, Qos1CompletesOnPuback) {
  std::shared_ptr<BrokerConn> c;
  auto s = Connected(Opts(), c);
  auto t = s->Publish("zud/a/a1/res", 1, false, "{\"id\":\"1\"}");
  auto p = ReadPublish(*c);
  EXPECT_EQ(p.topic, "zud/a/a1/res");
  EXPECT_EQ(p.payload, "{\"id\":\"1\"}");
  EXPECT_EQ(p.qos, 1);
  EXPECT_FALSE(p.dup);
  EXPECT_FALSE(t->WaitFor(50ms));
  c->Write(fake::Puback(p.id));
  ASSERT_TRUE(t->WaitFor(2s));
  EXPECT_FALSE(t->Err());

  auto r = s->Publish("zud/a/a1/status", 1, true, "online");
  auto p2 = ReadPublish(*c);
  EXPECT_TRUE(p2.retained);
  EXPECT_NE(p2.id, p.id);
  c->Write(fake::Puback(p2.id));
  ASSERT_TRUE(r->WaitFor(2s));
}

TEST_F(SessionTest, InvalidPublicationsFailAtOnce) {
  std::shared_ptr<BrokerConn> c;
  auto s = Connected(Opts(), c);
  for (auto t : {s->Publish("a/+", 1, false, "x"), s->Publish("", 1, false, "x"),
                 s->Publish("a", 2, false, "x"), s->Publish("a", 0, false, "x")}) {
    ASSERT_TRUE(t->Done());
    EXPECT_TRUE(t->Err());
  }
}

TEST_F(SessionTest, UnacknowledgedPublicationIsResentWithDupAfterEveryReconnection) {
  auto o = Opts();
  auto ev = Events::Install(o);
  std::shared_ptr<BrokerConn> c1;
  auto s = Connected(o, c1);
  auto t = s->Publish("zud/a/a1/res", 1, false, "result");
  auto p1 = ReadPublish(*c1);
  EXPECT_FALSE(p1.dup);
  c1->Close();
  ASSERT_TRUE(ev->WaitLost(1));
  EXPECT_EQ(ev->Lost()[0], "EOF");

  auto c2 = broker_.Accept();
  ASSERT_TRUE(c2);
  c2->AcceptConnect(0);
  auto p2 = ReadPublish(*c2);
  EXPECT_TRUE(p2.dup);
  EXPECT_EQ(p2.payload, "result");
  EXPECT_EQ(p2.id, p1.id);
  EXPECT_FALSE(t->Done());
  c2->Close();

  auto c3 = broker_.Accept(3s);
  ASSERT_TRUE(c3);
  c3->AcceptConnect(0);
  auto p3 = ReadPublish(*c3);
  EXPECT_TRUE(p3.dup);
  EXPECT_EQ(p3.payload, "result");
  c3->Write(fake::Puback(p3.id));
  ASSERT_TRUE(t->WaitFor(2s));
  EXPECT_FALSE(t->Err());
  EXPECT_TRUE(ev->WaitConnects(3));
}

TEST_F(SessionTest, PublicationWhileDisconnectedIsKeptAndSent) {
  auto o = Opts();
  auto ev = Events::Install(o);
  std::shared_ptr<BrokerConn> c1;
  auto s = Connected(o, c1);
  broker_.FailDials("down");
  c1->Close();
  ASSERT_TRUE(ev->WaitLost(1));
  ASSERT_TRUE(broker_.WaitDials(3));  // reconnection is failing
  auto t = s->Publish("zud/a/a1/res", 1, false, "late");
  EXPECT_FALSE(t->WaitFor(100ms));
  broker_.FailDials(std::nullopt);
  auto c2 = broker_.Accept(3s);
  ASSERT_TRUE(c2);
  c2->AcceptConnect(0);
  auto p = ReadPublish(*c2);
  EXPECT_EQ(p.payload, "late");
  EXPECT_FALSE(p.dup) << "never sent before";
  c2->Write(fake::Puback(p.id));
  ASSERT_TRUE(t->WaitFor(2s));
  EXPECT_FALSE(t->Err());
}

TEST_F(SessionTest, PublicationBeforeTheFirstConnectionIsKept) {
  broker_.FailDials("down");
  auto s = Make(Opts());
  auto token = s->Connect();
  ASSERT_TRUE(broker_.WaitDials(1));
  auto t = s->Publish("t", 1, false, "early");
  EXPECT_FALSE(t->WaitFor(80ms));
  broker_.FailDials(std::nullopt);
  auto c = broker_.Accept();
  ASSERT_TRUE(c);
  c->AcceptConnect(0);
  auto p = ReadPublish(*c);
  EXPECT_EQ(p.payload, "early");
  c->Write(fake::Puback(p.id));
  ASSERT_TRUE(t->WaitFor(2s));
  EXPECT_FALSE(t->Err());
}

TEST_F(SessionTest, ReplacesDropsTheKeptCopy) {
  auto o = Opts();
  auto ev = Events::Install(o);
  std::shared_ptr<BrokerConn> c1;
  auto s = Connected(o, c1);
  broker_.FailDials("down");
  c1->Close();
  ASSERT_TRUE(ev->WaitLost(1));
  auto first = s->Publish("zud/a/a1/res", 1, false, "copy-1");
  auto second = s->Publish("zud/a/a1/res", 1, false, "copy-2", first);
  ASSERT_TRUE(first->WaitFor(1s));
  ASSERT_TRUE(first->Err());
  EXPECT_EQ(first->Err()->text(), "publication replaced by a newer one");
  auto other = s->Publish("zud/a/a1/inv", 1, false, "kept");
  broker_.FailDials(std::nullopt);
  auto c2 = broker_.Accept(3s);
  ASSERT_TRUE(c2);
  c2->AcceptConnect(0);
  auto p1 = ReadPublish(*c2);
  auto p2 = ReadPublish(*c2);
  EXPECT_EQ(p1.payload, "copy-2");
  EXPECT_EQ(p2.payload, "kept");
  EXPECT_FALSE(c2->Read(100ms));
  c2->Write(fake::Puback(p1.id));
  ASSERT_TRUE(second->WaitFor(2s));
  EXPECT_FALSE(second->Err());
}

TEST_F(SessionTest, ReplacedPublicationsLateAckDoesNotCompleteItsSuccessor) {
  std::shared_ptr<BrokerConn> c;
  auto s = Connected(Opts(), c);
  auto first = s->Publish("t", 1, false, "one");
  auto p1 = ReadPublish(*c);
  auto second = s->Publish("t", 1, false, "two", first);
  ASSERT_TRUE(first->WaitFor(1s));
  EXPECT_TRUE(first->Err());
  auto p2 = ReadPublish(*c);
  EXPECT_NE(p1.id, p2.id);
  c->Write(fake::Puback(p1.id));
  EXPECT_FALSE(second->WaitFor(100ms));
  c->Write(fake::Puback(p2.id));
  ASSERT_TRUE(second->WaitFor(2s));
  EXPECT_FALSE(second->Err());
}

TEST_F(SessionTest, ReplacedCopyStillQueuedForAStalledLinkIsDropped) {
  std::shared_ptr<BrokerConn> c;
  auto s = Connected(Opts(), c);
  c->StallSends(true);
  auto a = s->Publish("t", 1, false, "a");
  ASSERT_TRUE(c->WaitSendStalled());  // "a" is being written
  auto b = s->Publish("t", 1, false, "b");
  auto d = s->Publish("t", 1, false, "d", b);
  auto e = s->Publish("t", 1, false, "e", d);
  ASSERT_TRUE(d->WaitFor(1s));
  EXPECT_TRUE(b->Err());
  EXPECT_TRUE(d->Err());
  c->StallSends(false);
  EXPECT_EQ(ReadPublish(*c).payload, "a");
  auto pe = ReadPublish(*c);
  EXPECT_EQ(pe.payload, "e");
  EXPECT_FALSE(c->Read(100ms));
  c->Write(fake::Puback(pe.id));
  ASSERT_TRUE(e->WaitFor(2s));
  EXPECT_FALSE(e->Err());
  EXPECT_FALSE(a->Done());
}

// ---- reconnection waits ----

// The waits before reconnecting are the protocol core's (pinned there on a made-up clock): the
// driver keeps them, for lost connections and for failed attempts alike. Bounded loosely: the
// machine may be busy.
TEST_F(SessionTest, ReconnectionWaitsAreKept) {
  auto o = Opts();
  o.reconnectBaseWait = 100ms;
  o.maxReconnectInterval = 400ms;
  o.quickLossWindow = 300ms;
  std::shared_ptr<BrokerConn> c;
  auto s = Connected(o, c);
  // Quick losses: waits 0, 100, 200, 400, 400 (the longest).
  const std::vector<std::chrono::milliseconds> waits = {0ms, 100ms, 200ms, 400ms, 400ms};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto lostAt = Clock::now();
    c->Close();
    c = broker_.Accept(3s);
    ASSERT_TRUE(c) << i;
    const auto gap = broker_.Dials().back().first - lostAt;
    EXPECT_GE(gap, waits[i]) << i;
    EXPECT_LT(gap, waits[i] + 1s) << i;
    c->AcceptConnect(0);
  }
  // Failed attempts after a loss: each waits at least as long as the one before (the doubling
  // itself is the core's).
  broker_.FailDials("down");
  const auto before = broker_.DialCount();
  c->Close();
  ASSERT_TRUE(broker_.WaitDials(before + 3, 5s));
  const auto dials = broker_.Dials();
  for (std::size_t i = before + 1; i + 1 < dials.size(); ++i) {
    EXPECT_GE(dials[i + 1].first - dials[i].first, 100ms) << i;
  }
  broker_.FailDials(std::nullopt);
}

// ---- inbound messages ----

TEST_F(SessionTest, HandlerRunsInItsOwnTaskAndPubackFollowsItsReturn) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto testThread = std::this_thread::get_id();
  auto otherThread = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<BrokerConn> c;
  auto s = Subscribed(
      Opts(), "zud/a/a1/cmd",
      [=](Session&, const Message& m) {
        if (std::this_thread::get_id() == testThread) *otherThread = false;
        ++*calls;
        if (m.payload == "block") released.wait();
        if (m.payload == "throw") throw std::runtime_error("handler failed");
      },
      c);
  ASSERT_TRUE(c);

  c->Write(fake::PublishBytes("zud/a/a1/cmd", "block", 1, 7));
  c->Write(fake::PublishBytes("zud/a/a1/cmd", "quick", 1, 8));
  // No PUBACK for 7 while its handler runs, and 8 waits behind it: messages are handled in the
  // order they arrived.
  EXPECT_FALSE(c->Read(150ms));
  EXPECT_EQ(*calls, 1);
  release.set_value();
  auto ack = c->Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Hex(*ack), Hex(fake::Puback(7)));
  ack = c->Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Hex(*ack), Hex(fake::Puback(8)));

  c->Write(fake::PublishBytes("zud/a/a1/cmd", "throw", 1, 9));
  ack = c->Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Hex(*ack), Hex(fake::Puback(9)));
  EXPECT_EQ(*calls, 3);
  EXPECT_TRUE(*otherThread);
}

// Threads of this process right now.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Large and small messages back to back: each large one takes longer to arrive and decode, so
// handlers that raced each other would see a small one first now and then.
TEST_F(SessionTest, ABurstOfMessagesIsHandledInArrivalOrderOnOneThread) {
  std::mutex mu;
  std::set<std::thread::id> handlerThreads;
  std::vector<std::string> seen;
  std::shared_ptr<BrokerConn> c;
  auto s = Subscribed(
      Opts(), "zud/a/a1/cmd",
      [&](Session&, const Message& m) {
        std::lock_guard l(mu);
        handlerThreads.insert(std::this_thread::get_id());
        seen.push_back(m.payload.substr(0, 8));
      },
      c);
  ASSERT_TRUE(c);
  const auto threadsBefore = threadCount();
  constexpr int kMessages = 300;
  std::vector<std::string> sent;
  for (int i = 1; i <= kMessages; ++i) {
    const std::string number = std::to_string(i);
    std::string payload = "m" + std::string(7 - number.size(), '0') + number;
    if (i % 2 == 1) payload += std::string(256 * 1024, 'x');
    sent.push_back(payload.substr(0, 8));
    c->Write(fake::PublishBytes("zud/a/a1/cmd", payload, 1, static_cast<std::uint16_t>(i)));
  }
  // Acknowledged in arrival order, as MQTT asks, once each message's handler has returned; the
  // burst adds no more than the one handler thread.
  for (int i = 1; i <= kMessages; ++i) {
    auto ack = c->Read();
    ASSERT_TRUE(ack) << i;
    EXPECT_EQ(Hex(*ack), Hex(fake::Puback(static_cast<std::uint16_t>(i)))) << i;
  }
  EXPECT_LE(threadCount(), threadsBefore + 1);
  std::lock_guard l(mu);
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(handlerThreads.size(), 1u);
}

// Commands are handled in the order they arrived, also when a large one is followed at once by
// a small one that is quicker to decode. Through the session with its default handler threads,
// as the agent uses it; the pairs come back to back, as from a broker that sends as fast as the
// socket takes bytes.
TEST_F(SessionTest, BackToBackPairsLargeFirstAreHandledInArrivalOrder) {
  auto inbox = std::make_shared<Inbox>();
  std::shared_ptr<BrokerConn> c;
  auto s = Subscribed(Opts(), "zud/a/a1/cmd", inbox->Handler(inbox), c);
  ASSERT_TRUE(c);
  constexpr int kPairs = 1000;
  const std::string padding(64 * 1024, 'i');
  for (int i = 0; i < kPairs; ++i) {
    const auto id = static_cast<std::uint16_t>(2 * i + 1);
    c->Write(fake::PublishBytes(
        "zud/a/a1/cmd", "{\"id\":\"a" + std::to_string(i) + "\",\"stdin\":\"" + padding + "\"}", 1,
        id));
    c->Write(fake::PublishBytes("zud/a/a1/cmd", "{\"id\":\"b" + std::to_string(i) + "\"}", 1,
                                static_cast<std::uint16_t>(id + 1)));
  }
  ASSERT_TRUE(inbox->Wait(2 * kPairs, 60s));
  std::lock_guard l(inbox->mu);
  int swapped = 0;
  std::string firstSwap;
  for (int i = 0; i < kPairs; ++i) {
    const std::string& first = inbox->messages[static_cast<std::size_t>(2 * i)].payload;
    if (!first.starts_with("{\"id\":\"a" + std::to_string(i) + "\"")) {
      if (swapped++ == 0) firstSwap = first.substr(0, 12);
    }
  }
  EXPECT_EQ(swapped, 0) << "pairs out of order, of " << kPairs << "; the first at " << firstSwap;
}

// The session's own subscription goes first on a connection, then, once the broker granted it,
// the publications kept from before and the connect handler; a refusal ends the connection
// unannounced, before anything kept was written on it, and the next connection sends what is
// kept before its subscription.
TEST_F(SessionTest, StartUpSubscribesFirstAndAnnouncesOnlyAGrantedSubscription) {
  auto o = Opts();
  auto inbox = std::make_shared<Inbox>();
  o.subscriptions.push_back({"zud/a/a1/cmd", 1, inbox->Handler(inbox)});
  std::mutex mu;
  std::vector<std::string> events;
  o.onConnect = [&](Session& session, ConnId conn) {
    session.Publish("zud/a/a1/status", 1, true, "online", nullptr, conn);
    std::lock_guard l(mu);
    events.push_back("connected");
  };
  o.onSubscriptionFailed = [&](Session&, const Error& e) {
    std::lock_guard l(mu);
    events.push_back(e.text());
  };
  auto s = Make(o);
  s->Connect();
  std::shared_ptr<BrokerConn> c1;
  auto sub1 = AcceptAndReadSubscribe(c1);
  ASSERT_TRUE(sub1);
  EXPECT_EQ(sub1->filter, "zud/a/a1/cmd");
  // A result published before the grant waits for it.
  auto result = s->Publish("zud/a/a1/res", 1, false, "r1");
  EXPECT_FALSE(c1->Read(200ms)) << "a kept publication before the grant";
  // The broker refuses: no "online", the connection ends.
  c1->Write(fake::Suback(sub1->id, 0x80));
  auto c2 = broker_.Accept();
  ASSERT_TRUE(c2);
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::lock_guard l(mu);
        return !events.empty();
      },
      2s));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(events, std::vector<std::string>{"subscription refused by the broker"});
  }
  // After a connection that ended without its subscription, what is kept goes first.
  c2->AcceptConnect(0);
  auto again = fake::ParsePublish(c2->Read().value_or(""));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload, "r1");
  EXPECT_FALSE(again->dup) << "no copy left before";
  auto sub2 = fake::ParseSubscribe(c2->Read().value_or(""));
  ASSERT_TRUE(sub2);
  EXPECT_FALSE(c2->Read(200ms)) << "\"online\" before the grant";
  c2->Write(fake::Suback(sub2->id, 1));
  auto online = fake::ParsePublish(c2->Read().value_or(""));
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload, "online");
  EXPECT_FALSE(online->dup);
  c2->Write(fake::Puback(again->id));
  EXPECT_TRUE(result->WaitFor(2s));
  EXPECT_FALSE(result->Err());
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::lock_guard l(mu);
        return events.size() == 2;
      },
      2s));
  std::lock_guard l(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"subscription refused by the broker", "connected"}));
}

// A connection lost while its start-up waited for the SUBACK announces nothing, and what it
// would have announced is not carried over to the next connection ahead of its SUBSCRIBE.
TEST_F(SessionTest, AStartUpWhoseConnectionIsGonePublishesNothing) {
  auto o = Opts();
  auto inbox = std::make_shared<Inbox>();
  o.subscriptions.push_back({"zud/a/a1/cmd", 1, inbox->Handler(inbox)});
  std::promise<ConnId> firstConn;
  std::atomic<int> connects{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  o.onConnect = [&, released](Session& session, ConnId conn) {
    if (connects++ == 0) {
      firstConn.set_value(conn);
      released.wait();  // the connection is lost meanwhile
    }
    session.Publish("zud/a/a1/status", 1, true, "online", nullptr, conn);
  };
  auto s = Make(o);
  s->Connect();
  std::shared_ptr<BrokerConn> c1;
  auto sub1 = AcceptAndReadSubscribe(c1);
  ASSERT_TRUE(sub1);
  c1->Write(fake::Suback(sub1->id, 1));
  auto f = firstConn.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  c1->Close();
  auto c2 = broker_.Accept();
  ASSERT_TRUE(c2);
  c2->AcceptConnect(0);
  release.set_value();  // the first start-up publishes now, for a connection that is gone
  auto sub2 = fake::ParseSubscribe(c2->Read().value_or(""));
  ASSERT_TRUE(sub2);
  c2->Write(fake::Suback(sub2->id, 1));
  auto online = fake::ParsePublish(c2->Read().value_or(""));
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload, "online");
  EXPECT_FALSE(online->dup);
  EXPECT_FALSE(c2->Read(200ms)) << "a second, stale \"online\"";
}

// A token callback that throws while a lost connection is wound up must not cost the actions
// behind it in the same batch: the reconnection's dial among them.
TEST_F(SessionTest, AThrowingTokenCallbackDoesNotStopReconnection) {
  auto o = Opts();
  auto ev = Events::Install(o);
  auto published = std::make_shared<std::atomic<bool>>(false);
  o.onConnect = [published, counted = o.onConnect](Session& session, ConnId conn) {
    // Counted first: the callback may run (and throw) right here, when the connection is gone
    // before it is attached.
    counted(session, conn);
    if (!published->exchange(true)) {
      // It belongs to this connection alone, so its token fails when the connection goes.
      session.Publish("zud/a/a1/status", 1, true, "online", nullptr, conn)
          ->OnComplete(
              [](const std::optional<Error>&) { throw std::runtime_error("callback failed"); });
    }
  };
  std::shared_ptr<BrokerConn> c1;
  auto s = Connected(o, c1);
  ASSERT_TRUE(fake::ParsePublish(c1->Read().value_or("")));
  c1->Close();  // the PUBACK never comes: the token fails with the connection
  ASSERT_TRUE(ev->WaitLost(1));
  auto c2 = broker_.Accept(3s);
  ASSERT_TRUE(c2) << "no reconnection after the callback threw";
  c2->AcceptConnect(0);
  EXPECT_TRUE(ev->WaitConnects(2));
}

TEST_F(SessionTest, Qos0FloodBeyondTheQueueIsDroppedQos1IsNot) {
  auto o = Opts();
  o.maxQueuedMessages = 3;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> qos0{0}, qos1{0};
  std::atomic<bool> blocking{false};
  std::shared_ptr<BrokerConn> c;
  auto s = Subscribed(
      o, "t",
      [&, released](Session&, const Message& m) {
        if (m.payload == "block") {
          blocking = true;
          released.wait();
        }
        ++(m.qos == 0 ? qos0 : qos1);
      },
      c);
  ASSERT_TRUE(c);
  c->Write(fake::PublishBytes("t", "block", 1, 1));
  ASSERT_TRUE(test::WaitUntil([&] { return blocking.load(); }, 2s));
  for (int i = 0; i < 20; ++i) c->Write(fake::PublishBytes("t", "q0", 0));
  for (std::uint16_t id = 2; id <= 11; ++id) c->Write(fake::PublishBytes("t", "q1", 1, id));
  // The io thread takes in everything while the handler blocks.
  ASSERT_TRUE(c->WaitTakenIn());
  release.set_value();
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(c->Read()) << i;  // every QoS 1 message acknowledged
  EXPECT_TRUE(test::WaitUntil([&] { return qos1 == 11; }, 2s));
  EXPECT_EQ(qos0, 3);
}

TEST_F(SessionTest, DestroyedOnItsOwnThreadsByTheLastReference) {
  // Where the last reference is dropped: in a message handler, in the connect handler, in a
  // token callback (the io thread), and on the caller's thread while a handler runs.
  enum class Where { kMessageHandler, kConnectHandler, kTokenCallback, kCallerDuringHandler };
  for (auto where : {Where::kMessageHandler, Where::kConnectHandler, Where::kTokenCallback,
                     Where::kCallerDuringHandler}) {
    const int w = static_cast<int>(where);
    auto holder = std::make_shared<std::shared_ptr<Session>>();
    auto holderMu = std::make_shared<std::mutex>();
    auto drop = [holder, holderMu] {
      std::shared_ptr<Session> last;
      {
        std::lock_guard l(*holderMu);
        last.swap(*holder);
      }
      last.reset();  // the session ends here
    };
    auto o = Opts();
    auto handlerEntered = std::make_shared<std::promise<void>>();
    auto handlerStarted = handlerEntered->get_future();
    // The caller's thread, once it is about to drop the last reference.
    auto dropping = std::make_shared<std::promise<pid_t>>();
    auto dropper = dropping->get_future().share();
    if (where == Where::kConnectHandler) {
      o.onConnect = [drop](Session&, ConnId) { drop(); };
    } else {
      o.subscriptions.push_back({"t", 1, [=](Session& session, const Message&) {
                                   if (where == Where::kMessageHandler) drop();
                                   if (where == Where::kCallerDuringHandler) {
                                     handlerEntered->set_value();
                                     // Until the caller waits in the session's end for this
                                     // handler.
                                     test::WaitThreadBlocked(dropper.get());
                                     // The session given to the handler stays usable while it
                                     // runs.
                                     session.Publish("t", 1, false, "from handler");
                                   }
                                 }});
    }
    TokenPtr connected;
    {
      auto s = Session::Create(o);
      *holder = s;
      connected = s->Connect();
    }
    auto c = broker_.Accept();
    ASSERT_TRUE(c) << w;
    c->AcceptConnect(0);
    ASSERT_TRUE(connected->WaitFor(2s)) << w;
    if (where != Where::kConnectHandler) {
      auto subscribe = fake::ParseSubscribe(c->Read().value_or(""));
      ASSERT_TRUE(subscribe) << w;
      c->Write(fake::Suback(subscribe->id, 1));
      std::shared_ptr<Session> s;
      {
        std::lock_guard l(*holderMu);
        s = *holder;
      }
      ASSERT_TRUE(s) << w;
      if (where == Where::kTokenCallback) {
        auto t = s->Publish("t", 1, false, "x");
        t->OnComplete([drop](const std::optional<Error>&) { drop(); });
        auto p = fake::ParsePublish(c->Read().value_or(""));
        ASSERT_TRUE(p) << w;
        s.reset();
        c->Write(fake::Puback(p->id));
      } else {
        c->Write(fake::PublishBytes("t", "m", 1, 9));
        s.reset();
        if (where == Where::kCallerDuringHandler) {
          ASSERT_EQ(handlerStarted.wait_for(2s), std::future_status::ready) << w;
          dropping->set_value(::gettid());
          drop();  // joins the handler's thread before it returns
        }
      }
    }
    // The session went away: its connection is closed and no DISCONNECT was sent.
    EXPECT_TRUE(c->WaitClosed()) << w;
    std::lock_guard l(*holderMu);
    EXPECT_FALSE(*holder) << w;
  }
}

TEST_F(SessionTest, PacketsSplitAndJoinedAcrossMessages) {
  auto o = Opts();
  auto ev = Events::Install(o);
  auto inbox = std::make_shared<Inbox>();
  o.subscriptions.push_back({"zud/+/x", 1, inbox->Handler(inbox)});
  auto s = Make(o);
  s->Connect();
  std::shared_ptr<BrokerConn> c;
  auto subscribe = AcceptAndReadSubscribe(c);
  ASSERT_TRUE(subscribe);
  // SUBACK and a QoS 0 message in one WebSocket message, then a QoS 1 message in three.
  c->Write(fake::Suback(subscribe->id, 1) + fake::PublishBytes("zud/a/x", "joined", 0));
  const std::string split = fake::PublishBytes("zud/b/x", std::string(1000, 's'), 1, 3, true);
  c->Write(split.substr(0, 1));
  c->Write(split.substr(1, 500));
  c->Write(split.substr(501));
  ASSERT_TRUE(inbox->Wait(2));
  ASSERT_TRUE(ev->WaitConnects(1));  // the SUBACK in front of the message was read
  std::lock_guard l(inbox->mu);
  std::sort(inbox->messages.begin(), inbox->messages.end(),
            [](const Message& a, const Message& b) { return a.topic < b.topic; });
  EXPECT_EQ(inbox->messages[0].payload, "joined");
  EXPECT_EQ(inbox->messages[0].qos, 0);
  EXPECT_EQ(inbox->messages[1].payload, std::string(1000, 's'));
  EXPECT_EQ(inbox->messages[1].qos, 1);
  EXPECT_TRUE(inbox->messages[1].retained);
  auto ack = c->Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Hex(*ack), Hex(fake::Puback(3)));  // only the QoS 1 message is acknowledged
}

TEST_F(SessionTest, BadInputFromBrokerLosesTheConnectionAndReconnects) {
  struct Case {
    std::string name;
    std::function<void(BrokerConn&)> send;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"text frame", [](BrokerConn& c) { c.WriteText("{}"); }, "websocket: text frame received"},
      {"close frame", [](BrokerConn& c) { c.WriteCloseFrame(); }, "websocket: close 1000 (normal)"},
      {"reserved type", [](BrokerConn& c) { c.Write("\xf0\x00"s); }, "unexpected packet type 15"},
      {"second connack", [](BrokerConn& c) { c.Write(fake::Connack(0)); },
       "broker sent an unexpected CONNACK"},
      {"malformed", [](BrokerConn& c) { c.Write("\x40\x05\x00\x01\x00\x00\x00"s); },
       "malformed puback packet"},
      {"oversized",
       [](BrokerConn& c) { c.Write(fake::PublishBytes("t", std::string(200, 'x'), 0)); },
       "packet of 206 bytes exceeds the limit of 128 bytes"},
      {"qos 2", [](BrokerConn& c) { c.Write(fake::PublishBytes("t", "x", 2, 1)); },
       "broker sent a qos 2 publication"},
  };
  for (const auto& k : cases) {
    auto o = Opts();
    o.maxInboundPacket = 128;
    auto ev = Events::Install(o);
    std::shared_ptr<BrokerConn> c;
    auto s = Connected(o, c);
    k.send(*c);
    ASSERT_TRUE(ev->WaitLost(1)) << k.name;
    EXPECT_EQ(ev->Lost()[0], k.reason) << k.name;
    EXPECT_TRUE(c->WaitClosed()) << k.name;
    auto c2 = broker_.Accept();
    ASSERT_TRUE(c2) << k.name;
    c2->AcceptConnect(0);
    EXPECT_TRUE(ev->WaitConnects(2)) << k.name;
    s->Disconnect(0ms);
  }
}

// ---- disconnecting ----

TEST_F(SessionTest, DisconnectWaitsForInFlightWorkThenSendsDisconnect) {
  auto o = Opts();
  auto ev = Events::Install(o);
  std::shared_ptr<BrokerConn> c;
  auto s = Connected(o, c);
  auto t = s->Publish("t", 1, false, "x");
  auto p = ReadPublish(*c);
  const auto start = Clock::now();
  std::promise<pid_t> closerThread;
  std::thread closer([&] {
    closerThread.set_value(::gettid());
    s->Disconnect(2000ms);
  });
  // Disconnect waits for the PUBACK.
  ASSERT_TRUE(test::WaitThreadBlocked(closerThread.get_future().get()));
  c->Write(fake::Puback(p.id));
  auto disconnect = c->Read();
  closer.join();
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(Hex(*disconnect), Hex("\xe0\x00"s));
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_TRUE(t->Done());
  EXPECT_FALSE(t->Err());
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_FALSE(broker_.WaitDials(2, 300ms)) << "an orderly disconnect is no loss";
  EXPECT_TRUE(ev->Lost().empty());
  auto after = s->Publish("t", 1, false, "y");
  ASSERT_TRUE(after->Done());
  EXPECT_TRUE(after->Err());
}

TEST_F(SessionTest, DisconnectGivesUpOnUnacknowledgedAfterQuiesce) {
  std::shared_ptr<BrokerConn> c;
  auto s = Connected(Opts(), c);
  auto t = s->Publish("t", 1, false, "x");
  ReadPublish(*c);
  const auto start = Clock::now();
  s->Disconnect(150ms);
  EXPECT_GE(Clock::now() - start, 150ms);
  auto disconnect = c->Read();
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(Hex(*disconnect), Hex("\xe0\x00"s));
  ASSERT_TRUE(t->Done());
  EXPECT_TRUE(t->Err());
}

TEST_F(SessionTest, LossWithoutAutoReconnectEndsTheSession) {
  auto o = Opts();
  o.autoReconnect = false;
  auto ev = Events::Install(o);
  std::shared_ptr<BrokerConn> c;
  auto s = Connected(o, c);
  auto t = s->Publish("t", 1, false, "x");
  ReadPublish(*c);
  c->Close();
  ASSERT_TRUE(ev->WaitLost(1));
  ASSERT_TRUE(t->WaitFor(1s));
  EXPECT_TRUE(t->Err());
  EXPECT_FALSE(broker_.WaitDials(2, 300ms));
}

TEST_F(SessionTest, DestroyingTheSessionCompletesPendingTokens) {
  broker_.FailDials("down");
  TokenPtr t;
  {
    auto s = Session::Create(Opts());
    s->Connect();
    t = s->Publish("t", 1, false, "x");
  }
  ASSERT_TRUE(t->WaitFor(1s));
  EXPECT_TRUE(t->Err());
}

}  // namespace
}  // namespace zud::mqtt
