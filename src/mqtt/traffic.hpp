#pragma once
// What has moved on a connection so far, as counted under the WebSocket.

#include <cstdint>

namespace zud::mqtt {

struct Traffic {
  std::uint64_t sent = 0;      // bytes handed to the socket
  std::uint64_t taken = 0;     // bytes of those the peer has taken (sent minus the unsent queue)
  std::uint64_t received = 0;  // bytes read from the socket
};

}  // namespace zud::mqtt
