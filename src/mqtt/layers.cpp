#include "mqtt/layers.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "mqtt/tunnel.hpp"  // first: it sets the warnings Beast's headers need
#include "mqtt/ws_stream.hpp"
// Beast's HTTP parser trips g++ 12's -Wmaybe-uninitialized inside boost::optional when built
// with the sanitizers at -O3: a false positive in headers we do not control.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#pragma GCC diagnostic pop

#include "mqtt/net_error.hpp"
#include "mqtt/url_parts.hpp"

namespace zud::mqtt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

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

// Hands the connected socket to a counting stream, with the deadline still on it.
CountedTcp counted(beast::tcp_stream&& tcp, TimePoint deadline) {
  CountedTcp out(TrafficCounter{}, tcp.release_socket());
  out.expires_at(deadline);
  return out;
}

// Reads the Date header of the server's answer to HEAD /.
template <class Stream>
asio::awaitable<Expected<std::string>> fetchDate(Stream& stream, const std::string& hostHeader) {
  const std::string request =
      "HEAD / HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n";
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail("http: " + NetErrorText(ec));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail("http: " + NetErrorText(ec));
  auto date = parser.get().find(http::field::date);
  if (date == parser.get().end()) co_return std::string();
  co_return std::string(date->value());
}

}  // namespace

struct Layers::Impl {
  explicit Impl(beast::tcp_stream stream) : tcp(std::move(stream)) {}
  beast::tcp_stream tcp;  // until TLS or the WebSocket takes the socket
  TimePoint deadline = TimePoint::max();
  std::unique_ptr<SecureStream> secure;  // after Secure
};

Layers::Layers(const asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(beast::tcp_stream(executor))) {}
Layers::Layers(asio::ip::tcp::socket socket)
    : impl_(std::make_unique<Impl>(beast::tcp_stream(std::move(socket)))) {}
Layers::Layers(Layers&&) noexcept = default;
Layers& Layers::operator=(Layers&&) noexcept = default;
Layers::~Layers() = default;

void Layers::ExpiresAt(TimePoint deadline) {
  impl_->deadline = deadline;
  if (impl_->secure) {
    beast::get_lowest_layer(impl_->secure->ws()).expires_at(deadline);
  } else {
    impl_->tcp.expires_at(deadline);
  }
}

asio::awaitable<error_code> Layers::Connect(const asio::ip::tcp::endpoint& endpoint,
                                            TimePoint deadline) {
  ExpiresAt(deadline);
  error_code ec;
  co_await impl_->tcp.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<Status> Layers::Tunnel(const Proxy& proxy, std::string host, std::uint16_t port) {
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  Status tunnel;
  if (proxy.kind == Proxy::Kind::HttpConnect) {
    tunnel = co_await HttpConnectTunnel(impl_->tcp, proxy, host, port);
  } else {
    tunnel = co_await Socks5Tunnel(impl_->tcp, proxy, host, port);
  }
  co_return tunnel;
}

asio::awaitable<Status> Layers::Secure(std::shared_ptr<TlsClient> tls, std::string host,
                                       std::uint16_t port) {
  auto& context = tls->context();
  impl_->secure =
      std::make_unique<SecureStream>(tls, counted(std::move(impl_->tcp), impl_->deadline), context);
  auto& ssl = impl_->secure->next();
  if (Status sni = TlsClient::SetServerName(ssl.native_handle(), host); !sni) {
    co_return Fail(sni.error());
  }
  error_code ec;
  co_await ssl.async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return Status{};
  // The peer check's own text, not OpenSSL's "certificate verify failed".
  if (tls->rejection()) co_return Fail(*tls->rejection());
  co_return Fail("tls: handshake " + detail::HostPort(host, port) + ": " + NetErrorText(ec));
}

asio::awaitable<Expected<std::unique_ptr<PacketStream>>> Layers::Upgrade(std::string hostHeader,
                                                                         std::string target,
                                                                         std::size_t maxMessage) {
  const WsLimits limits{.maxMessage = maxMessage};
  if (impl_->secure) {
    std::unique_ptr<SecureStream> stream = std::move(impl_->secure);
    Status shaken = co_await stream->Handshake(hostHeader, target, limits);
    if (!shaken) co_return Fail(shaken.error());
    co_return std::unique_ptr<PacketStream>(std::move(stream));
  }
  auto stream =
      std::make_unique<PlainStream>(nullptr, counted(std::move(impl_->tcp), impl_->deadline));
  Status shaken = co_await stream->Handshake(hostHeader, target, limits);
  if (!shaken) co_return Fail(shaken.error());
  co_return std::unique_ptr<PacketStream>(std::move(stream));
}

asio::awaitable<Expected<std::string>> Layers::ServerDate(std::string hostHeader) {
  if (impl_->secure) co_return co_await fetchDate(impl_->secure->next(), hostHeader);
  co_return co_await fetchDate(impl_->tcp, hostHeader);
}

}  // namespace zud::mqtt
