// The protocol core on a fake clock: keep-alive, stall detection, reconnection waits, connect
// retry, connect timeout and the MQTT 3.1 fallback, with the default timing of the options.
#include "mqtt/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/memory_broker.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Plays the driver: writes complete at once unless the link is stalled, and every action is
// recorded with the time it was asked for.
class Net {
 public:
  explicit Net(ProtocolOptions o = {}) : p_(std::move(o)) {}

  Protocol& p() { return p_; }
  TimePoint now() const { return now_; }
  Clock::duration elapsed() const { return now_ - start_; }

  // Runs the actions the core has asked for.
  void Pump() {
    for (auto actions = p_.TakeActions(); !actions.empty(); actions = p_.TakeActions()) {
      for (auto& a : actions) {
        if (auto* d = std::get_if<action::Dial>(&a)) dials.push_back({now_, d->conn});
        if (auto* l = std::get_if<action::Lost>(&a)) lost.push_back({now_, l->reason.text()});
        if (auto* w = std::get_if<action::Write>(&a)) {
          // The packet as it leaves: its own bytes, then the shared payload.
          std::string packet = w->bytes;
          if (w->body) packet += w->body->Payload();
          sent.push_back(packet);
          bodies.push_back(w->body);
          if (!stalled) {
            written += packet.size();
            p_.Counters(w->conn, {.sent = written, .taken = written, .received = read}, now_);
            p_.WriteDone(w->conn, {}, now_);
            if (answerPings && w->bytes == "\xc0\x00"s)
              p_.Received(w->conn, fake::Pingresp(), now_);
          }
        }
        if (std::holds_alternative<action::Connected>(a)) ++connects;
        if (auto* f = std::get_if<action::SubscriptionFailed>(&a))
          refusals.push_back({now_, f->reason.text()});
        if (auto* c = std::get_if<action::Complete>(&a)) {
          c->token->Complete(c->error);
        }
      }
    }
  }

  // Lets time pass to `t`, firing the core's timer whenever it asks.
  void RunUntil(TimePoint t) {
    for (auto w = p_.NextWakeup(); w && *w <= t; w = p_.NextWakeup()) {
      now_ = std::max(now_, *w);
      if (auto c = p_.Open())
        p_.Counters(*c, {.sent = written, .taken = taken(), .received = read}, now_);
      p_.Timer(now_);
      Pump();
    }
    now_ = t;
  }
  void RunFor(Clock::duration d) { RunUntil(now_ + d); }

  // The last dial succeeds and the broker answers the CONNECT with `code`.
  std::string Answer(std::uint8_t code = 0) {
    const ConnId c = dials.back().second;
    p_.Dialed(c, {}, now_);
    Pump();
    const std::string connect = sent.back();
    p_.Received(c, fake::Connack(code), now_);
    Pump();
    return connect;
  }
  void Receive(const std::string& bytes) {
    p_.Received(dials.back().second, bytes, now_);
    Pump();
  }
  void FailDial() {
    p_.Dialed(dials.back().second, Fail("dial tcp 10.0.0.1:80: connection refused"), now_);
    Pump();
  }
  ConnId conn() const { return dials.back().second; }

  std::vector<std::pair<TimePoint, ConnId>> dials;
  std::vector<std::pair<TimePoint, std::string>> lost;
  std::vector<std::pair<TimePoint, std::string>> refusals;
  std::vector<std::string> sent;
  std::vector<PublicationPtr> bodies;  // the shared publication behind each write, if any
  int connects = 0;
  bool stalled = false;
  bool answerPings = false;  // the broker answers each PINGREQ at once
  std::uint64_t written = 0;
  // What the peer has taken of what was written, when it lags behind (a slow uplink).
  std::optional<std::uint64_t> takenSoFar;
  std::uint64_t taken() const { return takenSoFar ? *takenSoFar : written; }
  std::uint64_t read = 0;  // bytes read, of packets in progress too

 private:
  Protocol p_;
  const TimePoint start_ = TimePoint{} + 1000h;
  TimePoint now_ = start_;
};

std::uint8_t packetType(const std::string& bytes) {
  return static_cast<std::uint8_t>(bytes.at(0)) >> 4;
}

// The keep-alive announced never grows: a slow write keeps its connection as long as the
// broker does.
ProtocolOptions fixedKeepAlive() {
  ProtocolOptions o;
  o.maxKeepAlive = o.keepAlive;
  return o;
}

// Publishes an encoded copy of the payload.
void publish(Net& n, std::string_view topic, std::uint8_t qos, std::string_view payload,
             const TokenPtr& replaces, TokenPtr token, TimePoint now) {
  auto pub = Publication::Make(topic, qos, false, payload);
  ASSERT_TRUE(pub.has_value());
  n.p().Publish(std::move(*pub), replaces, std::move(token), now);
}

// Connected at the start of time (announced at once when there is nothing to subscribe).
void connect(Net& n, int announced = 1) {
  n.p().Connect(n.now());
  n.Pump();
  n.Answer(0);
  ASSERT_EQ(n.connects, announced);
}

