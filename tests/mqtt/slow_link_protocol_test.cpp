// The protocol core against a broker behind a slow uplink, on a fake clock: which connection
// ends count against a kept publication, a broker that acknowledges late and closes at the
// subscription, a broker that caps the keep-alive, an upload that starts after a quiet spell,
// the return to the usual keep-alive, and retries racing their acknowledgement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/memory_broker.hpp"
#include "mqtt/protocol.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kCmdTopic = "zud/a/a1/cmd";
const std::string kResTopic = "zud/a/a1/res";

ProtocolOptions agentOptions() {
  ProtocolOptions o;
  o.subscribeOnConnect = {{kCmdTopic, 1}};
  o.will = Will{.topic = "zud/a/a1/status", .payload = "offline"};
  return o;
}

// The agent's bytes reach the broker at `rate`; the socket on the way takes up to `buffer` of
// them ahead of the broker, so a write is done long before the broker has it. The broker
// answers each packet once it has the whole of it (its answers arrive at once unless the rules
// hold them back) and, as real
// brokers do, ends a connection that brought no whole packet for 1.5 times the keep-alive the
// CONNECT announced, publishing the will of every connection that ends without DISCONNECT.
class SlowBroker {
 public:
  struct Rules {
    std::uint64_t rate = 50'000;  // bytes/s
    std::uint64_t buffer = 1'000'000;
    // CONNECTs announcing more are refused with "identifier rejected".
    std::optional<std::uint16_t> maxKeepAlive;
    // The first this many connections are closed at their SUBSCRIBE.
    int closeAtSubscribe = 0;
    // Every connection is reset this long after it was opened.
    std::optional<Clock::duration> resetEvery;
    // A PUBLISH larger than this closes the connection once the broker has it all.
    std::size_t closeOnPublishAbove = 0;
    // The SUBACK takes this long to reach the agent (a relay busy with the way up).
    Clock::duration subackDelay{0};
    // A PUBACK follows this long after the broker has the whole PUBLISH (it waits for the
    // queues it routed it to); none at all when not `acknowledges`.
    Clock::duration pubackDelay{0};
    bool acknowledges = true;
    // The CONNACK takes this long (a cluster registering the client id on its other nodes).
    Clock::duration connackDelay{0};
  };

  explicit SlowBroker(Rules rules, ProtocolOptions o = agentOptions())
      : rules_(rules), p_(std::move(o)) {
    p_.Connect(now_);
    pump();
  }

  Protocol& p() { return p_; }
  TimePoint now() const { return now_; }
  Clock::duration since(TimePoint t) const { return now_ - t; }

  // Lets time pass in steps of 100 ms. An agent that has died stops acting; its link stays
  // open and silent.
  void RunFor(Clock::duration d) {
    const TimePoint end = now_ + d;
    while (now_ < end) {
      now_ += 100ms;
      if (open_) step();
      if (!alive) continue;
      if (auto w = p_.NextWakeup(); w && *w <= now_) {
        sample();
        p_.Timer(now_);
        pump();
      }
    }
  }
  // Runs until `done` holds, at most `limit`.
  template <typename F>
  bool RunUntil(F done, Clock::duration limit) {
    const TimePoint end = now_ + limit;
    while (!done() && now_ < end) RunFor(100ms);
    return done();
  }

  // A publication the agent makes now.
  TokenPtr Publish(const PublicationPtr& pub, const TokenPtr& replaces = nullptr) {
    auto token = std::make_shared<Token>();
    p_.Publish(pub, replaces, token, now_);
    pump();
    return token;
  }

  struct Arrival {
    TimePoint at;
    int conn;  // index of the connection, from 0
    std::size_t size;
    std::uint16_t id;
    bool dup = false;
  };
  std::vector<Arrival> results;  // whole PUBLISHes on the result topic, as the broker got them
  std::vector<std::uint16_t> keepAlives;  // announced by each CONNECT
  std::vector<TimePoint> offline;         // wills published
  // SUBSCRIBEs the broker got, and the index of their connection.
  std::vector<std::pair<TimePoint, int>> subscribes;
  std::vector<std::string> lost;
  int connections = 0;     // dialed
  int resultsWritten = 0;  // copies of results the agent began to write
  bool alive = true;

