#pragma once
// The TCP connection of a dial: the name looked up (IPv6 and IPv4), its addresses raced as
// DialRace decides (dial_race.hpp), the winning socket handed back and every other one closed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "mqtt/dial_race.hpp"
#include "mqtt/resolver.hpp"

namespace zud::mqtt {

// Connects to host:port (a name or an IP address, without brackets) by `deadline`. Errors read
// as one address gives them: "dial tcp <host>:<port>: connection refused", "... i/o timeout"
// (the cause is that of the first address tried), or "dial tcp: lookup <host>: no such host".
// `report`, when given, receives every address tried. Runs on the caller's executor, which
// must not run two of its handlers at once (one thread, or a strand). No socket but the one
// returned outlives the call.
boost::asio::awaitable<Expected<boost::asio::ip::tcp::socket>> ConnectRaced(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
    ResolverConfig resolver = {}, RaceOptions options = {}, DialReport* report = nullptr);

}  // namespace zud::mqtt
