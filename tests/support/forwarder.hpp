#pragma once
// A TCP forwarder on 127.0.0.1 in front of a target port, for links that are slow, stop or
// refuse: each accepted connection is carried to the target by two threads, one per direction,
// under the rules given.
//
//   zud::test::Forwarder link(broker.wsPort(), {.upRate = 50'000});   // 50 kB/s from the client
//   // the client connects to 127.0.0.1:link.port()
//   link.BytesUp();  link.Connections();  link.WaitConnections(2, 30s);
//
// "Up" is the direction from the client (the agent) to the target (the broker), "down" the
// other. Rates hold per connection. While an up rate is set, the forwarder takes the client's
// bytes through a small receive window, so that they wait in the client's own socket as they
// would before a slow uplink, not in a large loopback buffer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zud::test {

struct LinkRules {
  std::size_t upRate = 0;    // bytes/s from the client; 0: as fast as they come
  std::size_t downRate = 0;  // bytes/s to the client; 0: as fast as they come
  // Non-zero: once the client has sent this many bytes on a connection, the forwarder passes
  // them on and then closes both sides of that connection.
  std::size_t closeAfterUp = 0;
  // Non-zero: the first connection stops carrying the client's bytes after this many; it then
  // neither reads nor closes (a link that has died without telling anyone).
  std::size_t freezeFirstAfterUp = 0;
  // Non-zero: every connection is ended (both sides shut down) this long after it was
  // accepted, as a flaky link or a NAT that forgets does.
  std::chrono::milliseconds endEvery{0};
};

class Forwarder {
 public:
  Forwarder(std::uint16_t targetPort, LinkRules rules);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes passed on so far, over all connections.
  std::uint64_t BytesUp() const { return up_; }
  std::uint64_t BytesDown() const { return down_; }
  // Connections accepted (and carried to the target) so far.
  std::size_t Connections() const;
  bool WaitConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections the forwarder closed because of closeAfterUp.
  std::size_t Closed() const { return closed_; }
  // Connections the forwarder ended because of endEvery.
  std::size_t Ended() const { return ended_; }
  bool Frozen() const { return frozen_; }
  std::chrono::steady_clock::time_point FrozenAt() const;

 private:
  enum class Direction { kUp, kDown };
  void acceptLoop();
  void pump(int from, int to, Direction direction, bool first,
            std::chrono::steady_clock::time_point accepted);

  const std::uint16_t target_;
  const LinkRules rules_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<std::uint64_t> up_{0}, down_{0};
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> ended_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t connections_ = 0;
  std::chrono::steady_clock::time_point frozenAt_{};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace zud::test
