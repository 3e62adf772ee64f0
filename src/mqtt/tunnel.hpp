#pragma once
// The tunnel handshakes through a proxy (HTTP CONNECT, SOCKS5) on a connected stream. They are
// templates over the stream so that the proxy's replies can also be fed from memory; the
// transport uses them on a TCP stream, whose own timeout (expires_at) bounds each step.
// Errors name the proxy's endpoint, never its login.

// Beast's HTTP parser trips g++ 12's -Wmaybe-uninitialized inside boost::optional when built
// with the sanitizers at -O3: a false positive in a header we do not control.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "mqtt/net_error.hpp"
#include "mqtt/proxy.hpp"
#include "mqtt/url_parts.hpp"

namespace zud::mqtt {

namespace detail {
// An IP address (IPv6 possibly in brackets; IPv4-mapped IPv6 as IPv4); nullopt for a name.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);
// Standard Base64 with padding, for Basic authentication.
std::string Base64(std::string_view in);
// The text of a SOCKS5 reply code.
const char* Socks5ReplyText(unsigned code);
}  // namespace detail

namespace tunnel_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Opens a tunnel to host:port through the proxy `stream` is connected to.
template <class Stream>
asio::awaitable<Status> HttpConnectTunnel(Stream& stream, const Proxy& proxy, std::string_view host,
                                          std::uint16_t port) {
  using detail::Base64;
  using detail::HostPort;
  const std::string target = HostPort(host, port);
  const std::string where = "proxyconnect tcp " + proxy.Endpoint();
  // A line break in the host would add header lines of the broker address's making.
  if (unicode::HasControl(host))
    co_return Fail(where + ": steuerzeichen im host der broker-adresse");
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.username) {
    request += "Proxy-Authorization: Basic " +
               Base64(*proxy.username + ":" + proxy.password.value_or("")) + "\r\n";
  }
  request += "\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(where + ": " + NetErrorText(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a response to CONNECT has no body
  parser.header_limit(16 * 1024);
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    co_return Fail(where + ": proxy closed the connection without a response");
  }
  if (ec && ec.category() == http::make_error_code(http::error::bad_version).category()) {
    co_return Fail(where + ": malformed response from proxy: " + NetErrorText(ec));
  }
  if (ec) co_return Fail(where + ": " + NetErrorText(ec));
  const auto& res = parser.get();
  const unsigned status = res.result_int();
  if (status < 200 || status > 299) {
    co_return Fail(
        Format("%s: proxy refused the tunnel: %d %s", where, status, std::string(res.reason())));
  }
  // The tunnel is ours to speak first; anything the proxy already sent is not from the broker.
  if (buffer.size() != 0) co_return Fail(where + ": unexpected data from proxy after its response");
  co_return Status{};
}

template <class Stream>
asio::awaitable<Status> Socks5Tunnel(Stream& stream, const Proxy& proxy, std::string_view host,
                                     std::uint16_t port) {
  using detail::HostPort;
  using detail::ParseAddress;
  using detail::Socks5ReplyText;
  const std::string where = "socks connect tcp " + proxy.Endpoint() + "->" + HostPort(host, port);
  boost::system::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  auto netFail = [&](const boost::system::error_code& e) {
    if (e == asio::error::eof) return Fail(where + ": proxy closed the connection");
    return Fail(where + ": " + NetErrorText(e));
  };

  const bool auth = proxy.username.has_value();
  if (auth && (proxy.username->size() > 255 || proxy.password.value_or("").size() > 255 ||
               proxy.username->empty())) {
    co_return Fail(where + ": socks5: user name or password is empty or too long");
  }
  // Greeting: offer "no authentication", and user/password when we have a login.
  std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await asio::async_write(stream, asio::buffer(greeting), tok);
  if (ec) co_return netFail(ec);
  unsigned char choice[2];
  co_await asio::async_read(stream, asio::buffer(choice), tok);
  if (ec) co_return netFail(ec);
  if (choice[0] != 5) {
    co_return Fail(Format("%s: socks5: unexpected protocol version %d", where, int(choice[0])));
  }
  if (choice[1] == 0x02 && auth) {
    std::string login;
    login += '\x01';
    login += char(proxy.username->size());
    login += *proxy.username;
    login += char(proxy.password.value_or("").size());
    login += proxy.password.value_or("");
    co_await asio::async_write(stream, asio::buffer(login), tok);
    if (ec) co_return netFail(ec);
    unsigned char status[2];
    co_await asio::async_read(stream, asio::buffer(status), tok);
    if (ec) co_return netFail(ec);
    if (status[0] != 1) co_return Fail(where + ": socks5: malformed authentication reply");
    if (status[1] != 0) co_return Fail(where + ": socks5: username/password authentication failed");
  } else if (choice[1] != 0x00) {
    co_return Fail(where + ": socks5: no acceptable authentication methods");
  }

  // CONNECT to the target: an address as such, a name for the proxy to resolve.
  std::string request("\x05\x01\x00", 3);
  if (auto addr = ParseAddress(host)) {
    if (addr->is_v4()) {
      auto b = addr->to_v4().to_bytes();
      request += '\x01';
      request.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = addr->to_v6().to_bytes();
      request += '\x04';
      request.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else {
    if (host.empty() || host.size() > 255) co_return Fail(where + ": socks5: host name too long");
    request += '\x03';
    request += char(host.size());
    request += host;
  }
  request += char(port >> 8);
  request += char(port & 0xff);
  co_await asio::async_write(stream, asio::buffer(request), tok);
  if (ec) co_return netFail(ec);

  unsigned char head[4];
  co_await asio::async_read(stream, asio::buffer(head), tok);
  if (ec) co_return netFail(ec);
  if (head[0] != 5) {
    co_return Fail(Format("%s: socks5: unexpected protocol version %d", where, int(head[0])));
  }
  if (head[1] != 0) {
    co_return Fail(Format("%s: socks5: %s", where, Socks5ReplyText(head[1])));
  }
  // The bound address that follows is of no use to us, but must be read off the stream.
  std::size_t rest;
  switch (head[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      unsigned char len;
      co_await asio::async_read(stream, asio::buffer(&len, 1), tok);
      if (ec) co_return netFail(ec);
      rest = std::size_t(len) + 2;
      break;
    }
    default:
      co_return Fail(Format("%s: socks5: unknown address type %d", where, int(head[3])));
  }
  std::string bound(rest, '\0');
  co_await asio::async_read(stream, asio::buffer(bound), tok);
  if (ec) co_return netFail(ec);
  co_return Status{};
}

}  // namespace tunnel_detail

using tunnel_detail::HttpConnectTunnel;
using tunnel_detail::Socks5Tunnel;

}  // namespace zud::mqtt

#pragma GCC diagnostic pop
