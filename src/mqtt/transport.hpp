#pragma once
// The transport under the MQTT session: TCP (direct, or through an HTTP CONNECT or SOCKS5 proxy
// taken from the environment), TLS for wss, and the WebSocket opening handshake (subprotocol
// "mqtt"). Each MQTT packet the session sends travels as one binary WebSocket message.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/dial_race.hpp"
#include "mqtt/resolver.hpp"
#include "mqtt/traffic.hpp"

namespace zud::mqtt {

// Checks the certificates a TLS server presented (DER bytes, leaf first).
// Returning an error rejects the server; its text becomes part of the connection error.
using PeerCheck = std::function<Status(const std::vector<std::string>& derChain)>;

// Reads an environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

struct DialOptions {
  std::string broker;    // ws://host[:port]/path or wss://...; user information is not sent
  PeerCheck verifyPeer;  // used for wss; replaces the TLS library's own verification
  // Name lookup, TCP, proxy, TLS and WebSocket must be done by then. Unset: no deadline.
  std::chrono::steady_clock::time_point deadline;
  Getenv getenv;  // proxy variables; empty: the process environment
  // Larger inbound messages fail the stream at their frame header; never above
  // kMaxInboundPacket.
  std::size_t maxMessageSize = kMaxInboundPacket;
  ResolverConfig resolver;  // empty: the host's name service configuration
  // The addresses of a name are raced (dial_race.hpp); the step between their starts.
  RaceOptions race;
  // When given: each address tried for the TCP connection (the proxy's, when there is one).
  DialReport* report = nullptr;
};

// An established WebSocket connection to the broker.
class PacketStream {
 public:
  virtual ~PacketStream() = default;
  // Sends one binary message: `head`, then `tail`, which `owner` keeps alive until the send is
  // over (a payload shared with other messages, written without a copy of its own). At most one
  // Send is outstanding at a time.
  virtual boost::asio::awaitable<Status> Send(std::string head, std::string_view tail,
                                              std::shared_ptr<const void> owner) = 0;
  boost::asio::awaitable<Status> Send(std::string message) {
    return Send(std::move(message), {}, nullptr);
  }
  // Appends the payload of the next message to `into`. A text or close frame, a read error or
  // an oversized message is an error. At most one Receive is outstanding at a time; one Send and
  // one Receive may be outstanding together.
  virtual boost::asio::awaitable<Status> Receive(std::string& into) = 0;
  // What has moved through the socket so far: a large message being written or read shows its
  // progress here, byte by byte as the kernel takes and hands them over.
  virtual Traffic Counters() const = 0;
  // The peer's address, "ip:port" (IPv6 in brackets); empty when there is no socket.
  virtual std::string Remote() const { return {}; }
  // Closes the socket at once (no closing handshake); outstanding operations fail.
  // Like Send and Receive, call it on the executor that runs the stream's operations.
  virtual void Close() = 0;
};

// Opens the connection. The error text is the transport's own (e.g. "dial tcp 10.0.0.1:443:
// connection refused", or the peer check's text); the session prefixes it with "network Error : ".
boost::asio::awaitable<Expected<std::unique_ptr<PacketStream>>> Dial(DialOptions options);

}  // namespace zud::mqtt
