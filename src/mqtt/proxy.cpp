#include "mqtt/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>

#include "base/format.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "mqtt/tunnel.hpp"
#include "mqtt/url_parts.hpp"

namespace zud::mqtt {

namespace asio = boost::asio;

namespace detail {

std::optional<asio::ip::address> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is that IPv4 address.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()));
  }
  return addr;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = unsigned(std::uint8_t(in[i])) << 16 |
                       unsigned(std::uint8_t(in[i + 1])) << 8 | unsigned(std::uint8_t(in[i + 2]));
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = unsigned(std::uint8_t(in[i])) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = unsigned(std::uint8_t(in[i])) << 16 | unsigned(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

const char* Socks5ReplyText(unsigned code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

}  // namespace detail

using detail::HostPort;
using detail::ParseAddress;

namespace {

// Whether `addr` lies in the CIDR range "net/bits".
bool InRange(const asio::ip::address& addr, std::string_view cidr) {
  const auto slash = cidr.find('/');
  auto net = ParseAddress(cidr.substr(0, slash));
  if (!net || net->is_v4() != addr.is_v4()) return false;
  const std::string_view bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return false;
  unsigned bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + unsigned(c - '0');
  }
  std::array<unsigned char, 16> a{}, n{};
  std::size_t len;
  if (addr.is_v4()) {
    auto x = addr.to_v4().to_bytes(), y = net->to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), n.begin());
    len = 4;
  } else {
    a = addr.to_v6().to_bytes();
    n = net->to_v6().to_bytes();
    len = 16;
  }
  if (bits > len * 8) return false;
  for (std::size_t i = 0; i < len && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const unsigned char mask = static_cast<unsigned char>(0xff00u >> take);
    if ((a[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// One NO_PROXY entry against a host (lower case, no brackets) and port.
bool EntryMatches(std::string_view entry, std::string_view host,
                  const std::optional<asio::ip::address>& hostAddr, std::uint16_t port) {
  if (entry == "*") return true;
  // An address or range on its own (IPv6 without brackets has colons but no port).
  if (auto addr = ParseAddress(entry)) return hostAddr && *hostAddr == *addr;
  if (entry.find('/') != std::string_view::npos && ParseAddress(entry.substr(0, entry.find('/')))) {
    return hostAddr && InRange(*hostAddr, entry);
  }
  // "name:port", "a.b.c.d:port", "[v6]:port" or "[v6]".
  std::string_view name = entry;
  const auto colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(']', colon) == std::string_view::npos) {
    const std::string_view portText = entry.substr(colon + 1);
    if (portText.empty() || portText.size() > 5) return false;
    unsigned p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      p = p * 10 + unsigned(c - '0');
    }
    if (p != port) return false;
    name = entry.substr(0, colon);
  }
  if (auto addr = ParseAddress(name)) return hostAddr && *hostAddr == *addr;
  if (name.find('/') != std::string_view::npos) return hostAddr && InRange(*hostAddr, name);
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.starts_with(".")) name.remove_prefix(1);
  if (name.empty() || hostAddr) return false;
  if (host == name) return true;
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

std::string Proxy::Endpoint() const { return HostPort(host, port); }

bool IsLocalHost(std::string_view host) {
  if (LowerASCII(host) == "localhost") return true;
  auto addr = ParseAddress(host);
  return addr && addr->is_loopback();
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::uint16_t port) {
  std::string h = LowerASCII(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.ends_with('.')) h.pop_back();
  const auto hostAddr = ParseAddress(h);
  const std::string list = LowerASCII(noProxy);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string_view entry = TrimSpace(std::string_view(list).substr(start, end - start));
    if (!entry.empty() && EntryMatches(entry, h, hostAddr, port)) return true;
    start = end + 1;
  }
  return false;
}

Expected<Proxy> ParseProxy(std::string_view address) {
  std::string text(TrimSpace(address));
  // An address without a scheme is an HTTP proxy.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const std::string shown = HidePassword(text);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(Format("proxy: ungültige proxy-adresse %q", shown));
  const boost::urls::url_view url = *parsed;
  Proxy proxy;
  const std::string scheme = LowerASCII(url.scheme());
  if (scheme == "http") {
    proxy.kind = Proxy::Kind::HttpConnect;
    proxy.port = 80;
  } else if (scheme == "socks5") {
    proxy.kind = Proxy::Kind::Socks5;
    proxy.port = 1080;
  } else {
    return Fail(Format("proxy: nicht unterstütztes proxy-schema %q in %q", scheme, shown));
  }
  proxy.host = UrlHost(url);
  if (proxy.host.empty()) return Fail(Format("proxy: keine proxy-adresse in %q", shown));
  if (unicode::HasControl(proxy.host)) {
    return Fail(Format("proxy: steuerzeichen im host in %q", shown));
  }
  if (url.has_port()) {
    auto port = ParsePort(url.port());
    if (!port) return Fail(Format("proxy: ungültiger port in %q", shown));
    proxy.port = *port;
  }
  if (url.has_userinfo()) {
    proxy.username = url.user();
    if (url.has_password()) proxy.password = url.password();
  }
  return proxy;
}

Expected<std::optional<Proxy>> ProxyFor(bool tls, std::string_view host, std::uint16_t port,
                                        const Getenv& getenv) {
  auto env = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      std::optional<std::string> v;
      if (getenv) {
        v = getenv(name);
      } else if (const char* p = std::getenv(name)) {
        v = p;
      }
      if (v && !v->empty()) return *v;
    }
    return "";
  };
  const std::string address =
      tls ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (address.empty() || IsLocalHost(host)) return std::nullopt;
  if (NoProxyMatches(env("NO_PROXY", "no_proxy"), host, port)) return std::nullopt;
  auto proxy = ParseProxy(address);
  if (!proxy) return Fail(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace zud::mqtt
