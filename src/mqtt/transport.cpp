#include "mqtt/transport.hpp"

#include <array>
// Beast's HTTP parser trips g++ 12's -Wmaybe-uninitialized inside boost::optional when built
// with the sanitizers at -O3: a false positive in headers we do not control.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#pragma GCC diagnostic pop
#include <exception>
#include <limits>

#include "base/format.hpp"
#include "mqtt/broker_address.hpp"
#include "mqtt/dialer.hpp"
#include "mqtt/net_error.hpp"
#include "mqtt/proxy.hpp"
#include "mqtt/tls.hpp"
#include "mqtt/tunnel.hpp"
#include "mqtt/ws_stream.hpp"

namespace zud::mqtt {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

using detail::HostPort;

// The TCP layer's rate policy, used only to count the bytes that move through the socket: the
// session's liveness checks read them (WsPacketStream::Counters).
class TrafficCounter {
 public:
  std::uint64_t written() const noexcept { return written_; }
  std::uint64_t read() const noexcept { return read_; }

 private:
  friend class beast::rate_policy_access;
  static std::size_t available_read_bytes() noexcept {
    return std::numeric_limits<std::size_t>::max();
  }
  static std::size_t available_write_bytes() noexcept {
    return std::numeric_limits<std::size_t>::max();
  }
  void transfer_read_bytes(std::size_t n) noexcept { read_ += n; }
  void transfer_write_bytes(std::size_t n) noexcept { written_ += n; }
  static void on_timer() noexcept {}

  std::uint64_t written_ = 0;
  std::uint64_t read_ = 0;
};
using CountedTcp = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, TrafficCounter>;

using PlainStream = WsPacketStream<CountedTcp>;
using SecureStream = WsPacketStream<beast::ssl_stream<CountedTcp>>;

// Hands the connected socket to a counting stream, with the attempt's deadline still on it.
CountedTcp counted(beast::tcp_stream&& tcp, std::chrono::steady_clock::time_point deadline) {
  CountedTcp out(TrafficCounter{}, tcp.release_socket());
  out.expires_at(deadline);
  return out;
}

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
  beast::tcp_stream tcp(std::move(*socket));
  tcp.expires_at(o.deadline);
  if (p) {
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Status tunnel;
    if (p->kind == Proxy::Kind::HttpConnect) {
      tunnel = co_await HttpConnectTunnel(tcp, *p, b.host, b.port);
    } else {
      tunnel = co_await Socks5Tunnel(tcp, *p, b.host, b.port);
    }
    if (!tunnel) {
      if (Expired(o.deadline)) {
        co_return Fail(Error(where + "i/o timeout"));
      }
      co_return Fail(tunnel.error());
    }
  }

  const std::string wsWhere = "websocket " + HostPort(b.host, b.port) + ": ";
  const WsLimits limits{.maxMessage = std::min(o.maxMessageSize, kMaxInboundPacket)};
  if (!b.tls) {
    auto stream = std::make_unique<PlainStream>(nullptr, counted(std::move(tcp), o.deadline));
    Status shaken = co_await stream->Handshake(b.hostHeader, b.target, limits);
    if (!shaken) {
      if (Expired(o.deadline)) co_return Fail(wsWhere + "i/o timeout");
      co_return Fail(shaken.error());
    }
    co_return std::unique_ptr<PacketStream>(std::move(stream));
  }

  auto stream = std::make_unique<SecureStream>(tlsClient, counted(std::move(tcp), o.deadline),
                                               tlsClient->context());
  auto& ssl = stream->next();
  if (Status sni = TlsClient::SetServerName(ssl.native_handle(), b.host); !sni) {
    co_return Fail(sni.error());
  }
  error_code ec;
  co_await ssl.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The peer check's own text, not OpenSSL's "certificate verify failed".
    if (tlsClient->rejection()) co_return Fail(*tlsClient->rejection());
    if (Expired(o.deadline))
      co_return Fail("tls: handshake " + HostPort(b.host, b.port) + ": i/o timeout");
    co_return Fail("tls: handshake " + HostPort(b.host, b.port) + ": " + NetErrorText(ec));
  }
  Status shaken = co_await stream->Handshake(b.hostHeader, b.target, limits);
  if (!shaken) {
    if (Expired(o.deadline)) co_return Fail(wsWhere + "i/o timeout");
    co_return Fail(shaken.error());
  }
  co_return std::unique_ptr<PacketStream>(std::move(stream));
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
