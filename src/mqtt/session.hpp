#pragma once
// An MQTT 3.1.1 client session over WebSocket (ws/wss): clean sessions, last will, keep-alive,
// QoS 1 publish, QoS 0/1 subscribe, subscriptions made first on every connection, connect retry,
// automatic reconnection, fallback to MQTT 3.1 before the first connection, and in-memory
// re-sending of unacknowledged QoS 1 publications (with DUP) after every reconnection.
// All operations are safe to call from any thread, and the session may be destroyed on any
// thread, a handler's included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mqtt/protocol.hpp"
#include "mqtt/token.hpp"
#include "mqtt/transport.hpp"

namespace zud::mqtt {

using namespace std::chrono_literals;

class Session;
// `conn`: the connection just made; what the handler publishes for it alone names it.
using ConnectHandler = std::function<void(Session&, ConnId conn)>;
using ConnectionLostHandler = std::function<void(Session&, const Error& reason)>;
using MessageHandler = std::function<void(Session&, const Message&)>;

// How a connection attempt ended: connected, to `remote` ("ip:port" of the peer, the proxy's
// when there is one), or failed with `error`.
struct AttemptResult {
  std::optional<Error> error;
  std::string remote;
};
using AttemptObserver = std::function<void(const AttemptResult&)>;

// A subscription made on every connection before anything else.
struct Subscription {
  std::string topic;
  std::uint8_t qos = 1;
  MessageHandler handler;
};

// Login and timing (ProtocolOptions) plus the transport and the handlers.
struct Options : ProtocolOptions {
  std::string broker;    // ws://host[:port]/path or wss://...; user information is never sent
  PeerCheck verifyPeer;  // required for wss
  Getenv getenv;         // proxy variables; empty: the process environment
  // Opens the transport; empty: Dial. Tests put an in-process broker here.
  std::function<boost::asio::awaitable<Expected<std::unique_ptr<PacketStream>>>(DialOptions)>
      dialer;

  // Subscribed first on every connection; the connect handler runs once the broker granted
  // them all on that connection.
  std::vector<Subscription> subscriptions;
  // Every handler runs on the session's one handler thread, never on the io thread, one at a
  // time and in the order of the events: messages in the order they arrived.
  ConnectHandler onConnect;                // after every connection, subscriptions granted
  ConnectionLostHandler onConnectionLost;  // after an announced connection was lost
  // A subscription of the start-up was refused or failed: the connection is ended without
  // DISCONNECT and the session reconnects.
  ConnectionLostHandler onSubscriptionFailed;
  // Told of every attempt's end, on the handler thread in order with the handlers above: for a
  // success just before the connect handler (the subscriptions granted). Failed attempts are
  // not logged; this lets a diagnosis see them.
  AttemptObserver onAttempt;
  // Inbound QoS 0 messages beyond this many waiting for the handler thread are dropped (QoS 1
  // messages are bounded by the broker's in-flight window: each waits for its PUBACK, which
  // goes out once its handlers have returned).
  std::size_t maxQueuedMessages = 1000;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Create(Options options);
  // Once the last reference has been dropped on a thread other than the session's own, no
  // handler or token callback of the session runs any more.
  virtual ~Session() = default;

  // Completes when the first connection succeeds, or with the last attempt's error when
  // connect retry is off.
  virtual TokenPtr Connect() = 0;
  // Sends DISCONNECT after waiting up to `quiesce` for outstanding work, closes the connection
  // and stops reconnecting.
  virtual void Disconnect(std::chrono::milliseconds quiesce) = 0;
  // Publishes; a QoS 1 publication completes on its PUBACK and is kept and re-sent until then.
  // `replaces`: an earlier publication whose pending copy is dropped from the store in favour of
  // this one (it then completes with an error). `onlyOn`: the publication belongs to that
  // connection (its start-up) and is dropped, never re-sent, once that connection is gone.
  virtual TokenPtr Publish(std::string topic, std::uint8_t qos, bool retained, std::string payload,
                           const TokenPtr& replaces = nullptr,
                           std::optional<ConnId> onlyOn = std::nullopt) = 0;
  // The same for a publication encoded beforehand (Publication::Make): it is shared by the
  // session's queue, its kept copy and every re-send, never copied. Publishing the same one
  // again in place of its earlier copy (a retry) sends nothing new: the copy on its way goes on,
  // and its acknowledgement completes the new token; when that copy is gone already, the retry
  // completes as it did. `refusable` false: kept however often the broker ends a connection
  // while it awaits its acknowledgement (ProtocolOptions::maxLossesInFlight).
  virtual TokenPtr Publish(PublicationPtr publication, const TokenPtr& replaces = nullptr,
                           bool refusable = true) = 0;
  // Drops the kept copy of a publication (its token fails); nothing when none is kept.
  virtual void Withdraw(const TokenPtr& publication) = 0;
};

}  // namespace zud::mqtt