TEST(ProtocolKeepAlive, PingAfterQuietThenLossWhenNoPingresp) {
  Net n;
  connect(n);
  const auto sentBefore = n.sent.size();
  n.RunFor(29s);
  EXPECT_EQ(n.sent.size(), sentBefore);
  n.RunFor(1s);
  ASSERT_EQ(n.sent.size(), sentBefore + 1);
  EXPECT_EQ(n.sent.back(), "\xc0\x00"s);
  n.RunFor(9s);
  EXPECT_TRUE(n.lost.empty());
  n.RunFor(1s);
  ASSERT_EQ(n.lost.size(), 1u);
  EXPECT_EQ(n.lost[0].second, "pingresp not received, disconnecting");
  EXPECT_EQ(n.elapsed(), 40s);
  // The first loss reconnects at once.
  EXPECT_EQ(n.dials.back().first, n.now());
}

TEST(ProtocolKeepAlive, PingrespKeepsTheConnection) {
  Net n;
  n.answerPings = true;
  connect(n);
  n.RunFor(10min);
  EXPECT_TRUE(n.lost.empty());
  std::size_t pings = 0;
  for (const auto& s : n.sent) pings += packetType(s) == 12;
  EXPECT_EQ(pings, 20u);  // one per 30 s of quiet
}

TEST(ProtocolKeepAlive, PingTimeoutCountsFromWhenThePingWasWritten) {
  // A slow link: a large publication takes 100 s to leave, bytes moving all the time. The
  // PINGREQ queued behind it must not time out before it has been written.
  Net n(fixedKeepAlive());
  connect(n);
  n.stalled = true;
  auto t = std::make_shared<Token>();
  publish(n, "zud/a/a1/res", 1, std::string(1 << 20, 'r'), nullptr, t, n.now());
  n.Pump();
  for (int i = 0; i < 100; ++i) {
    n.written += 10000;
    n.RunFor(1s);
  }
  EXPECT_TRUE(n.lost.empty()) << n.lost[0].second;
  n.stalled = false;
  n.p().WriteDone(n.conn(), {}, n.now());
  n.Pump();  // the PINGREQ goes out now
  EXPECT_EQ(packetType(n.sent.back()), 12);
  n.RunFor(9s);
  EXPECT_TRUE(n.lost.empty());
  n.RunFor(1s);
  ASSERT_EQ(n.lost.size(), 1u);
  EXPECT_EQ(n.lost[0].second, "pingresp not received, disconnecting");
}

TEST(ProtocolStall, WriteThatMovesNoByteLosesTheConnectionAndThePublicationGoesOutAgain) {
  Net n;
  connect(n);
  n.RunFor(2s);
  n.stalled = true;
  auto t = std::make_shared<Token>();
  const std::string payload(24 << 20, 'x');
  publish(n, "zud/a/a1/res", 1, payload, nullptr, t, n.now());
  n.Pump();
  const auto first = fake::ParsePublish(n.sent.back());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->dup);
  n.written += 3 << 20;  // what the socket buffers took before the link froze
  n.RunFor(2s);
  const auto stalledAt = n.now();
  n.RunFor(60s);
  ASSERT_EQ(n.lost.size(), 1u);
  EXPECT_EQ(n.lost[0].second, "connection stalled: no byte written for 40s");
  EXPECT_LE(n.lost[0].first - stalledAt, 41s);
  EXPECT_GE(n.lost[0].first - stalledAt, 39s);
  EXPECT_FALSE(t->Done());

  // The next connection carries the publication again, marked as a duplicate.
  n.stalled = false;
  ASSERT_EQ(n.dials.size(), 2u);
  n.Answer(0);
  const auto again = fake::ParsePublish(n.sent.back());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->dup);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->payload.size(), payload.size());
  n.Receive(fake::Puback(again->id));
  ASSERT_TRUE(t->Done());
  EXPECT_FALSE(t->Err());
}

TEST(ProtocolStall, LinkThatGoesDarkBetweenWritesIsLostWithinTheLimitOfItsLastByte) {
  // The publication leaves whole, then the link goes dark with the socket buffers full: the
  // PINGREQ that follows moves no byte. The loss counts from the last sign of life, not from
  // when the ping was queued (that would be 30 s + 40 s).
  Net n;
  connect(n);
  n.RunFor(5s);
  publish(n, "t", 1, "x", nullptr, std::make_shared<Token>(), n.now());
  n.Pump();
  const auto lastByte = n.now();
  n.stalled = true;
  n.RunFor(120s);
  ASSERT_EQ(n.lost.size(), 1u);
  EXPECT_EQ(n.lost[0].second, "connection stalled: no byte written for 40s");
  EXPECT_LE(n.lost[0].first - lastByte, 41s);
}

