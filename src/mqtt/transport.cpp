#include "mqtt/transport.hpp"

// Beast's HTTP parser trips g++ 12's -Wmaybe-uninitialized inside boost::optional when built
// with the sanitizers at -O3: a false positive in a header we do not control.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <exception>
#include <limits>

#include "base/format.hpp"
#include "base/redact.hpp"
#include "mqtt/net_error.hpp"
#include "mqtt/proxy.hpp"
#include "mqtt/resolver.hpp"
#include "mqtt/tls.hpp"

namespace zud::mqtt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

struct BrokerAddress {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string hostHeader;  // host[:port] as the Host header carries it
  std::string target;      // path and query
};

std::string HostPort(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

Expected<BrokerAddress> ParseBroker(std::string_view broker) {
  auto parsed = boost::urls::parse_uri(broker);
  if (!parsed) return Fail(Format("ungültige broker-adresse %q", HidePassword(broker)));
  const boost::urls::url_view url = *parsed;
  BrokerAddress b;
  if (url.scheme() == "wss") {
    b.tls = true;
    b.port = 443;
  } else if (url.scheme() == "ws") {
    b.port = 80;
  } else {
    return Fail(
        Format("nicht unterstütztes schema %q der broker-adresse", std::string(url.scheme())));
  }
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      b.host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      b.host = url.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      b.host = url.host_name();
      break;
    default:
      break;
  }
  if (b.host.empty()) return Fail("broker-adresse ohne host");
  const std::uint16_t defaultPort = b.port;
  if (url.has_port() && !url.port().empty()) {
    auto port = ParsePort(url.port());
    if (!port) return Fail("ungültiger port in der broker-adresse");
    b.port = *port;
  }
  // The Host header carries the port only when it is not the scheme's default.
  std::string hostText = url.host_type() == boost::urls::host_type::ipv6
                             ? "[" + b.host + "]"
                             : std::string(url.encoded_host());
  b.hostHeader = b.port == defaultPort ? hostText : hostText + ":" + std::to_string(b.port);
  b.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) b.target += "?" + std::string(url.encoded_query());
  return b;
}

// The TCP layer's rate policy, used only to count the bytes that leave through the socket.
class WriteCounter {
 public:
  explicit WriteCounter(std::uint64_t* total) : total_(total) {}

 private:
  friend class beast::rate_policy_access;
  static std::size_t available_read_bytes() noexcept {
    return std::numeric_limits<std::size_t>::max();
  }
  static std::size_t available_write_bytes() noexcept {
    return std::numeric_limits<std::size_t>::max();
  }
  static void transfer_read_bytes(std::size_t) noexcept {}
  void transfer_write_bytes(std::size_t n) noexcept { *total_ += n; }
  static void on_timer() noexcept {}

  std::uint64_t* total_;
};
using CountedTcp = beast::basic_stream<asio::ip::tcp, asio::any_io_executor, WriteCounter>;

// The broker's WebSocket over `Next` (the counted TCP stream, or TLS over it).
template <class Next>
class WsPacketStream final : public PacketStream {
 public:
  // Takes over the connected socket of `tcp`; `args` go to the TLS layer.
  template <class... Args>
  explicit WsPacketStream(std::shared_ptr<TlsClient> tls, beast::tcp_stream&& tcp,
                          std::chrono::steady_clock::time_point deadline, Args&&... args)
      : tls_(std::move(tls)),
        ws_(CountedTcp(WriteCounter(&written_), tcp.release_socket()),
            std::forward<Args>(args)...) {
    beast::get_lowest_layer(ws_).expires_at(deadline);
  }

  websocket::stream<Next>& ws() { return ws_; }

