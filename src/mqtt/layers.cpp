#include "mqtt/layers.hpp"

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "mqtt/tunnel.hpp"  // first: it sets the warnings Beast's headers need
#include "mqtt/ws_stream.hpp"
// Beast's HTTP parser trips g++ 12's -Wmaybe-uninitialized inside boost::optional when built
// with the sanitizers at -O3: a false positive in headers we do not control.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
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

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frames (see the session).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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

using TlsOverTcp = beast::ssl_stream<CountedTcp>;

// The stream under the WebSocket: TCP, or TLS over TCP, behind one type, so that the WebSocket
// and HTTP code above it is compiled once for both. The TCP layer (for its counters, its
// timeout and its socket) stays in reach.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;

  explicit ByteStream(CountedTcp tcp)
      : layer_(std::make_unique<LayerOf<CountedTcp>>(std::move(tcp))) {
    tcp_ = &static_cast<LayerOf<CountedTcp>&>(*layer_).stream;
  }
  explicit ByteStream(TlsOverTcp tls)
      : layer_(std::make_unique<LayerOf<TlsOverTcp>>(std::move(tls))) {
    tcp_ = &static_cast<LayerOf<TlsOverTcp>&>(*layer_).stream.next_layer();
  }

  executor_type get_executor() noexcept { return tcp_->get_executor(); }

  // At most one read and one write are outstanding at a time (as on any stream); each keeps
  // its first buffers here while it runs.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          layer_->Read(gather(b, reads_), Handler(std::move(handler)));
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          layer_->Write(gather(b, writes_), Handler(std::move(handler)));
        },
        token, buffers);
  }

  // What WsPacketStream asks of its lowest layer.
  const TrafficCounter& rate_policy() const noexcept { return tcp_->rate_policy(); }
  asio::ip::tcp::socket& socket() noexcept { return tcp_->socket(); }
  const asio::ip::tcp::socket& socket() const noexcept { return tcp_->socket(); }
  void expires_never() { tcp_->expires_never(); }

  friend void beast_close_socket(ByteStream& s) { beast::close_socket(*s.tcp_); }

 private:
  static constexpr std::size_t kParts = 8;

  struct Layer {
    virtual ~Layer() = default;
    virtual void Read(std::span<const asio::mutable_buffer> buffers, Handler handler) = 0;
    virtual void Write(std::span<const asio::const_buffer> buffers, Handler handler) = 0;
  };
  template <class Stream>
  struct LayerOf final : Layer {
    explicit LayerOf(Stream s) : stream(std::move(s)) {}
    void Read(std::span<const asio::mutable_buffer> buffers, Handler handler) override {
      // Run on the stream's own executor: the erased handler's cannot be required to never
      // block, as the TCP stream asks of it.
      stream.async_read_some(buffers,
                             asio::bind_executor(stream.get_executor(), std::move(handler)));
    }
    void Write(std::span<const asio::const_buffer> buffers, Handler handler) override {
      stream.async_write_some(buffers,
                              asio::bind_executor(stream.get_executor(), std::move(handler)));
    }
    Stream stream;
  };

  // The first non-empty buffers of a sequence (a read or write may do less than asked).
  template <class Buffers, class Part>
  static std::span<const Part> gather(const Buffers& buffers, std::array<Part, kParts>& into) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < kParts; ++it) {
      Part part(*it);
      if (part.size() != 0) into[n++] = part;
    }
    return std::span<const Part>(into.data(), n);
  }

  std::unique_ptr<Layer> layer_;
  CountedTcp* tcp_ = nullptr;
  std::array<asio::mutable_buffer, kParts> reads_;
  std::array<asio::const_buffer, kParts> writes_;
};

using Stream = WsPacketStream<ByteStream>;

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
  // What is there now: TCP (until TLS or the WebSocket takes the socket), or TLS over it.
  ByteStream Take() {
    if (tls) {
      ByteStream out(std::move(*tls));
      tls.reset();
      return out;
    }
    return ByteStream(counted(std::move(tcp), deadline));
  }
  beast::tcp_stream tcp;
  TimePoint deadline = TimePoint::max();
  std::shared_ptr<TlsClient> tlsClient;  // after Secure
  std::unique_ptr<TlsOverTcp> tls;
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
  if (impl_->tls) {
    beast::get_lowest_layer(*impl_->tls).expires_at(deadline);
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
  impl_->tlsClient = tls;
  impl_->tls =
      std::make_unique<TlsOverTcp>(counted(std::move(impl_->tcp), impl_->deadline), tls->context());
  auto& ssl = *impl_->tls;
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
  // The stream keeps the TLS context alive.
  auto stream = std::make_unique<Stream>(impl_->tlsClient, impl_->Take());
  Status shaken = co_await stream->Handshake(hostHeader, target, {.maxMessage = maxMessage});
  if (!shaken) co_return Fail(shaken.error());
  co_return std::unique_ptr<PacketStream>(std::move(stream));
}

asio::awaitable<Expected<std::string>> Layers::ServerDate(std::string hostHeader) {
  ByteStream stream = impl_->Take();
  co_return co_await fetchDate(stream, hostHeader);
}

}  // namespace zud::mqtt