TEST(ProtocolStall, SlowButMovingWriteIsNeverCut) {
  Net n(fixedKeepAlive());
  connect(n);
  n.stalled = true;
  auto t = std::make_shared<Token>();
  publish(n, "t", 1, std::string(1000, 'x'), nullptr, t, n.now());
  n.Pump();
  // A byte every 39 s for an hour.
  for (int i = 0; i < 92; ++i) {
    n.RunFor(39s);
    ++n.written;
  }
  EXPECT_TRUE(n.lost.empty()) << n.lost[0].second;
  // Then nothing more.
  n.RunFor(1s);
  const auto lastMove = n.now();
  n.RunFor(45s);
  ASSERT_EQ(n.lost.size(), 1u);
  EXPECT_LE(n.lost[0].first - lastMove, 41s);
}

TEST(ProtocolStall, LimitFollowsTheKeepAliveOptions) {
  ProtocolOptions o;
  o.keepAlive = 2s;
  o.pingTimeout = 500ms;
  o.keepAliveCheck = 100ms;
  o.writeProgressCheck = 100ms;
  Net n(o);
  connect(n);
  n.stalled = true;
  publish(n, "t", 0, "x", nullptr, std::make_shared<Token>(), n.now());
  n.Pump();
  n.RunFor(10s);
  ASSERT_FALSE(n.lost.empty());
  EXPECT_EQ(n.lost[0].second, "connection stalled: no byte written for 2.5s");
}

TEST(ProtocolReconnect, QuickLossesWaitLongerUpToTheLongestWait) {
  Net n;
  connect(n);
  // Each connection is lost at once: waits 0, 1, 2, 4 ... 120 s.
  const std::vector<Clock::duration> waits = {0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto lostAt = n.now();
    n.p().Closed(n.conn(), Error("EOF"), n.now());
    n.Pump();
    n.RunFor(waits[i]);
    ASSERT_EQ(n.dials.size(), i + 2) << i;
    EXPECT_EQ(n.dials.back().first - lostAt, waits[i]) << i;
    n.Answer(0);
  }
  // A loss more than (previous wait + 6 s) after the previous one waits nothing again.
  n.RunFor(6s + 1ms);
  n.p().Closed(n.conn(), Error("EOF"), n.now());
  n.Pump();
  EXPECT_EQ(n.dials.back().first, n.now());
}

TEST(ProtocolReconnect, FailedAttemptsDoubleTheirWaitAndStartOverAfterQuiet) {
  ProtocolOptions o;
  o.dialGrace = 1h;  // a dial that hangs is answered by the test here
  Net n(o);
  connect(n);
  n.p().Closed(n.conn(), Error("EOF"), n.now());
  n.Pump();
  const std::vector<Clock::duration> waits = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto failedAt = n.now();
    n.FailDial();
    n.RunFor(waits[i] - 1ms);
    EXPECT_EQ(n.dials.back().first, failedAt) << i;
    n.RunFor(1ms);
    EXPECT_EQ(n.dials.back().first - failedAt, waits[i]) << i;
  }
  // An attempt that fails more than (previous wait + 60 s) after the previous failure starts
  // over at 1 s: here the attempt hangs in its dial for just over 60 s.
  n.RunFor(60s + 1ms);
  const auto failedAt = n.now();
  n.FailDial();
  n.RunFor(1s);
  EXPECT_EQ(n.dials.back().first - failedAt, 1s);
  // Every attempt is MQTT 3.1.1 once connected: refusals are not retried with 3.1.
  const auto dialsBefore = n.dials.size();
  n.Answer(5);
  EXPECT_EQ(n.dials.size(), dialsBefore);
  n.RunFor(2s);
  ASSERT_EQ(n.dials.size(), dialsBefore + 1);
  auto c = fake::ParseConnect(n.Answer(0));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->level, 4);
}

TEST(ProtocolConnect, FirstConnectionRetriesEvery10sWithTheFallbackInEachAttempt) {
  Net n;
  auto token = n.p().Connect(n.now());
  n.Pump();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = n.now();
    ASSERT_EQ(n.dials.size(), std::size_t(2 * attempt + 1));
    auto c311 = fake::ParseConnect(n.Answer(5));
    ASSERT_TRUE(c311);
    EXPECT_EQ(c311->level, 4);
    ASSERT_EQ(n.dials.size(), std::size_t(2 * attempt + 2));  // at once, offering 3.1
    EXPECT_EQ(n.dials.back().first, start);
    auto c31 = fake::ParseConnect(n.Answer(4));
    ASSERT_TRUE(c31);
    EXPECT_EQ(c31->protocol, "MQIsdp");
    EXPECT_EQ(c31->level, 3);
    EXPECT_FALSE(token->Done());
    n.RunFor(10s - 1ms);
    EXPECT_EQ(n.dials.size(), std::size_t(2 * attempt + 2));
    n.RunFor(1ms);
  }
  // 3.1 accepted: the session keeps that level.
  n.Answer(1);
  n.Answer(0);
  ASSERT_TRUE(token->Done());
  EXPECT_FALSE(token->Err());
  n.p().Closed(n.conn(), Error("EOF"), n.now());
  n.Pump();
  auto later = fake::ParseConnect(n.Answer(0));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->level, 3);
}

