#include "support/forwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace zud::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The client's bytes wait in its own socket before a slow uplink, not in ours.
constexpr int kSlowReceiveBuffer = 64 * 1024;

}  // namespace

Forwarder::Forwarder(std::uint16_t targetPort, LinkRules rules)
    : target_(targetPort), rules_(rules) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rules_.upRate > 0) {
    // Set on the listener, so that accepted sockets announce the small window from the start.
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &kSlowReceiveBuffer, sizeof kSlowReceiveBuffer);
  }
  sockaddr_in a = loopback(0);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 8) != 0) {
    close(listener_);
    throw std::runtime_error("forwarder: bind/listen");
  }
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  threads_.emplace_back([this] { acceptLoop(); });
}

Forwarder::~Forwarder() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  threads_.front().join();  // the accept loop: no thread is added after this
  {
    std::lock_guard l(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
  close(listener_);
  for (int fd : fds_) close(fd);
}

std::size_t Forwarder::Connections() const {
  std::lock_guard l(mu_);
  return connections_;
}

bool Forwarder::WaitConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return connections_ >= n; });
}

std::chrono::steady_clock::time_point Forwarder::FrozenAt() const {
  std::lock_guard l(mu_);
  return frozenAt_;
}

void Forwarder::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(client);
      close(server);
      continue;
    }
    bool first;
    {
      std::lock_guard l(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      first = connections_++ == 0;
    }
    cv_.notify_all();
    const auto accepted = Clock::now();
    threads_.emplace_back([this, client, server, first, accepted] {
      pump(client, server, Direction::kUp, first, accepted);
    });
    threads_.emplace_back([this, client, server, accepted] {
      pump(server, client, Direction::kDown, false, accepted);
    });
  }
}

void Forwarder::pump(int from, int to, Direction direction, bool first,
                     Clock::time_point accepted) {
  const bool up = direction == Direction::kUp;
  const std::size_t rate = up ? rules_.upRate : rules_.downRate;
  const std::size_t closeAfter = up ? rules_.closeAfterUp : 0;
  const std::size_t freezeAfter = up && first ? rules_.freezeFirstAfterUp : 0;
  auto& total = up ? up_ : down_;
  // A paced direction moves a twentieth of a second's worth at a time.
  std::vector<char> buf(rate > 0 ? std::clamp<std::size_t>(rate / 20, 1, 64 * 1024) : 64 * 1024);
  std::size_t passed = 0;
  Clock::time_point next = Clock::now();  // when the link is free for the next byte
  while (!stopping_) {
    if (up && rules_.endEvery.count() > 0 && Clock::now() >= accepted + rules_.endEvery) {
      ++ended_;
      break;
    }
    if (freezeAfter > 0 && passed >= freezeAfter) {
      if (!frozen_.exchange(true)) {
        std::lock_guard l(mu_);
        frozenAt_ = Clock::now();
      }
      std::this_thread::sleep_for(20ms);  // holds everything, closes nothing
      continue;
    }
    pollfd p{from, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    std::size_t room = buf.size();
    if (freezeAfter > 0) room = std::min(room, freezeAfter - passed);
    if (closeAfter > 0) room = std::min(room, closeAfter - passed);
    const ssize_t n = read(from, buf.data(), room);
    if (n <= 0) break;
    if (rate > 0) {
      // An idle link saves up no credit: a burst never leaves faster than the rate.
      next = std::max(next, Clock::now()) +
             std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
      std::this_thread::sleep_until(next);
    }
    bool sent = true;
    for (ssize_t off = 0; off < n;) {
      // A peer that has gone away ends this direction, not the test process.
      const ssize_t w = send(to, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) {
        sent = false;
        break;
      }
      off += w;
      total += static_cast<std::uint64_t>(w);
    }
    if (!sent) break;
    passed += static_cast<std::size_t>(n);
    if (closeAfter > 0 && passed >= closeAfter) {
      ++closed_;
      break;
    }
  }
  // Either side's end, or the rule's, ends the whole link.
  shutdown(from, SHUT_RDWR);
  shutdown(to, SHUT_RDWR);
}

}  // namespace zud::test
