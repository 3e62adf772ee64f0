#pragma once
// Proxies for the broker connection, taken from the environment: which proxy (if any) serves a
// broker address (the tunnel handshakes are in tunnel.hpp). Proxy credentials never appear in
// an error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mqtt/transport.hpp"

namespace zud::mqtt {

struct Proxy {
  enum class Kind { HttpConnect, Socks5 };
  Kind kind = Kind::HttpConnect;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::optional<std::string> username;  // from the proxy address's user information
  std::optional<std::string> password;

  // "host:port" (IPv6 in brackets), for error texts: never the credentials.
  std::string Endpoint() const;
};

// The proxy for a connection to host:port (`host` without brackets), from HTTPS_PROXY /
// https_proxy (tls) or HTTP_PROXY / http_proxy, the upper-case name first and an empty value
// counting as unset, with the exceptions of NO_PROXY / no_proxy. The local host ("localhost",
// loopback addresses) is never proxied. nullopt: connect directly. An unusable proxy address
// or an unsupported scheme is an error.
Expected<std::optional<Proxy>> ProxyFor(bool tls, std::string_view host, std::uint16_t port,
                                        const Getenv& getenv);

// Parses a proxy address ("http://user:pw@proxy:3128", "socks5://proxy:1080", or "proxy:3128",
// which means http).
Expected<Proxy> ParseProxy(std::string_view address);

// Whether a NO_PROXY list exempts host:port: comma-separated entries; "*" matches every host;
// a name matches itself and its subdomains ("example.com", ".example.com" and "*.example.com"
// alike); an IP address or CIDR range matches addresses; an entry with ":port" applies to that
// port only. Names are compared without regard to case.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::uint16_t port);

// "localhost" or a loopback address: never reached through a proxy.
bool IsLocalHost(std::string_view host);

}  // namespace zud::mqtt