TEST(ProtocolConnect, ConnackDeadlineAndTheLastTrysError) {
  ProtocolOptions o;
  o.connectRetry = false;
  Net n(o);
  auto token = n.p().Connect(n.now());
  n.Pump();
  ASSERT_EQ(n.dials.size(), 1u);
  EXPECT_EQ(n.dials[0].second, n.conn());
  n.RunFor(10s);
  n.p().Dialed(n.conn(), {}, n.now());  // the dial took 10 s of the 30
  n.Pump();
  n.RunFor(20s - 1ms);
  EXPECT_EQ(n.dials.size(), 1u);
  n.RunFor(1ms);
  ASSERT_EQ(n.dials.size(), 2u);  // no CONNACK in time: MQTT 3.1 at once, with 30 s of its own
  n.FailDial();
  ASSERT_TRUE(token->Done());
  ASSERT_TRUE(token->Err());
  EXPECT_EQ(token->Err()->text(), "network Error : dial tcp 10.0.0.1:80: connection refused");
  // Nothing is tried again and nothing more is accepted.
  n.RunFor(1h);
  EXPECT_EQ(n.dials.size(), 2u);
  EXPECT_TRUE(n.p().Ended());
}

TEST(ProtocolConnect, TimeoutTextWhenNoConnackComes) {
  ProtocolOptions o;
  o.connectRetry = false;
  Net n(o);
  auto token = n.p().Connect(n.now());
  n.Pump();
  for (int i = 0; i < 2; ++i) {
    n.p().Dialed(n.conn(), {}, n.now());
    n.Pump();
    n.RunFor(30s);
  }
  ASSERT_TRUE(token->Done());
  EXPECT_EQ(token->Err()->text(), "network Error : no connack within the connect timeout");
}

TEST(ProtocolDisconnect, StalledDisconnectGivesUpAfterASecond) {
  Net n;
  connect(n);
  n.stalled = true;
  publish(n, "t", 1, "x", nullptr, std::make_shared<Token>(), n.now());
  n.Pump();
  auto done = std::make_shared<Token>();
  n.p().Disconnect(250ms, done, n.now());
  n.Pump();
  n.RunFor(250ms);
  EXPECT_FALSE(done->Done());  // DISCONNECT waits behind the stuck write
  n.RunFor(1s);
  EXPECT_TRUE(done->Done());
  EXPECT_TRUE(n.lost.empty());
  n.RunFor(1h);
  EXPECT_EQ(n.dials.size(), 1u);
}

// One publication encoded beforehand serves every copy: the first write, the re-send after a
// loss (DUP set, the same packet id) and a later publication of the same bytes that replaces the
// kept copy (a new id). None of them copies the payload.
TEST(ProtocolSharedPublication, CopiesShareThePayloadAndDifferOnlyInTheirHead) {
  Net n;
  connect(n);
  auto made = Publication::Make("zud/a/a1/res", 1, false, std::string(300, '\0'));
  ASSERT_TRUE(made);
  const PublicationPtr pub = *made;
  auto first = std::make_shared<Token>();
  n.p().Publish(pub, nullptr, first, n.now());
  n.Pump();
  struct Copy {
    fake::ParsedPublish packet;
    const Publication* body;
  };
  const auto last = [&] {
    auto parsed = fake::ParsePublish(n.sent.back());
    EXPECT_TRUE(parsed);
    return Copy{parsed.value_or(fake::ParsedPublish{}), n.bodies.back().get()};
  };
  const Copy a = last();
  EXPECT_EQ(a.body, pub.get());
  EXPECT_FALSE(a.packet.dup);
  EXPECT_EQ(a.packet.payload, std::string(300, '\0'));
  EXPECT_EQ(a.packet.topic, "zud/a/a1/res");
  EXPECT_EQ(a.packet.qos, 1);
  EXPECT_NE(a.packet.id, 0);

  // Lost before the PUBACK: the next connection sends the kept copy again.
  n.p().Closed(n.conn(), Error("EOF"), n.now());
  n.Pump();
  n.Answer(0);
  const Copy b = last();
  EXPECT_EQ(b.body, pub.get());
  EXPECT_TRUE(b.packet.dup);
  EXPECT_EQ(b.packet.id, a.packet.id);
  EXPECT_EQ(b.packet.payload, a.packet.payload);
  EXPECT_FALSE(first->Done());

  // A retry of the same bytes while the copy waits for its PUBACK sends nothing new: the copy
  // on its way carries on for the retry, whose token its PUBACK completes.
  const auto writes = n.sent.size();
  auto second = std::make_shared<Token>();
  n.p().Publish(pub, first, second, n.now());
  n.Pump();
  ASSERT_TRUE(first->Done());
  EXPECT_TRUE(first->Err());
  EXPECT_EQ(n.sent.size(), writes);
  // The shared bytes themselves were never touched.
  EXPECT_EQ(pub->Head(0, false), "\x32\xbc\x02\x00\x0czud/a/a1/res\x00\x00"s);
  EXPECT_EQ(pub->Head(0x0107, true), "\x3a\xbc\x02\x00\x0czud/a/a1/res\x01\x07"s);
  n.Receive(fake::Puback(b.packet.id));
  ASSERT_TRUE(second->Done());
  EXPECT_FALSE(second->Err());
}

// ---- start-up ----------------------------------------------------------------------------------