 private:
  struct Packet {
    std::uint64_t end;
    std::string head;
    PublicationPtr body;
  };

  void sample() {
    if (open_ && alive)
      p_.Counters(conn_, {.sent = sent_, .taken = taken_, .received = read_}, now_);
  }

  // The link moves on by one step.
  void step() {
    if (rules_.resetEvery && now_ - openedAt_ >= *rules_.resetEvery) {
      brokerCloses("connection reset by peer");
      return;
    }
    while (!delayed_.empty() && delayed_.front().first <= now_) {
      const std::string bytes = std::move(delayed_.front().second);
      delayed_.erase(delayed_.begin());
      answer(bytes);
      if (!open_) return;
    }
    taken_ = std::min(sent_, taken_ + rules_.rate / 10);
    while (open_ && next_ < packets_.size() && packets_[next_].end <= taken_) {
      const Packet packet = packets_[next_++];  // handling it may open the next connection
      handle(packet);
    }
    if (!open_) return;
    if (keepAlive_ > 0 && now_ - lastWhole_ >= keepAlive_ * 1500ms) {
      brokerCloses("EOF");
      return;
    }
    if (alive && writeEnd_ && taken_ + rules_.buffer >= *writeEnd_) {
      writeEnd_.reset();
      sample();
      p_.WriteDone(conn_, {}, now_);
      pump();
    }
  }

  void handle(const Packet& packet) {
    lastWhole_ = now_;
    const auto type = static_cast<std::uint8_t>(packet.head.at(0)) >> 4;
    if (type == 1) {
      auto c = fake::ParseConnect(packet.head);
      ASSERT_TRUE(c);
      keepAlives.push_back(c->keepAlive);
      if (rules_.maxKeepAlive && c->keepAlive > *rules_.maxKeepAlive) {
        const ConnId refused = conn_;
        answer(fake::Connack(2));
        if (open_ && conn_ == refused) brokerCloses("EOF");
        return;
      }
      accepted_ = true;
      keepAlive_ = c->keepAlive;
      if (rules_.connackDelay > 0s) {
        later(rules_.connackDelay, fake::Connack(0));
      } else {
        answer(fake::Connack(0));
      }
    } else if (type == 8) {
      auto s = fake::ParseSubscribe(packet.head);
      ASSERT_TRUE(s);
      subscribes.push_back({now_, connections - 1});
      if (connections <= rules_.closeAtSubscribe) {
        brokerCloses("EOF");
        return;
      }
      if (rules_.subackDelay > 0s) {
        later(rules_.subackDelay, fake::Suback(s->id, 1));
      } else {
        answer(fake::Suback(s->id, 1));
      }
    } else if (type == 3) {
      const std::size_t size =
          packet.head.size() + (packet.body ? packet.body->Payload().size() : 0);
      if (rules_.closeOnPublishAbove != 0 && size > rules_.closeOnPublishAbove) {
        brokerCloses("EOF");
        return;
      }
      const auto id = static_cast<std::uint16_t>(
          static_cast<std::uint8_t>(packet.head[packet.head.size() - 2]) << 8 |
          static_cast<std::uint8_t>(packet.head.back()));
      if (packet.body && packet.body->Topic() == kResTopic) {
        const bool dup = (static_cast<std::uint8_t>(packet.head[0]) & 0x08) != 0;
        results.push_back({now_, connections - 1, size, id, dup});
      }
      if (!rules_.acknowledges) return;
      if (rules_.pubackDelay > 0s) {
        later(rules_.pubackDelay, fake::Puback(id));
      } else {
        answer(fake::Puback(id));
      }
    } else if (type == 12) {
      answer(fake::Pingresp());
    } else if (type == 14) {
      accepted_ = false;  // no will
    }
  }

  // An answer that reaches the agent `delay` from now, after those due before it.
  void later(Clock::duration delay, std::string bytes) {
    const TimePoint at = now_ + delay;
    auto it = std::ranges::find_if(delayed_, [&](const auto& d) { return d.first > at; });
    delayed_.emplace(it, at, std::move(bytes));
  }

