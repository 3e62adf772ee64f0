#pragma once
// Pieces of a parsed address that the broker and the proxy address both need.

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zud::mqtt {

// A port written in decimal, 1 to 65535; nullopt for anything else.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// The host to connect to: an IP address in its usual form (IPv6 without brackets), or the name
// with its escapes decoded; empty when the address has none.
std::string UrlHost(const boost::urls::url_view& url);

namespace detail {
// "host:port", IPv6 in brackets.
std::string HostPort(std::string_view host, std::uint16_t port);
}  // namespace detail

}  // namespace zud::mqtt