ProtocolOptions withCommandTopic() {
  ProtocolOptions o;
  o.subscribeOnConnect = {{"zud/a/a1/cmd", 1}};
  return o;
}

// The packet types written since `from`.
std::vector<std::uint8_t> typesSince(const Net& n, std::size_t from) {
  std::vector<std::uint8_t> types;
  for (std::size_t i = from; i < n.sent.size(); ++i) types.push_back(packetType(n.sent[i]));
  return types;
}

TEST(ProtocolStartUp, SubscribesFirstThenSendsWhatIsKeptAndAnnouncesOnceGranted) {
  Net n(withCommandTopic());
  n.p().Connect(n.now());
  n.Pump();
  // A result made while the first connection is still being set up waits for it.
  auto result = std::make_shared<Token>();
  publish(n, "zud/a/a1/res", 1, "r", nullptr, result, n.now());
  const auto before = n.sent.size();
  n.Answer(0);
  EXPECT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 8}))
      << "CONNECT, SUBSCRIBE, and nothing kept before the grant";
  auto subscribe = fake::ParseSubscribe(n.sent[before + 1]);
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(subscribe->filter, "zud/a/a1/cmd");
  EXPECT_EQ(n.connects, 0) << "announced before the broker granted the subscription";
  n.Receive(fake::Suback(subscribe->id, 1));
  EXPECT_EQ(n.connects, 1);
  ASSERT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 8, 3}));
  auto kept = fake::ParsePublish(n.sent[before + 2]);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->dup) << "never sent before";
}

// A refused or lost subscription never announces the host; each refusal ends the connection
// without DISCONNECT, and the attempts that follow wait longer each time.
TEST(ProtocolStartUp, RefusedSubscriptionIsNotAnnouncedAndRetriedWithGrowingWaits) {
  Net n(withCommandTopic());
  n.p().Connect(n.now());
  n.Pump();
  const std::vector<Clock::duration> waits = {0s, 1s, 2s, 4s, 8s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto before = n.sent.size();
    n.Answer(0);
    auto subscribe = fake::ParseSubscribe(n.sent.at(before + 1));
    ASSERT_TRUE(subscribe) << i;
    const auto dials = n.dials.size();
    const auto refusedAt = n.now();
    n.Receive(fake::Suback(subscribe->id, 0x80));
    ASSERT_EQ(n.refusals.size(), i + 1);
    EXPECT_EQ(n.refusals.back().second, "subscription refused by the broker");
    EXPECT_NE(packetType(n.sent.back()), 14) << "no DISCONNECT: the will says offline";
    if (waits[i] > 0s) {
      n.RunFor(waits[i] - 1ms);
      EXPECT_EQ(n.dials.size(), dials) << i;
      n.RunFor(1ms);
    }
    ASSERT_EQ(n.dials.size(), dials + 1) << i;
    EXPECT_EQ(n.dials.back().first - refusedAt, waits[i]) << i;
  }
  EXPECT_EQ(n.connects, 0);
  EXPECT_TRUE(n.lost.empty()) << "an unannounced connection is not reported as lost";
}

TEST(ProtocolStartUp, ConnectionLostBeforeTheSubackAnnouncesNothingAndItsPublicationsGo) {
  Net n(withCommandTopic());
  connect(n, 0);  // no SUBACK yet
  const ConnId first = n.conn();
  n.p().Closed(first, Error("EOF"), n.now());
  n.Pump();
  EXPECT_EQ(n.connects, 0);
  EXPECT_TRUE(n.lost.empty());
  // What the first connection's start-up would publish now is dropped, not kept for the next.
  auto online = std::make_shared<Token>();
  auto pub = Publication::Make("zud/a/a1/status", 1, true, "online");
  ASSERT_TRUE(pub.has_value());
  n.p().Publish(*pub, nullptr, online, n.now(), first);
  n.Pump();
  ASSERT_TRUE(online->Done());
  EXPECT_TRUE(online->Err());
  const auto before = n.sent.size();
  n.Answer(0);
  EXPECT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 8}));
}

TEST(ProtocolStartUp, AConnectionsOwnPublicationIsDroppedWithIt) {
  Net n(withCommandTopic());
  connect(n, 0);
  auto subscribe = fake::ParseSubscribe(n.sent.back());
  ASSERT_TRUE(subscribe);
  n.Receive(fake::Suback(subscribe->id, 1));
  ASSERT_EQ(n.connects, 1);
  n.stalled = true;  // "online" is still being written when the link breaks
  auto online = std::make_shared<Token>();
  auto pub = Publication::Make("zud/a/a1/status", 1, true, "online");
  ASSERT_TRUE(pub.has_value());
  n.p().Publish(*pub, nullptr, online, n.now(), n.conn());
  n.Pump();
  n.p().Closed(n.conn(), Error("EOF"), n.now());
  n.Pump();
  ASSERT_TRUE(online->Done());
  EXPECT_TRUE(online->Err());
  n.stalled = false;
  const auto before = n.sent.size();
  n.Answer(0);
  EXPECT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 8}));
}

