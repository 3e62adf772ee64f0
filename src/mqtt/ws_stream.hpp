#pragma once
// The broker's WebSocket as a PacketStream, over any Beast stream: a TCP stream or TLS over one
// in the transport, an in-memory stream where the broker's frames are fed from a test.

// Beast's HTTP parser trips g++ 12's -Wmaybe-uninitialized inside boost::optional when built
// with the sanitizers at -O3: a false positive in a header we do not control.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/format.hpp"
#include "mqtt/net_error.hpp"
#include "mqtt/transport.hpp"

namespace zud::mqtt {

struct WsLimits {
  // A message announced larger than this is refused at its frame header, before any of its
  // payload is read; so is a frame length with the top bit set.
  std::size_t maxMessage = kMaxInboundPacket;
};

// The layer under the WebSocket: passes bytes through, but ends a closing handshake (after a
// refused frame, or when the broker closes) by closing the socket at once once our close frame
// is written, instead of waiting for the broker to close first: a broker that never does would
// otherwise hold the connection until keep-alive gives up.
template <class Next>
class QuickClose {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit QuickClose(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
};

template <class Next>
void teardown(boost::beast::role_type, QuickClose<Next>& stream, boost::system::error_code& ec) {
  boost::beast::close_socket(boost::beast::get_lowest_layer(stream));
  ec = {};
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type, QuickClose<Next>& stream, Handler&& handler) {
  boost::beast::close_socket(boost::beast::get_lowest_layer(stream));
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                     boost::system::error_code{}));
}

// The WebSocket over `Next`, without permessage-deflate: the stream never offers an extension,
// and the compression code is not part of the program.
template <class Next>
using WsStream = boost::beast::websocket::stream<QuickClose<Next>, false>;

template <class Next>
class WsPacketStream final : public PacketStream {
 public:
  // `owner` keeps alive what the stream uses but does not own (the TLS context).
  template <class... Args>
  explicit WsPacketStream(std::shared_ptr<const void> owner, Args&&... args)
      : owner_(std::move(owner)), ws_(std::forward<Args>(args)...) {}

  WsStream<Next>& ws() { return ws_; }
  // The stream under the WebSocket (for the TLS handshake, or to feed bytes in a test).
  Next& next() { return ws_.next_layer().next_layer(); }

  // The opening handshake: GET of the target, subprotocol "mqtt", no extensions, no headers of
  // our own (Beast's User-Agent is removed).
  boost::asio::awaitable<Status> Handshake(std::string_view hostHeader, std::string_view target,
                                           WsLimits limits) {
    namespace websocket = boost::beast::websocket;
    namespace http = boost::beast::http;
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      req.set(http::field::sec_websocket_protocol, "mqtt");
    }));
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(1 << 16);  // fewer, larger writes for big publications
    ws_.read_message_max(limits.maxMessage);
    maxMessage_ = limits.maxMessage;
    ws_.binary(true);
    websocket::response_type res;
    boost::system::error_code ec;
    co_await ws_.async_handshake(res, hostHeader, target,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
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
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.expires_never(); }) lowest.expires_never();
    co_return Status{};
  }

  using PacketStream::Send;
  boost::asio::awaitable<Status> Send(std::string head, std::string_view tail,
                                      std::shared_ptr<const void> owner) override {
    boost::system::error_code ec;
    // One gathered write: the frame header and the masking go through the stream's own small
    // buffer, chunk by chunk, so a large tail is never copied whole.
    const std::array<boost::asio::const_buffer, 2> parts{
        boost::asio::buffer(head), boost::asio::buffer(tail.data(), tail.size())};
    co_await ws_.async_write(parts, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    owner.reset();
    if (ec) co_return Fail("websocket: write: " + NetErrorText(ec));
    co_return Status{};
  }

  boost::asio::awaitable<Status> Receive(std::string& into) override {
    namespace websocket = boost::beast::websocket;
    const std::size_t before = into.size();
    auto buffer = boost::asio::dynamic_buffer(into);
    boost::system::error_code ec;
    // Read in pieces so that a text message fails at its first bytes.
    do {
      co_await ws_.async_read_some(buffer, 64 * 1024,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      if (ws_.got_text()) {
        into.resize(before);
        co_return Fail("websocket: unexpected text message");
      }
    } while (!ws_.is_message_done());
    if (!ec) co_return Status{};
    into.resize(before);
    if (ec == websocket::error::message_too_big) {
      co_return Fail(Format("websocket: message larger than %d bytes", maxMessage_));
    }
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      std::string text = Format("websocket: close %d", int(reason.code));
      if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
      co_return Fail(std::move(text));
    }
    co_return Fail("websocket: read: " + NetErrorText(ec));
  }

  // The traffic through the lowest layer, when it counts it (the transport's TCP stream does; an
  // in-memory stream does not). What the peer has taken is what was written less what the
  // socket still holds unsent or unacknowledged.
  Traffic Counters() const override {
    const auto& lowest = boost::beast::get_lowest_layer(ws_);
    Traffic t;
    if constexpr (requires { lowest.rate_policy().written(); }) {
      t.sent = lowest.rate_policy().written();
      t.received = lowest.rate_policy().read();
      t.taken = t.sent;
      int unsent = 0;
      auto& socket = const_cast<std::remove_cvref_t<decltype(lowest)>&>(lowest).socket();
      if (socket.is_open() && ::ioctl(socket.native_handle(), SIOCOUTQ, &unsent) == 0 &&
          unsent > 0) {
        t.taken -= std::min<std::uint64_t>(t.sent, static_cast<std::uint64_t>(unsent));
      }
    }
    return t;
  }

  std::string Remote() const override {
    const auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.socket().remote_endpoint(); }) {
      boost::system::error_code ec;
      const auto peer = lowest.socket().remote_endpoint(ec);
      if (ec) return {};
      const auto address = peer.address();
      return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
             std::to_string(peer.port());
    } else {
      return {};
    }
  }

  void Close() override {
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    if constexpr (requires { lowest.socket(); }) {
      boost::system::error_code ec;
      lowest.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      lowest.socket().close(ec);
    } else {
      boost::beast::close_socket(lowest);
    }
  }

 private:
  std::shared_ptr<const void> owner_;
  WsStream<Next> ws_;
  std::size_t maxMessage_ = 0;
};

}  // namespace zud::mqtt

#pragma GCC diagnostic pop
