#pragma once
// The MQTT client's connection state machine without any I/O: connection attempts with the
// fallback to MQTT 3.1, connect timeout, the start-up of every connection (its subscriptions
// first, then the kept publications, then the connect handler once the broker granted the
// subscriptions), keep-alive, liveness from the bytes that move, packet identifiers,
// acknowledgements and the orderly disconnect. The session's policy lives beside it: the
// reconnection waits (reconnect.hpp) and the kept QoS 1 publications (outbox.hpp).
//
// It is fed events (user requests, dial results, bytes received, write completion, traffic
// counters, connection closed, timer) together with the current time, and answers with actions
// for the driver that owns the sockets, the timer and the handler thread. It never looks at a
// clock. Not thread-safe: one driver thread calls it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/outbox.hpp"
#include "mqtt/reconnect.hpp"
#include "mqtt/token.hpp"
#include "mqtt/traffic.hpp"

namespace zud::mqtt {

using namespace std::chrono_literals;
struct Message {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
};

struct Will {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 1;
  bool retained = true;
};

// A topic filter subscribed on every connection.
struct Filter {
  std::string topic;
  std::uint8_t qos = 1;
};

// The error a kept publication completes with when the broker would not take it: the broker
// ended `maxLossesInFlight` connections in a row while a whole copy awaited its PUBACK.
inline constexpr std::string_view kNotAccepted = "publication not accepted by the broker";

// What the protocol needs to know: login and timing.
struct ProtocolOptions {
  std::string clientId;
  std::string username;  // an empty user name sends neither user name nor password
  std::string password;
  std::optional<Will> will;