// The next connection: dialed, and its CONNACK `connackAfter` after its CONNECT.
void nextConnection(Net& n, Clock::duration connackAfter = 0s) {
  const auto dials = n.dials.size();
  for (int i = 0; i < 300 && n.dials.size() == dials; ++i) n.RunFor(1s);
  ASSERT_EQ(n.dials.size(), dials + 1) << "no reconnection";
  n.p().Dialed(n.conn(), {}, n.now());
  n.Pump();
  n.RunFor(connackAfter);
  n.Receive(fake::Connack(0));
}

// The SUBSCRIBE written since `from`, if one was.
std::optional<fake::ParsedSubscribe> subscribeSince(const Net& n, std::size_t from) {
  for (std::size_t i = from; i < n.sent.size(); ++i) {
    if (auto s = fake::ParseSubscribe(n.sent[i])) return s;
  }
  return std::nullopt;
}

// How a connection of the start-up ended.
enum class Ended {
  kAtSubscribe,  // the broker closed it at the SUBSCRIBE
  kRefused,      // the broker refused the subscription
  kAfterGrant,   // the broker closed it once it was up
};

// On a connection after one that was lost at its subscription, the kept result goes first and
// the SUBSCRIBE follows its PUBACK; every other connection subscribes first and sends what is
// kept only once the subscription is granted. A connection that sent ahead and is itself lost
// at the SUBSCRIBE is followed by one that subscribes first.
TEST(ProtocolStartUp, WhatIsKeptGoesAheadOnlyAfterALossAtTheSubscription) {
  struct Case {
    const char* name;
    std::vector<Ended> before;
    bool ahead;
  };
  const std::vector<Case> cases = {
      {"after a plain loss", {Ended::kAfterGrant}, false},
      {"after two plain losses", {Ended::kAfterGrant, Ended::kAfterGrant}, false},
      {"after a loss at the subscription", {Ended::kAtSubscribe}, true},
      {"after a refused subscription", {Ended::kRefused}, true},
      {"after two losses at the subscription", {Ended::kAtSubscribe, Ended::kAtSubscribe}, false},
      {"after three losses at the subscription",
       {Ended::kAtSubscribe, Ended::kAtSubscribe, Ended::kAtSubscribe},
       true},
      {"after a loss at the subscription, then a plain one",
       {Ended::kAtSubscribe, Ended::kAfterGrant},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net n(withCommandTopic());
    n.p().Connect(n.now());
    n.Pump();
    auto result = std::make_shared<Token>();
    publish(n, "zud/a/a1/res", 1, "r", nullptr, result, n.now());
    bool written = false;  // a copy of the result has left
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      const auto from = n.sent.size();
      if (i == 0) {
        n.Answer(0);
      } else {
        nextConnection(n);
      }
      // A SUBSCRIBE held behind the result goes out after its wait at the latest.
      if (!subscribeSince(n, from)) n.RunFor(10s);
      auto subscribe = subscribeSince(n, from);
      ASSERT_TRUE(subscribe) << i;
      if (c.before[i] == Ended::kRefused) {
        n.Receive(fake::Suback(subscribe->id, 0x80));
      } else {
        if (c.before[i] == Ended::kAfterGrant) n.Receive(fake::Suback(subscribe->id, 1));
        n.p().Closed(n.conn(), Error("EOF"), n.now());
        n.Pump();
      }
      for (std::size_t j = from; j < n.sent.size(); ++j) written |= packetType(n.sent[j]) == 3;
    }
    ASSERT_FALSE(result->Done());
    const auto before = n.sent.size();
    const int announced = n.connects;
    nextConnection(n);
    if (c.ahead) {
      ASSERT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 3}))
          << "the kept result first, the SUBSCRIBE held back";
      auto kept = fake::ParsePublish(n.sent[before + 1]);
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->dup, written);
      n.RunFor(500ms);
      n.Receive(fake::Puback(kept->id));
      ASSERT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 3, 8}))
          << "the SUBSCRIBE follows the PUBACK at once";
      EXPECT_EQ(n.connects, announced);
      n.Receive(fake::Suback(fake::ParseSubscribe(n.sent.back())->id, 1));
      EXPECT_EQ(n.connects, announced + 1) << "announced once the subscription is granted";
    } else {
      ASSERT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 8}))
          << "the SUBSCRIBE first, nothing kept before the grant";
      n.RunFor(20s);
      ASSERT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 8}));
      EXPECT_EQ(n.connects, announced);
      n.Receive(fake::Suback(fake::ParseSubscribe(n.sent[before + 1])->id, 1));
      EXPECT_EQ(n.connects, announced + 1);
      ASSERT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 8, 3}));
      auto kept = fake::ParsePublish(n.sent.back());
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->dup, written);
    }
  }
}

