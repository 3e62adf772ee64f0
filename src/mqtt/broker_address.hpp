#pragma once
// The broker's WebSocket address as the transport uses it: where to connect and what the
// opening handshake's Host header and target carry.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zud::mqtt {

struct BrokerAddress {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string hostHeader;  // host[:port] as the Host header carries it
  std::string target;      // path and query
};

// Parses ws://host[:port]/path or wss://...; user information is ignored (it is never sent).
// A host with a control character (after decoding) is refused.
Expected<BrokerAddress> ParseBrokerAddress(std::string_view broker);

}  // namespace zud::mqtt
