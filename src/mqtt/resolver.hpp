#pragma once
// Host name lookup for the broker connection, on c-ares driven by the caller's executor: no
// thread of its own and no glibc NSS modules, so a lookup that never gets an answer ends at
// the caller's deadline, and destroying the executor's context mid-lookup returns at once.
// /etc/hosts, /etc/resolv.conf (name servers, search domains, ndots, timeout, attempts) and
// /etc/nsswitch.conf are read by c-ares itself on every lookup.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zud::mqtt {

// Where to look names up. Empty fields: the host's own configuration.
struct ResolverConfig {
  std::string resolvConf;  // a resolv.conf to read in place of /etc/resolv.conf
  std::string servers;     // "127.0.0.1:5353,[::1]:53": name servers in place of the file's
};

// The addresses of `host` (IPv6 and IPv4, in the order to try them) with `port`. An IP
// address is returned as it is, without a lookup. Ends by `deadline` with "lookup <host>: i/o
// timeout"; other errors read "lookup <host>: no such host", "... server misbehaving" and so
// on. Runs on the caller's executor, which must not run two of its handlers at once (one
// thread, or a strand).
boost::asio::awaitable<Expected<std::vector<boost::asio::ip::tcp::endpoint>>> Resolve(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
    ResolverConfig config = {});

}  // namespace zud::mqtt
