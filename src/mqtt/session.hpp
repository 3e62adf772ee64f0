#pragma once
// An MQTT 3.1.1 client session over WebSocket (ws/wss): clean sessions, last will, keep-alive,
// QoS 0/1 publish and subscribe, connect retry, automatic reconnection, fallback to MQTT 3.1
// before the first connection, and in-memory re-sending of unacknowledged QoS 1 publications
// (with DUP) after every reconnection for as long as the process lives.
// All operations are safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "mqtt/token.hpp"
#include "mqtt/transport.hpp"

namespace zud::mqtt {

using namespace std::chrono_literals;

struct Message {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
};

class Session;
using ConnectHandler = std::function<void(Session&)>;
using ConnectionLostHandler = std::function<void(Session&, const Error& reason)>;
using MessageHandler = std::function<void(Session&, const Message&)>;

struct Will {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 1;
  bool retained = true;
};

struct Options {
  std::string broker;  // ws://[user[:password]@]host[:port]/path or wss://...
  std::string clientId;
  std::string username;  // replaced by the broker address's user information when present
  std::string password;  // replaced by the user information's password when present
  std::optional<Will> will;
  PeerCheck verifyPeer;  // required for wss
  Getenv getenv;         // proxy variables; empty: the process environment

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
  std::size_t maxInboundPacket = 64u << 20;
  // Opens the transport; empty: Dial. Tests put an in-process broker here.
  std::function<boost::asio::awaitable<Expected<std::unique_ptr<PacketStream>>>(DialOptions)>
      dialer;

  ConnectHandler onConnect;                // in a task of its own after every connection
  ConnectionLostHandler onConnectionLost;  // in a task of its own after a connection was lost
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Create(Options options);
  virtual ~Session() = default;

  // Completes when the first connection succeeds, or with the last attempt's error when
  // connect retry is off.
  virtual TokenPtr Connect() = 0;
  // Sends DISCONNECT after waiting up to `quiesce` for outstanding work, closes the connection
  // and stops reconnecting.
  virtual void Disconnect(std::chrono::milliseconds quiesce) = 0;
  // Subscribes and installs the handler for messages on `topic`, replacing an earlier one.
  virtual TokenPtr Subscribe(std::string topic, std::uint8_t qos, MessageHandler handler) = 0;
  // Publishes; a QoS 1 publication completes on its PUBACK and is kept and re-sent until then.
  // `replaces`: an earlier publication whose pending copy is dropped from the store in favour of
  // this one (it then completes with an error).
  virtual TokenPtr Publish(std::string topic, std::uint8_t qos, bool retained, std::string payload,
                           const TokenPtr& replaces = nullptr) = 0;
};

}  // namespace zud::mqtt