  std::chrono::seconds keepAlive = 30s;
  std::chrono::steady_clock::duration pingTimeout = 10s;
  std::chrono::steady_clock::duration keepAliveCheck = 5s;
  std::chrono::steady_clock::duration connectTimeout = 30s;
  bool connectRetry = true;
  std::chrono::steady_clock::duration connectRetryInterval = 10s;
  bool autoReconnect = true;
  std::chrono::steady_clock::duration maxReconnectInterval = 120s;
  // A loss within (previous wait + this) of the previous one waits longer before reconnecting.
  std::chrono::steady_clock::duration quickLossWindow = 6s;
  // The first non-zero wait of reconnection; later waits double up to maxReconnectInterval.
  std::chrono::steady_clock::duration reconnectBaseWait = 1s;
  // Inbound packets larger than this fail the connection.
  std::size_t maxInboundPacket = kMaxInboundPacket;
  // While a write is under way, how often the bytes that left are looked at. A connection on
  // which no byte could be written for keepAlive + pingTimeout counts as lost.
  std::chrono::steady_clock::duration writeProgressCheck = 1s;
  // How long a dial may run past its deadline before the attempt is given up without it.
  std::chrono::steady_clock::duration dialGrace = 5s;
  // Subscribed first on every connection; the connect handler runs once all are granted.
  std::vector<Filter> subscribeOnConnect;
  // On a connection that sends the kept publications ahead of its subscriptions (see
  // Protocol::connected), the SUBSCRIBE follows once they are acknowledged: a broker that
  // closes at the SUBSCRIBE would otherwise cut off their PUBACKs, and every such connection
  // would deliver them again. Without an acknowledgement it follows `keptAheadRounds` times the
  // connection's round trip (CONNECT to CONNACK), at least `keptAheadMinWait` and at most
  // `keptAheadMaxWait`, after the peer took the last byte of them.
  unsigned keptAheadRounds = 4;
  std::chrono::steady_clock::duration keptAheadMinWait = 1s;
  std::chrono::steady_clock::duration keptAheadMaxWait = 10s;
  // A broker ends a connection on which no whole packet arrived for 1.5 times the keep-alive
  // it was given, counted from the last whole packet it got, whatever bytes of a large one are
  // still on their way. A kept publication of `pingAhead` bytes or more that would start when
  // the broker has had no whole packet for `keepAliveCheck` goes out behind a PINGREQ, which
  // starts the broker's count afresh. When the peer takes a write so slowly that it would not
  // be through in that time (measured over `rateProbe`), the connection is ended at once and
  // the next ones announce a keep-alive twice as long as the write needs, up to `maxKeepAlive`.
  // Once nothing kept is left, a connection with a longer keep-alive is ended and the next one
  // announces `keepAlive` again. A broker that refuses the CONNECT of a longer keep-alive gets
  // `keepAlive` at once and no longer one for the rest of the session. Pings still go out
  // after every `keepAlive` of quiet.
  std::chrono::seconds maxKeepAlive = 1200s;
  std::chrono::steady_clock::duration rateProbe = 3s;
  std::size_t pingAhead = 64 * 1024;
  // A kept publication is dropped (completing with kNotAccepted) when the broker ended this many
  // connections in a row, each up (its subscriptions granted), while a whole copy of it awaited
  // its PUBACK: a broker that closes on it would otherwise cut us off. Connections the agent
  // ends itself (a stall, a missing PINGRESP, a change of keep-alive) never count.
  unsigned maxLossesInFlight = 3;
};

namespace action {
// Open a connection (TCP, TLS, WebSocket) that must be up by `deadline`; answer with Dialed.
struct Dial {
  ConnId conn;
  TimePoint deadline;
};
// Write one packet as one message: `bytes`, then the payload of `body` when there is one (the
// shared publication, not copied). Answer with WriteDone. Never more than one at a time per
// connection.
struct Write {
  ConnId conn;
  std::string bytes;
  PublicationPtr body;
};
// Close the socket at once.
struct Close {
  ConnId conn;
};
// Hand an inbound message to its handlers, in arrival order; a QoS 1 message is acknowledged
// with Acknowledge once they have returned.
struct Deliver {
  ConnId conn = 0;
  std::uint16_t packetId = 0;
  Message message;
};
struct Complete {
  TokenPtr token;
  std::optional<Error> error;
};
// The session has connected and the broker granted the subscriptions (call the connect
// handler; what it publishes for this connection only names `conn`).
struct Connected {
  ConnId conn = 0;
};
// The broker refused or failed a subscription of the start-up: the connection is closed
// without DISCONNECT and reconnection begins.
struct SubscriptionFailed {
  Error reason;
};
// A connected session was lost (call the connection-lost handler).
struct Lost {
  Error reason;
};
// A connection attempt failed (after its last try); the session waits and tries again, unless
// connect retry is off.
struct AttemptFailed {
  Error reason;
};
}  // namespace action

using Action = std::variant<action::Dial, action::Write, action::Close, action::Deliver,
                            action::Complete, action::Connected, action::SubscriptionFailed,
                            action::Lost, action::AttemptFailed>;

class Protocol {
 public:
  explicit Protocol(ProtocolOptions options);

  // ---- user requests ----
  // Completes when the first connection succeeds, or with the last attempt's error when
  // connect retry is off.
  TokenPtr Connect(TimePoint now);
  // `replaces`: an earlier publication whose kept copy this one takes the place of. When it is
  // the same publication (a retry), the kept copy stays as it is, in flight or not, and only
  // its token is exchanged: there is never more than one copy of it on its way; when that copy
  // is gone already (acknowledged, dropped), the retry completes with its outcome and nothing
  // is sent. `onlyOn`: the publication belongs to that connection's start-up and is dropped
  // with it. `refusable` false: never dropped for the losses of maxLossesInFlight.
  void Publish(PublicationPtr publication, const TokenPtr& replaces, TokenPtr token, TimePoint now,
               std::optional<ConnId> onlyOn = std::nullopt, bool refusable = true);
  // Drops the kept copy of a publication; its token fails.
  void Withdraw(const TokenPtr& publication, TimePoint now);
  // Waits until `quiesce` for outstanding work, sends DISCONNECT, closes and stops; `done`
  // completes then.
  void Disconnect(Clock::duration quiesce, TokenPtr done, TimePoint now);
  // Ends everything at once: connections closed, every pending token failed with `reason`.
  void Shutdown(const Error& reason);
  // A message delivered on `conn` has been handled.
  void Acknowledge(ConnId conn, std::uint16_t packetId, TimePoint now);