// A broker that does not acknowledge what went ahead cannot hold the subscription back for
// long: the SUBSCRIBE follows four round trips of the connection (CONNECT to CONNACK) after the
// result was taken, at least 1 s and at most 10 s; a PUBACK before then sends it at once.
TEST(ProtocolStartUp, TheSubscriptionHeldBehindWhatWentAheadWaitsAFewRoundTripsAtMost) {
  struct Case {
    Clock::duration connack;
    Clock::duration wait;
    std::optional<Clock::duration> puback;
  };
  const std::vector<Case> cases = {
      {0s, 1s, std::nullopt}, {100ms, 1s, std::nullopt}, {500ms, 2s, std::nullopt},
      {2s, 8s, std::nullopt}, {5s, 10s, std::nullopt},   {2s, 300ms, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DurationText(c.connack) + " to the CONNACK");
    Net n(withCommandTopic());
    n.p().Connect(n.now());
    n.Pump();
    auto result = std::make_shared<Token>();
    publish(n, "zud/a/a1/res", 1, "r", nullptr, result, n.now());
    n.Answer(0);
    n.p().Closed(n.conn(), Error("EOF"), n.now());  // at the SUBSCRIBE
    n.Pump();
    const auto before = n.sent.size();
    nextConnection(n, c.connack);
    ASSERT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 3}));
    const auto taken = n.now();
    if (c.puback) {
      n.RunFor(*c.puback);
      n.Receive(fake::Puback(fake::ParsePublish(n.sent.back())->id));
    } else {
      n.RunFor(c.wait - 1ms);
      EXPECT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 3}));
      n.RunFor(1ms);
    }
    ASSERT_EQ(typesSince(n, before), (std::vector<std::uint8_t>{1, 3, 8}));
    EXPECT_EQ(n.now() - taken, c.wait);
    EXPECT_EQ(n.connects, 0);
    n.Receive(fake::Suback(fake::ParseSubscribe(n.sent.back())->id, 1));
    EXPECT_EQ(n.connects, 1);
    EXPECT_EQ(result->Done(), c.puback.has_value());
  }
}

// From now on nothing arrives and nothing more leaves: the ping timeout ends the connection
// within `limit`.
void expectPingLossWithin(Net& n, Clock::duration limit) {
  const auto from = n.now();
  n.RunFor(30s);
  ASSERT_EQ(n.lost.size(), 1u);
  EXPECT_EQ(n.lost[0].second, "pingresp not received, disconnecting");
  EXPECT_LE(n.lost[0].first - from, limit);
}

// ---- liveness -----------------------------------------------------------------------------------

TEST(ProtocolLiveness, BytesOfAPacketStillArrivingKeepThePingAlive) {
  // A broker hands a large command over slowly: the PINGRESP waits behind it.
  Net n;
  connect(n);
  n.RunFor(30s);
  ASSERT_EQ(n.sent.back(), "\xc0\x00"s);
  for (int i = 0; i < 60; ++i) {  // a minute of a trickle
    n.read += 4096;
    n.RunFor(1s);
  }
  EXPECT_TRUE(n.lost.empty()) << n.lost[0].second;
  expectPingLossWithin(n, 10s + 5s);
}

TEST(ProtocolLiveness, BytesQueuedBeforeThePingThatThePeerTakesKeepItAlive) {
  // A slow uplink: the socket took a large publication at once, the peer takes it slowly, and
  // the PINGREQ behind it in the socket cannot be answered until it is through.
  Net n(fixedKeepAlive());
  connect(n);
  n.takenSoFar = n.written;
  auto t = std::make_shared<Token>();
  publish(n, "zud/a/a1/res", 1, std::string(4'000'000, 'r'), nullptr, t, n.now());
  n.Pump();
  const std::uint64_t start = *n.takenSoFar;
  for (int s = 1; s <= 80; ++s) {  // 50 kB/s
    n.takenSoFar = start + 50'000u * s;
    n.RunFor(1s);
  }
  EXPECT_TRUE(n.lost.empty()) << n.lost[0].second;
  // Everything, the PINGREQ included, has left; a broker that stays silent now is dead.
  n.takenSoFar = n.written;
  expectPingLossWithin(n, 10s + 1s);
}

TEST(ProtocolLiveness, AWriteThePeerKeepsTakingIsNeverStalledOneThatStopsIs) {
  Net n(fixedKeepAlive());
  connect(n);
  n.stalled = true;
  n.takenSoFar = n.written;
  auto t = std::make_shared<Token>();
  publish(n, "zud/a/a1/res", 1, std::string(4'000'000, 'r'), nullptr, t, n.now());
  n.Pump();
  // The socket buffers take 2.5 MB at once; the peer takes 50 kB/s of it.
  n.written += 2'500'000;
  for (int s = 0; s < 80; ++s) {
    *n.takenSoFar += 50'000;
    n.RunFor(1s);
  }
  EXPECT_TRUE(n.lost.empty()) << n.lost[0].second;
  const auto lastTaken = n.now();
  n.RunFor(60s);
  ASSERT_EQ(n.lost.size(), 1u);
  EXPECT_EQ(n.lost[0].second, "connection stalled: no byte written for 40s");
  EXPECT_LE(n.lost[0].first - lastTaken, 41s);
}