  void answer(const std::string& bytes) {
    if (!alive) return;
    read_ += bytes.size();
    p_.Received(conn_, bytes, now_);
    pump();
  }

  void ended() {
    if (accepted_) offline.push_back(now_);
    open_ = false;
    accepted_ = false;
    keepAlive_ = 0;
    writeEnd_.reset();
    delayed_.clear();
  }

  void brokerCloses(const char* reason) {
    if (alive) sample();  // as the session does when its read fails
    const ConnId c = conn_;
    ended();
    if (!alive) return;
    p_.Closed(c, Error(reason), now_);
    pump();
  }

  void pump() {
    for (auto actions = p_.TakeActions(); !actions.empty(); actions = p_.TakeActions()) {
      for (auto& a : actions) {
        if (auto* d = std::get_if<action::Dial>(&a)) {
          if (open_) ended();
          ++connections;
          conn_ = d->conn;
          open_ = true;
          openedAt_ = now_;
          lastWhole_ = now_;
          packets_.clear();
          next_ = 0;
          sent_ = taken_ = read_ = 0;
          p_.Dialed(conn_, {}, now_);
        } else if (auto* w = std::get_if<action::Write>(&a)) {
          if (!open_ || w->conn != conn_) continue;
          sent_ += w->bytes.size() + (w->body ? w->body->Payload().size() : 0);
          if (w->body && w->body->Topic() == kResTopic) ++resultsWritten;
          packets_.push_back({sent_, std::move(w->bytes), w->body});
          writeEnd_ = sent_;
          if (taken_ + rules_.buffer >= sent_) {
            writeEnd_.reset();
            sample();
            p_.WriteDone(conn_, {}, now_);
          }
        } else if (auto* c = std::get_if<action::Close>(&a)) {
          if (open_ && c->conn == conn_) ended();
        } else if (auto* l = std::get_if<action::Lost>(&a)) {
          lost.push_back(l->reason.text());
        } else if (auto* t = std::get_if<action::Complete>(&a)) {
          t->token->Complete(t->error);
        }
      }
    }
  }

  const Rules rules_;
  Protocol p_;
  TimePoint now_ = TimePoint{} + 1000h;
  // The current connection, as the broker sees it.
  ConnId conn_ = 0;
  bool open_ = false;
  bool accepted_ = false;
  std::uint16_t keepAlive_ = 0;
  TimePoint openedAt_{};
  TimePoint lastWhole_{};
  std::vector<Packet> packets_;
  std::size_t next_ = 0;
  std::uint64_t sent_ = 0, taken_ = 0, read_ = 0;
  std::optional<std::uint64_t> writeEnd_;
  std::vector<std::pair<TimePoint, std::string>> delayed_;  // answers on their way, by time
};

PublicationPtr result(std::size_t size) {
  auto pub = Publication::Make(kResTopic, 1, false, std::string(size, 'a'));
  EXPECT_TRUE(pub.has_value());
  return pub.value_or(nullptr);
}

// ---- which ends count against a kept publication ----------------------------------------------