  // ---- network events ----
  void Dialed(ConnId conn, const Status& result, TimePoint now);
  void Received(ConnId conn, std::string_view bytes, TimePoint now);
  // The same, taking the bytes over: a whole message read in one piece is decoded without a copy.
  void Received(ConnId conn, std::string&& bytes, TimePoint now);
  void WriteDone(ConnId conn, const Status& result, TimePoint now);
  // The counters of `conn` as sampled now (at every wake-up and at the end of every write).
  // Bytes the peer takes are a sign of life for a write under way and for a PINGREQ still
  // queued behind them; bytes read, of a packet in progress too, are a sign of life.
  void Counters(ConnId conn, const Traffic& traffic, TimePoint now);
  // The connection failed (read error, peer closed).
  void Closed(ConnId conn, const Error& reason, TimePoint now);
  // Call at (or after) NextWakeup.
  void Timer(TimePoint now);

  // ---- for the driver ----
  std::vector<Action> TakeActions();
  // When Timer wants to be called next; nullopt: no timer needed.
  std::optional<TimePoint> NextWakeup() const;
  // The token that Connect returns; fixed for the session's life.
  const TokenPtr& ConnectToken() const { return connectToken_; }
  // Set for good once the session can no longer send.
  bool Ended() const { return ended_; }
  // The current connection once its socket is open.
  std::optional<ConnId> Open() const;

 private:
  enum class State { kIdle, kConnecting, kConnected, kReconnecting, kFinished };
  enum class Phase { kDialing, kConnecting, kUp };
  enum class Kind { kPacket, kConnect, kPing, kDisconnect };

  struct Outbound {
    std::string bytes;
    PublicationPtr body;  // its payload follows `bytes`
    Kind kind = Kind::kPacket;
    std::uint16_t storedId = 0;  // a kept publication's packet id, else 0
  };

  struct Connection {
    ConnId id;
    ProtocolLevel level;
    TimePoint deadline;                 // for the dial and the CONNACK
    std::chrono::seconds keepAlive{0};  // as announced in its CONNECT
    Phase phase = Phase::kDialing;
    PacketDecoder decoder;
    std::deque<Outbound> out;
    std::optional<Outbound> writing;
    // The start-up's subscriptions still waiting for their SUBACK; announced once none are.
    std::unordered_set<std::uint16_t> startSubs;
    // Their SUBSCRIBEs while they wait for the kept publications sent ahead of them, and since
    // when the peer has taken all of those.
    std::deque<Outbound> heldSubs;
    std::optional<TimePoint> aheadTakenAt;
    TimePoint aheadCheckAt{};
    // When the CONNECT was written, and the time its CONNACK took.
    TimePoint connectAt{};
    Clock::duration roundTrip{};
    bool announced = false;
    // Kept publications go out on it: once announced, or from the start when they go first.
    bool sendsKept = false;
    // Traffic as last sampled, and when the peer last took bytes while a write was under way.
    Traffic traffic;
    // When the peer had last taken the whole of a packet (the broker's keep-alive count starts
    // there), and the sent count at the end of the last write done.
    TimePoint heardAt{};
    std::uint64_t wholeEnd = 0;
    std::uint64_t heardEnd = 0;
    // Writes not yet taken by the peer in full: since when, from which count, up to which.
    struct Backlog {
      TimePoint since;
      std::uint64_t end = 0;
      // The rate is measured from the first sample a second or more in: what the buffers on
      // the way took at once says nothing of the link.
      std::optional<std::pair<TimePoint, std::uint64_t>> probe;
    };
    std::optional<Backlog> backlog;
    TimePoint takenMovedAt{};
    TimePoint progressAt{};
    TimePoint progressCheckAt{};
    // Keep-alive.
    TimePoint lastSent{};
    TimePoint lastReceived{};
    TimePoint nextCheck{};
    bool pingOutstanding = false;
    std::optional<TimePoint> pingSentAt;  // when the PINGREQ had been handed to the socket
    std::uint64_t pingEnd = 0;            // the sent count just after it
    TimePoint pingLife{};                 // the peer last took bytes queued before it
  };