  // The opening handshake: GET of the path, subprotocol "mqtt", no extensions, no headers of
  // our own (Beast's User-Agent is removed).
  asio::awaitable<Status> Handshake(const BrokerAddress& b, std::size_t maxMessage) {
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      req.set(http::field::sec_websocket_protocol, "mqtt");
    }));
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    ws_.set_option(pmd);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(1 << 16);  // fewer, larger writes for big publications
    ws_.read_message_max(0);          // Receive enforces the limit itself
    maxMessage_ = maxMessage;
    ws_.binary(true);
    websocket::response_type res;
    error_code ec;
    co_await ws_.async_handshake(res, b.hostHeader, b.target,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
      co_return Fail(Format("websocket: bad handshake: HTTP %d %s", res.result_int(),
                            std::string(res.reason())));
    }
    if (ec) co_return Fail("websocket: bad handshake: " + NetErrorText(ec));
    // A subprotocol we did not ask for fails the connection (RFC 6455 4.1).
    auto proto = res.find(http::field::sec_websocket_protocol);
    if (proto != res.end() && proto->value() != "mqtt") {
      co_return Fail(Format("websocket: server chose subprotocol %q instead of \"mqtt\"",
                            std::string(proto->value())));
    }
    beast::get_lowest_layer(ws_).expires_never();
    co_return Status{};
  }

  asio::awaitable<Status> Send(std::string head, std::string_view tail,
                               std::shared_ptr<const void> owner) override {
    error_code ec;
    // One gathered write: the frame header and the masking go through the stream's own small
    // buffer, chunk by chunk, so a large tail is never copied whole.
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                                  asio::buffer(tail.data(), tail.size())};
    co_await ws_.async_write(parts, asio::redirect_error(asio::use_awaitable, ec));
    owner.reset();
    if (ec) co_return Fail("websocket: write: " + NetErrorText(ec));
    co_return Status{};
  }

  asio::awaitable<Status> Receive(std::string& into) override {
    const std::size_t before = into.size();
    auto buffer = asio::dynamic_buffer(into);
    std::size_t got = 0;
    error_code ec;
    // Read in pieces so that a text or oversized message fails at once: Beast's own limit
    // would start a closing handshake and wait for the peer to end the connection.
    do {
      const std::size_t room = std::min<std::size_t>(maxMessage_ - got + 1, 64 * 1024);
      got +=
          co_await ws_.async_read_some(buffer, room, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (ws_.got_text()) {
        into.resize(before);
        co_return Fail("websocket: unexpected text message");
      }
      if (got > maxMessage_) {
        into.resize(before);
        co_return Fail(Format("websocket: message larger than %d bytes", maxMessage_));
      }
    } while (!ws_.is_message_done());
    if (!ec) co_return Status{};
    into.resize(before);
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      std::string text = Format("websocket: close %d", int(reason.code));
      if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
      co_return Fail(std::move(text));
    }
    co_return Fail("websocket: read: " + NetErrorText(ec));
  }

  std::uint64_t BytesWritten() const override { return written_; }

  void Close() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  std::shared_ptr<TlsClient> tls_;  // the TLS context outlives the stream that uses it
  std::uint64_t written_ = 0;       // before ws_, which counts into it
  websocket::stream<Next> ws_;
  std::size_t maxMessage_ = 0;
};

using PlainStream = WsPacketStream<CountedTcp>;
using SecureStream = WsPacketStream<beast::ssl_stream<CountedTcp>>;

bool Expired(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

// Resolves host and connects `stream` to it; the deadline bounds this and every later step.
asio::awaitable<Status> ConnectTcp(beast::tcp_stream& stream, const std::string& host,
                                   std::uint16_t port,
                                   std::chrono::steady_clock::time_point deadline,
                                   const ResolverConfig& resolver) {
  const std::string where = "dial tcp " + HostPort(host, port);
  auto endpoints = co_await Resolve(host, port, deadline, resolver);
  if (!endpoints) co_return Fail(Error("dial tcp: " + endpoints.error().text()));
  if (Expired(deadline)) co_return Fail(where + ": i/o timeout");
  stream.expires_at(deadline);
  error_code ec;
  co_await stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(where + ": " + (Expired(deadline) ? "i/o timeout" : NetErrorText(ec)));
  // MQTT packets are small and answered one by one: Nagle's algorithm behind delayed ACKs would
  // stall a large publication written in many frames.
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  co_return Status{};
}

asio::awaitable<Expected<std::unique_ptr<PacketStream>>> DialImpl(DialOptions o) {
  // An unset deadline means none, not one long past.
  if (o.deadline == std::chrono::steady_clock::time_point{}) {
    o.deadline = std::chrono::steady_clock::time_point::max();
  }
  auto broker = ParseBroker(o.broker);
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

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(ex);
  if (*proxy) {
    const Proxy& p = **proxy;
    const std::string where =
        p.kind == Proxy::Kind::HttpConnect
            ? "proxyconnect tcp: "
            : "socks connect tcp " + p.Endpoint() + "->" + HostPort(b.host, b.port) + ": ";
    Status connected = co_await ConnectTcp(tcp, p.host, p.port, o.deadline, o.resolver);
    if (!connected) co_return Fail(Error(where + connected.error().text()));
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Status tunnel;
    if (p.kind == Proxy::Kind::HttpConnect) {
      tunnel = co_await HttpConnectTunnel(tcp, p, b.host, b.port);
    } else {
      tunnel = co_await Socks5Tunnel(tcp, p, b.host, b.port);
    }
    if (!tunnel) {
      if (Expired(o.deadline)) {
        co_return Fail(Error(where + "i/o timeout"));
      }
      co_return Fail(tunnel.error());
    }
  } else {
    Status connected = co_await ConnectTcp(tcp, b.host, b.port, o.deadline, o.resolver);
    if (!connected) co_return Fail(connected.error());
  }

  const std::string wsWhere = "websocket " + HostPort(b.host, b.port) + ": ";
  if (!b.tls) {
    auto stream = std::make_unique<PlainStream>(nullptr, std::move(tcp), o.deadline);
    Status shaken = co_await stream->Handshake(b, o.maxMessageSize);
    if (!shaken) {
      if (Expired(o.deadline)) co_return Fail(wsWhere + "i/o timeout");
      co_return Fail(shaken.error());
    }
    co_return std::unique_ptr<PacketStream>(std::move(stream));
  }

  auto stream =
      std::make_unique<SecureStream>(tlsClient, std::move(tcp), o.deadline, tlsClient->context());
  auto& ssl = stream->ws().next_layer();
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
  Status shaken = co_await stream->Handshake(b, o.maxMessageSize);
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