// Only a connection that was up (its subscription granted) and that the broker ended while a
// whole copy awaited its PUBACK is a loss; three in a row and the broker will not take it.
TEST(SlowLinkLosses, OnlyBrokerEndsOfAnUpConnectionWithAWholeCopyCount) {
  struct Case {
    const char* name;
    SlowBroker::Rules rules;
    std::size_t size;
    bool refused;
    int copies = 0;  // of the result written, when refused
  };
  const std::vector<Case> cases = {
      // A broker whose queue for the agent is gone: it takes the CONNECT and closes at the
      // SUBSCRIBE, again and again. The result gets through meanwhile, sent ahead of the
      // SUBSCRIBE on every other connection.
      {"closed at the subscription",
       {.rate = 1'000'000, .buffer = 4'000'000, .closeAtSubscribe = 6},
       1 << 20,
       false},
      // The same, and it closes on the result too: refused once it has been seen closing on
      // the result with the subscription granted.
      {"closed at the subscription, and on the result",
       {.rate = 1'000'000,
        .buffer = 4'000'000,
        .closeAtSubscribe = 4,
        .closeOnPublishAbove = 500'000},
       1 << 20,
       true,
       4},
      // A broker that closes on the result once it has it: refused.
      {"closed on the result",
       {.rate = 1'000'000, .closeOnPublishAbove = 500'000},
       1 << 20,
       true,
       3},
      // The same broker behind a relay that is slow to pass its SUBACK down: still refused.
      {"closed on the result before its grant would arrive",
       {.rate = 1'000'000, .buffer = 4'000'000, .closeOnPublishAbove = 500'000, .subackDelay = 2s},
       1 << 20,
       true,
       3},
      // Reset every 60 s at 50 kB/s: 2 MB (40 s) cut on the first connection get through on
      // the next.
      {"reset every 60 s on a slow link",
       {.rate = 50'000, .buffer = 4'000'000, .resetEvery = 60s},
       2'000'000,
       false},
  };
  for (const auto& c : cases) {
    SlowBroker b(c.rules);
    b.RunFor(c.rules.resetEvery ? 50s : 2s);
    auto t = b.Publish(result(c.size));
    ASSERT_TRUE(b.RunUntil([&] { return t->Done(); }, 6min)) << c.name;
    if (c.refused) {
      ASSERT_TRUE(t->Err()) << c.name;
      EXPECT_EQ(t->Err()->text(), kNotAccepted) << c.name;
      EXPECT_EQ(b.resultsWritten, c.copies) << c.name;
    } else {
      EXPECT_FALSE(t->Err()) << c.name << ": " << t->Err()->text();
      ASSERT_EQ(b.results.size(), 1u) << c.name;
      if (c.rules.closeAtSubscribe > 0) {
        EXPECT_LT(b.results[0].conn, c.rules.closeAtSubscribe)
            << c.name << ": waited for the broker to grant the subscription";
      }
    }
  }
}

// A small result behind one the broker closes on never reaches the broker until the big one
// is given up: its copies do not count, and it arrives then.
TEST(SlowLinkLosses, AResultWaitingBehindARefusedOneIsNotRefused) {
  SlowBroker b({.rate = 1'000'000, .buffer = 4'000'000, .closeOnPublishAbove = 500'000});
  b.RunFor(2s);
  auto big = b.Publish(result(1 << 20));
  auto small = b.Publish(result(100));
  ASSERT_TRUE(b.RunUntil([&] { return small->Done(); }, 5min));
  ASSERT_TRUE(big->Done());
  ASSERT_TRUE(big->Err());
  EXPECT_EQ(big->Err()->text(), kNotAccepted);
  EXPECT_FALSE(small->Err()) << small->Err()->text();
  ASSERT_EQ(b.results.size(), 1u);
  EXPECT_EQ(b.results[0].size, result(100)->Size());
}

// Losses count in a row: a copy that got further than any before starts the count again.
// Connections that were not up, copies not wholly written, ends of the agent's own choosing and
// a publication made not refusable never count.
TEST(SlowLinkLosses, CountedInARowOnlyForWholeCopiesOnConnectionsTheBrokerEnded) {
  struct End {
    std::uint64_t taken;  // bytes of the copy the peer took
    bool up = true;       // the subscription was granted
    bool whole = true;    // the copy was handed to the socket in full
    bool byBroker = true;
  };
  struct Case {
    const char* name;
    std::vector<End> ends;
    bool refusable;
    bool refused;
  };
  const std::uint64_t size = 400'000;
  const End whole{size};
  const std::vector<Case> cases = {
      {"three alike", {whole, whole, whole}, true, true},
      {"never up", {{size, false}, {size, false}, {size, false}}, true, false},
      {"never written in full",
       {{0, true, false}, {0, true, false}, {0, true, false}},
       true,
       false},
      {"ended by the agent",
       {{size, true, true, false}, {size, true, true, false}, {size, true, true, false}},
       true,
       false},
      {"further on the third", {{50'000}, {50'000}, whole, whole}, true, false},
      {"further on the third, then two more alike",
       {{50'000}, {50'000}, whole, whole, whole},
       true,
       true},
      {"not refusable", {whole, whole, whole, whole, whole}, false, false},
  };
  for (const auto& c : cases) {
    Protocol p(agentOptions());
    TimePoint now = TimePoint{} + 1000h;
    p.Connect(now);
    auto token = std::make_shared<Token>();
    p.Publish(result(size - 16), nullptr, token, now, std::nullopt, c.refusable);
    ConnId conn = 0;
    std::vector<action::Write> writes;
    auto take = [&] {
      for (auto& a : p.TakeActions()) {
        if (auto* d = std::get_if<action::Dial>(&a)) conn = d->conn;
        if (auto* w = std::get_if<action::Write>(&a)) writes.push_back(std::move(*w));
        if (auto* t = std::get_if<action::Complete>(&a)) t->token->Complete(t->error);
      }
    };
    for (const End& e : c.ends) {
      take();
      ASSERT_NE(conn, 0u) << c.name;
      p.Dialed(conn, {}, now);
      std::uint64_t sent = 0;
      std::uint16_t subId = 0;
      // Writes what is asked for; the copy's write completes only when `whole`.
      auto writeAll = [&] {
        for (take(); !writes.empty(); take()) {
          auto w = std::move(writes.front());
          writes.erase(writes.begin());
          const std::uint64_t start = sent;
          sent += w.bytes.size() + (w.body ? w.body->Payload().size() : 0);
          if (auto sub = fake::ParseSubscribe(w.bytes)) subId = sub->id;
          const std::uint64_t seen = w.body ? std::min(sent, start + e.taken) : sent;
          p.Counters(conn, {.sent = sent, .taken = seen}, now);
          if (!w.body || e.whole) p.WriteDone(conn, {}, now);
        }
      };
      writeAll();
      p.Received(conn, fake::Connack(0), now);
      writeAll();
      if (e.up) {
        p.Received(conn, fake::Suback(subId, 1), now);
        writeAll();
      }
      if (e.byBroker) {
        now += 1s;
        p.Closed(conn, Error("EOF"), now);
      } else {
        // No PINGRESP: the agent ends the connection.
        now += 31s;
        p.Timer(now);
        writeAll();
        now += 11s;
        p.Timer(now);
      }
      conn = 0;
      take();
      if (conn == 0) {  // reconnection waits
        now += 10min;
        p.Timer(now);
      }
    }
    take();
    EXPECT_EQ(token->Done(), c.refused) << c.name;
    if (c.refused && token->Err()) {
      EXPECT_EQ(token->Err()->text(), kNotAccepted) << c.name;
    }
  }
}

// ---- a broker that acknowledges late and closes at the SUBSCRIBE ------------------------------

// A cluster whose queue for the agent lives on a node that is down takes the CONNECT, routes a
// result sent ahead of the SUBSCRIBE to the server but acknowledges it only once the queues it
// went to have it, and closes the connection at the SUBSCRIBE. The SUBSCRIBE waits for that
// PUBACK, so the result arrives once, on the first connection that sent it, and no copy is
// written again.
TEST(SlowLinkAheadOfTheSubscription, AResultTheBrokerAcknowledgesLateArrivesOnce) {
  struct Case {
    const char* name;
    SlowBroker::Rules rules;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"a small result, acknowledged after 300 ms",
       {.rate = 1'000'000, .closeAtSubscribe = 4, .pubackDelay = 300ms},
       1000},
      {"1 MiB on a link of 1 MB/s, acknowledged 700 ms after the broker had it",
       {.rate = 1'000'000, .buffer = 4'000'000, .closeAtSubscribe = 4, .pubackDelay = 700ms},
       1 << 20},
      {"acknowledged after 3 s, on connections whose CONNACK takes 1 s",
       {.rate = 1'000'000, .closeAtSubscribe = 4, .pubackDelay = 3s, .connackDelay = 1s},
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Published while the first connection is being made: it waits for that connection's
    // subscription, which the broker closes on.
    SlowBroker b(c.rules);
    auto t = b.Publish(result(c.size));
    ASSERT_TRUE(b.RunUntil([&] { return t->Done(); }, 3min));
    EXPECT_FALSE(t->Err()) << t->Err()->text();
    ASSERT_TRUE(b.RunUntil([&] { return b.subscribes.size() > 4; }, 3min));
    b.RunFor(30s);
    ASSERT_EQ(b.results.size(), 1u);
    EXPECT_EQ(b.results[0].conn, 1) << "sent ahead on the connection after the first";
    EXPECT_FALSE(b.results[0].dup);
    EXPECT_EQ(b.resultsWritten, 1);
    // Its SUBSCRIBE went out once the PUBACK was there.
    ASSERT_GE(b.subscribes.size(), 2u);
    EXPECT_EQ(b.subscribes[1].second, 1);
    EXPECT_GE(b.subscribes[1].first - b.results[0].at, c.rules.pubackDelay);
  }
}

// ---- a broker that caps the keep-alive -------------------------------------------------------

// A broker with a largest keep-alive of 60 s refuses the longer one that a slow link asks for:
// the agent is back at once with 30 s and never asks for more again, and the result still gets
// through on the link's terms.
TEST(SlowLinkKeepAliveCap, RefusedLongerKeepAliveFallsBackAtOnceAndForGood) {
  SlowBroker b({.rate = 50'000, .buffer = 200'000, .maxKeepAlive = 60});
  ASSERT_TRUE(b.RunUntil([&] { return b.connections >= 1; }, 1s));
  b.RunFor(2s);
  auto t = b.Publish(result(4'000'000));
  ASSERT_TRUE(b.RunUntil([&] { return b.keepAlives.size() >= 2; }, 30s));
  ASSERT_GT(b.keepAlives[1], 60) << "a slow link asks for more";
  const auto refusedAt = b.now();
  ASSERT_TRUE(b.RunUntil([&] { return b.keepAlives.size() >= 3; }, 10s))
      << "no CONNECT within 10 s of the refusal";
  EXPECT_LE(b.since(refusedAt), 1s);
  EXPECT_EQ(b.keepAlives[2], 30);
  b.RunFor(10min);
  for (std::size_t i = 2; i < b.keepAlives.size(); ++i) EXPECT_EQ(b.keepAlives[i], 30) << i;
}

// A refusal for another reason while announcing the usual keep-alive waits as before.
TEST(SlowLinkKeepAliveCap, OtherRefusalsKeepTheirWaits) {
  SlowBroker b({.rate = 1'000'000, .maxKeepAlive = 20});  // refuses even 30 s
  b.RunFor(1s);
  ASSERT_EQ(b.connections, 2);  // and MQTT 3.1 at once, before the first connection
  b.RunFor(9s);
  EXPECT_EQ(b.connections, 2) << "the first connection retries every 10 s";
}

// ---- an upload after a quiet spell ------------------------------------------------------------

// The broker's count starts at the last whole packet it got: up to a keep-alive before the
// result. 4 MB at 125 kB/s (32 s) fit in 45 s however long the quiet was; at 50 kB/s (80 s)
// one reconnection for the keep-alive is needed, and only one.
TEST(SlowLinkQuiet, UploadAfterQuietArrivesOnceWithinItsFloor) {
  struct Case {
    std::uint64_t rate;
    Clock::duration quiet;
    int connections;
    bool pingAhead = true;
  };
  const std::vector<Case> cases = {
      {125'000, 0s, 1},
      {125'000, 25s, 1},
      {125'000, 35s, 1},
      {50'000, 0s, 2},
      {50'000, 25s, 2},
      {1'000'000, 25s, 1},
      // Without the PINGREQ ahead, the agent sees in time that the broker's count began 25 s
      // before the write, and reconnects for a longer keep-alive before the broker cuts it off.
      {125'000, 25s, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " B/s after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.quiet).count()) +
                 " s");
    ProtocolOptions o = agentOptions();
    if (!c.pingAhead) o.pingAhead = SIZE_MAX;
    SlowBroker b({.rate = c.rate, .buffer = 1'000'000}, o);
    ASSERT_TRUE(b.RunUntil([&] { return b.connections >= 1; }, 1s));
    b.RunFor(1s + c.quiet);
    const auto start = b.now();
    auto t = b.Publish(result(4'000'000));
    const auto floor = std::chrono::duration<double>(4'000'000.0 / static_cast<double>(c.rate));
    ASSERT_TRUE(b.RunUntil([&] { return t->Done(); }, 10min));
    EXPECT_FALSE(t->Err());
    ASSERT_EQ(b.results.size(), 1u) << "arrived once";
    EXPECT_LE(std::chrono::duration<double>(b.results[0].at - start).count(),
              1.2 * floor.count() + 10);
    EXPECT_EQ(b.results[0].conn + 1, c.connections);
    if (c.connections > 1) {
      ASSERT_FALSE(b.lost.empty());
      EXPECT_TRUE(b.lost[0].starts_with("link too slow for keep-alive 30s")) << b.lost[0];
    }
  }
}

// ---- back to the usual keep-alive -------------------------------------------------------------

// Once the result that needed a longer keep-alive is through, the connection is ended and the
// next one announces 30 s: a dead agent is "offline" within 45 s. A living agent causes two
// "offline" per such result (the growth and the return), each followed at once by a new
// connection.
TEST(SlowLinkReturn, BackToThirtySecondsOnceNothingIsKept) {
  SlowBroker b({.rate = 50'000, .buffer = 200'000});
  ASSERT_TRUE(b.RunUntil([&] { return b.connections >= 1; }, 1s));
  b.RunFor(2s);
  auto t = b.Publish(result(4'000'000));
  ASSERT_TRUE(b.RunUntil([&] { return t->Done(); }, 5min));
  EXPECT_FALSE(t->Err());
  b.RunFor(2s);
  ASSERT_EQ(b.keepAlives.size(), 3u);
  EXPECT_GT(b.keepAlives[1], 30);
  EXPECT_EQ(b.keepAlives[2], 30);
  EXPECT_EQ(b.lost.back(), "keep-alive " + std::to_string(b.keepAlives[1]) +
                               "s no longer needed: reconnecting with 30s");
  EXPECT_EQ(b.offline.size(), 2u);
  // The host stops 5 s after the result went through.
  b.RunFor(3s);
  b.alive = false;
  const auto died = b.now();
  b.RunFor(2min);
  ASSERT_EQ(b.offline.size(), 3u);
  EXPECT_LE(b.offline.back() - died, 45s);
}

// ---- a retry racing the acknowledgement --------------------------------------------------------

// A retry of the same bytes never makes a second copy: on its way, it rides on the copy; gone
// (acknowledged, refused), it ends as the copy did.
TEST(SlowLinkRetry, NeverMakesANewCopy) {
  struct Case {
    const char* name;
    bool ackFirst;
    bool refused;
  };
  for (const Case& c : {Case{"acknowledgement first", true, false},
                        Case{"retry first", false, false}, Case{"refused first", true, true}}) {
    SlowBroker b({.rate = 1'000'000, .closeOnPublishAbove = c.refused ? 100u : 0u});
    ASSERT_TRUE(b.RunUntil([&] { return b.connections >= 1; }, 1s));
    b.RunFor(1s);
    auto pub = result(300);
    auto first = b.Publish(pub);
    if (c.ackFirst) {
      ASSERT_TRUE(b.RunUntil([&] { return first->Done(); }, 2min)) << c.name;
    }
    const int written = b.resultsWritten;
    auto retry = b.Publish(pub, first);
    ASSERT_TRUE(b.RunUntil([&] { return retry->Done(); }, 2min)) << c.name;
    b.RunFor(1min);
    if (c.ackFirst) {
      EXPECT_EQ(b.resultsWritten, written) << c.name << ": a second copy";
    }
    if (c.refused) {
      ASSERT_TRUE(retry->Err()) << c.name;
      EXPECT_EQ(retry->Err()->text(), kNotAccepted) << c.name;
    } else {
      EXPECT_FALSE(retry->Err()) << c.name << ": " << retry->Err()->text();
      EXPECT_EQ(b.results.size(), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace zud::mqtt
