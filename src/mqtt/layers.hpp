#pragma once
// The transport's connection built one layer at a time: a TCP connection, the proxy's tunnel,
// TLS, and the WebSocket that makes it a PacketStream. Dial stacks them in one go; a caller
// that reports on each layer (`check`) stacks them step by step. Either way the streams below
// are the same, compiled once in layers.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "mqtt/proxy.hpp"
#include "mqtt/tls.hpp"
#include "mqtt/transport.hpp"

namespace zud::mqtt {

class Layers {
 public:
  // Nothing connected yet: Connect comes first.
  explicit Layers(const boost::asio::any_io_executor& executor);
  // A connected socket.
  explicit Layers(boost::asio::ip::tcp::socket socket);
  Layers(Layers&&) noexcept;
  Layers& operator=(Layers&&) noexcept;
  ~Layers();

  // Every layer from now on must be done by `deadline`: a wait that outlasts it fails with
  // boost::beast::error::timeout ("i/o timeout").
  void ExpiresAt(std::chrono::steady_clock::time_point deadline);

  // The TCP connection to `endpoint`, by the deadline given here.
  boost::asio::awaitable<boost::system::error_code> Connect(
      const boost::asio::ip::tcp::endpoint& endpoint,
      std::chrono::steady_clock::time_point deadline);

  // The tunnel to host:port through the proxy the connection goes to (HTTP CONNECT or SOCKS5).
  boost::asio::awaitable<Status> Tunnel(const Proxy& proxy, std::string host, std::uint16_t port);

  // The TLS handshake, with `tls`'s peer check and `host` as the server name; host and port
  // also name the broker in the error ("tls: handshake host:port: ..."). A rejection by the peer
  // check is in tls->rejection().
  boost::asio::awaitable<Status> Secure(std::shared_ptr<TlsClient> tls, std::string host,
                                        std::uint16_t port);

  // The WebSocket opening handshake over what is there (TLS when Secure succeeded); the
  // connection then belongs to the stream.
  boost::asio::awaitable<Expected<std::unique_ptr<PacketStream>>> Upgrade(std::string hostHeader,
                                                                          std::string target,
                                                                          std::size_t maxMessage);

  // HEAD / over what is there, instead of the WebSocket: the value of the answer's Date
  // header, empty when it has none.
  boost::asio::awaitable<Expected<std::string>> ServerDate(std::string hostHeader);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zud::mqtt