// A broker ends a connection that brings no whole packet for 1.5 keep-alive: a write that the
// peer takes too slowly for that is cut short at once, and the connections after it announce a
// keep-alive twice as long as it needs, until nothing kept is left: then the connection ends
// and the next one announces the usual keep-alive again.
TEST(ProtocolLiveness, ALinkTooSlowForTheKeepAliveReconnectsAnnouncingALongerOne) {
  Net n;
  connect(n);
  n.stalled = true;
  n.takenSoFar = n.written;
  auto t = std::make_shared<Token>();
  publish(n, "zud/a/a1/res", 1, std::string(4'000'000, 'r'), nullptr, t, n.now());
  n.Pump();
  n.written += 1'000'000;  // what the socket buffers took at once
  const std::uint64_t start = *n.takenSoFar;
  for (int s = 1; n.lost.empty() && s <= 30; ++s) {  // 50 kB/s
    n.takenSoFar = start + 50'000u * s;
    n.RunFor(1s);
  }
  ASSERT_EQ(n.lost.size(), 1u);
  EXPECT_LE(n.elapsed(), 7s) << "cut early, not once the broker has given up";
  // 4 MB at 50 kB/s: 80 s; twice that, over 1.5.
  EXPECT_EQ(n.lost[0].second, "link too slow for keep-alive 30s: reconnecting with 107s");
  n.stalled = false;
  n.takenSoFar.reset();
  auto connect = fake::ParseConnect(n.Answer(0));
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->keepAlive, 107);
  auto p = fake::ParsePublish(n.sent.back());
  ASSERT_TRUE(p);
  const auto dials = n.dials.size();
  n.Receive(fake::Puback(p->id));
  ASSERT_TRUE(t->Done());
  // Nothing kept: the connection ends, and the next one announces the usual keep-alive again.
  ASSERT_EQ(n.lost.size(), 2u);
  EXPECT_EQ(n.lost[1].second, "keep-alive 107s no longer needed: reconnecting with 30s");
  n.RunFor(1s);  // two losses within seconds: the second waits a second
  ASSERT_EQ(n.dials.size(), dials + 1);
  auto again = fake::ParseConnect(n.Answer(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->keepAlive, 30);
}

TEST(ProtocolLiveness, ADialThatNeverAnswersIsGivenUp) {
  Net n;
  n.p().Connect(n.now());
  n.Pump();
  ASSERT_EQ(n.dials.size(), 1u);
  n.RunFor(30s + 5s - 1ms);
  EXPECT_EQ(n.dials.size(), 1u);
  n.RunFor(1ms + 10s);  // given up, then the first connection's retry
  EXPECT_EQ(n.dials.size(), 2u);
}

// ---- kept publications --------------------------------------------------------------------------

TEST(ProtocolOutbox, WithdrawnPublicationIsNotSentAgain) {
  Net n;
  connect(n);
  auto t = std::make_shared<Token>();
  publish(n, "zud/a/a1/res", 1, "r", nullptr, t, n.now());
  n.Pump();
  n.p().Closed(n.conn(), Error("EOF"), n.now());
  n.Pump();
  n.p().Withdraw(t, n.now());
  n.Pump();
  ASSERT_TRUE(t->Done());
  EXPECT_TRUE(t->Err());
  const auto before = n.sent.size();
  n.Answer(0);
  EXPECT_EQ(typesSince(n, before), std::vector<std::uint8_t>{1});
}

// A delivery that retries every 30 s while one write and its PUBACK take 40 s: each retry of
// the same bytes rides on the copy already on its way, and its PUBACK ends the delivery.
TEST(ProtocolOutbox, RetriesOfTheSameBytesNeverRestartAWriteUnderWay) {
  Net n(fixedKeepAlive());
  n.answerPings = true;
  connect(n);
  auto pub = Publication::Make("zud/a/a1/res", 1, false, std::string(100'000, 'r'));
  ASSERT_TRUE(pub.has_value());
  n.stalled = true;
  auto token = std::make_shared<Token>();
  n.p().Publish(*pub, nullptr, token, n.now());
  n.Pump();
  const auto writes = n.sent.size();
  for (int attempt = 0; attempt < 3; ++attempt) {
    n.written += 20'000;
    n.RunFor(15s);
    n.written += 20'000;
    n.RunFor(15s);
    auto retry = std::make_shared<Token>();
    n.p().Publish(*pub, token, retry, n.now());
    n.Pump();
    token = retry;
  }
  EXPECT_EQ(n.sent.size(), writes) << "a retry started a second copy";
  n.stalled = false;
  n.p().WriteDone(n.conn(), {}, n.now());
  n.Pump();
  auto p = fake::ParsePublish(n.sent[writes - 1]);
  ASSERT_TRUE(p);
  n.Receive(fake::Puback(p->id));
  ASSERT_TRUE(token->Done());
  EXPECT_FALSE(token->Err());
  EXPECT_TRUE(n.lost.empty());
}

TEST(DurationText, Forms) {
  EXPECT_EQ(DurationText(40s), "40s");
  EXPECT_EQ(DurationText(2500ms), "2.5s");
  EXPECT_EQ(DurationText(1050ms), "1.05s");
  EXPECT_EQ(DurationText(250ms), "250ms");
}

}  // namespace
}  // namespace zud::mqtt
