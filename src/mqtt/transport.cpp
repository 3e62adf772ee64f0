#include "mqtt/transport.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>

#include "base/format.hpp"
#include "mqtt/broker_address.hpp"
#include "mqtt/dialer.hpp"
#include "mqtt/layers.hpp"
#include "mqtt/proxy.hpp"
#include "mqtt/tls.hpp"
#include "mqtt/url_parts.hpp"

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frames (see the session).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zud::mqtt {

namespace asio = boost::asio;

namespace {

using detail::HostPort;

bool Expired(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

asio::awaitable<Expected<std::unique_ptr<PacketStream>>> DialImpl(DialOptions o) {
  // An unset deadline means none, not one long past.
  if (o.deadline == std::chrono::steady_clock::time_point{}) {
    o.deadline = std::chrono::steady_clock::time_point::max();
  }
  auto broker = ParseBrokerAddress(o.broker);
  if (!broker) co_return Fail(broker.error());
  const BrokerAddress& b = *broker;
  auto proxy = ProxyFor(b.tls, b.host, b.port, o.getenv);
  if (!proxy) co_return Fail(proxy.error());

  // The TLS side is set up before any connection, so that a missing peer check fails at once.
  std::shared_ptr<TlsClient> tlsClient;
  if (b.tls) {
    auto created = TlsClient::Create(o.verifyPeer);
    if (!created) co_return Fail(created.error());
    tlsClient = std::move(*created);
  }

  // The TCP connection goes to the proxy when there is one, else to the broker.
  const Proxy* p = *proxy ? &**proxy : nullptr;
  auto socket = co_await ConnectRaced(p ? p->host : b.host, p ? p->port : b.port, o.deadline,
                                      o.resolver, o.race, o.report);
  std::string where;
  if (p) {
    where = p->kind == Proxy::Kind::HttpConnect
                ? "proxyconnect tcp: "
                : "socks connect tcp " + p->Endpoint() + "->" + HostPort(b.host, b.port) + ": ";
  }
  if (!socket) co_return Fail(Error(where + socket.error().text()));
  Layers layers(std::move(*socket));
  layers.ExpiresAt(o.deadline);
  if (p) {
    Status tunnel = co_await layers.Tunnel(*p, b.host, b.port);
    if (!tunnel) {
      if (Expired(o.deadline)) {
        co_return Fail(Error(where + "i/o timeout"));
      }
      co_return Fail(tunnel.error());
    }
  }
  if (b.tls) {
    Status secured = co_await layers.Secure(tlsClient, b.host, b.port);
    if (!secured) {
      if (!tlsClient->rejection() && Expired(o.deadline)) {
        co_return Fail("tls: handshake " + HostPort(b.host, b.port) + ": i/o timeout");
      }
      co_return Fail(secured.error());
    }
  }
  auto stream = co_await layers.Upgrade(b.hostHeader, b.target,
                                        std::min(o.maxMessageSize, kMaxInboundPacket));
  if (!stream) {
    if (Expired(o.deadline))
      co_return Fail("websocket " + HostPort(b.host, b.port) + ": i/o timeout");
    co_return Fail(stream.error());
  }
  co_return std::move(*stream);
}

}  // namespace

asio::awaitable<Expected<std::unique_ptr<PacketStream>>> Dial(DialOptions options) {
  // Nothing throws past the transport: allocation failures and the like become errors.
  std::optional<Error> failure;
  try {
    auto result = co_await DialImpl(std::move(options));
    co_return result;
  } catch (const std::exception& e) {
    failure = Error(std::string("dial: ") + e.what());
  }
  co_return Fail(*failure);
}

}  // namespace zud::mqtt