  struct Quiesce {
    TimePoint deadline;
    TokenPtr done;
    std::optional<TimePoint> disconnectDeadline;  // set once DISCONNECT is queued
  };

  void emit(Action a) { actions_.push_back(std::move(a)); }
  void complete(TokenPtr token, std::optional<Error> error = std::nullopt);
  Connection* current(ConnId id);

  void startAttempt(ProtocolLevel level, TimePoint now);
  void attemptFailed(Error error, bool duringConnect, TimePoint now);
  void connected(TimePoint now);
  void announce();
  // Queues every kept publication on the current connection, and what is kept later too.
  void sendKept();
  // Queues the held SUBSCRIBEs once what went ahead of them is acknowledged or has had its wait.
  void releaseHeld(Connection& c, TimePoint now);
  Clock::duration aheadWait(const Connection& c) const;
  // Whether kept publications go out on the current connection (new ones are queued at once).
  bool sendingKept() const;
  // Takes a kept publication out of the outbox, and its copy off the connection's queue of
  // writes if it waits there.
  std::optional<Outbox::Entry> removeKept(const TokenPtr& token);
  void refuseStartup(const Error& reason, TimePoint now);
  // Who ended a connection: only the broker's ends count as losses of what was in flight.
  enum class EndedBy { kBroker, kAgent };
  void lost(const Error& reason, TimePoint now, EndedBy by = EndedBy::kBroker);
  void reconnectAfter(Clock::duration wait, TimePoint now);
  void closeConnection(EndedBy by = EndedBy::kAgent);
  void noteTaken(Connection& c, TimePoint now);
  void returnToKeepAlive(TimePoint now);
  // A kept copy that is gone: a retry that names its token completes with its outcome.
  void settle(Outbox::Entry entry, std::optional<Error> error);
  void failAll(const Error& err);

  bool accepting() const;
  void enqueue(Outbound o);
  void queueStored(Outbox::Entry& e);
  void pump(TimePoint now);
  Status handle(InboundPacket packet, TimePoint now);
  std::optional<std::uint16_t> allocateId();
  bool busy() const;
  void checkQuiesce(TimePoint now);
  void finish();
  Clock::duration stallLimit() const { return options_.keepAlive + options_.pingTimeout; }
  TimePoint pingDeadline(const Connection& c) const;
  // The keep-alive a write under way needs, when the one announced is too short for it.
  std::optional<std::chrono::seconds> keepAliveNeeded(const Connection& c, TimePoint now) const;

  const ProtocolOptions options_;
  std::vector<Action> actions_;

  State state_ = State::kIdle;
  bool stopping_ = false;
  bool ended_ = false;
  bool everConnected_ = false;
  ProtocolLevel level_ = ProtocolLevel::kMqtt311;
  ConnId lastConn_ = 0;
  std::optional<Connection> conn_;
  std::optional<TimePoint> retryAt_;
  std::optional<Quiesce> quiesce_;
  Backoff backoff_;
  std::chrono::seconds announcedKeepAlive_;
  // Set for good once a broker refused a CONNECT that announced a longer keep-alive.
  bool keepAliveCapped_ = false;
  // Connections in a row that ended after their CONNACK without their subscription granted.
  unsigned deafInARow_ = 0;
  // The tokens of kept copies that are gone, with their publication, while their holders keep
  // them.
  std::vector<std::pair<std::weak_ptr<Token>, std::weak_ptr<const Publication>>> gone_;

  std::uint16_t nextId_ = 1;
  Outbox outbox_;

  const TokenPtr connectToken_;
};

// "1.5s", "40s", "250ms": a duration as reason texts show it.
std::string DurationText(Clock::duration d);

}  // namespace zud::mqtt
