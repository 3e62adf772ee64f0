// A link that stops carrying the agent's bytes in the middle of a large publication, and never
// closes: the session must notice, reconnect and deliver the publication on the new connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mqtt/session.hpp"
#include "support/mosquitto.hpp"
#include "support/process.hpp"
#include "support/session_events.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using test::Mosquitto;

// A TCP forwarder on 127.0.0.1 to a target port. Its first connection stops carrying bytes
// from the client once `freezeAfter` of them have passed; it then neither reads nor closes.
class Forwarder {
 public:
  Forwarder(std::uint16_t target, std::size_t freezeAfter)
      : target_(target), freezeAfter_(freezeAfter) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 8) != 0) {
      throw std::runtime_error("forwarder: bind/listen");
    }
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] { acceptLoop(); });
  }

  ~Forwarder() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard l(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    close(listener_);
    for (int fd : fds_) close(fd);
  }

  std::uint16_t port() const { return port_; }
  bool Frozen() const { return frozen_; }
  std::chrono::steady_clock::time_point FrozenAt() const {
    std::lock_guard l(mu_);
    return frozenAt_;
  }

 private:
  void acceptLoop() {
    for (int n = 0; !stopping_; ++n) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        close(server);
        continue;
      }
      {
        std::lock_guard l(mu_);
        fds_.push_back(client);
        fds_.push_back(server);
      }
      const bool freezing = n == 0;
      threads_.emplace_back([this, client, server, freezing] { pump(client, server, freezing); });
      threads_.emplace_back([this, client, server] { pump(server, client, false); });
    }
  }

  void pump(int from, int to, bool freezing) {
    std::vector<char> buf(64 * 1024);
    std::size_t passed = 0;
    while (!stopping_) {
      if (freezing && passed >= freezeAfter_) {
        if (!frozen_.exchange(true)) {
          std::lock_guard l(mu_);
          frozenAt_ = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(20ms);  // holds everything, closes nothing
        continue;
      }
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      std::size_t room = buf.size();
      if (freezing) room = std::min(room, freezeAfter_ - passed);
      const ssize_t n = read(from, buf.data(), room);
      if (n <= 0) return;
      passed += static_cast<std::size_t>(n);
      for (ssize_t off = 0; off < n;) {
        // A peer that has gone away ends this direction, not the test process.
        const ssize_t w =
            send(to, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }

  const std::uint16_t target_;
  const std::size_t freezeAfter_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> frozen_{false};
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point frozenAt_{};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

TEST(SessionStall, StalledLinkDuringALargePublicationIsLostAndThePublicationDelivered) {
  Mosquitto broker;
  broker.Start();
  Forwarder forwarder(broker.wsPort(), 1 << 20);

  Options o =
      test::AgentSessionOptions("ws://127.0.0.1:" + std::to_string(forwarder.port()) + "/mqtt");
  // Keep-alive 2 s and ping timeout 1 s: no byte written for 3 s counts as a dead link.
  o.keepAlive = 2s;
  o.pingTimeout = 1s;
  o.keepAliveCheck = 100ms;
  o.writeProgressCheck = 100ms;
  test::SessionEvents events;
  events.Attach(o);
  auto s = Session::Create(o);
  ASSERT_TRUE(s->Connect()->WaitFor(10s));

  // 24 MiB: far more than the socket buffers between us and the frozen forwarder hold.
  auto t = s->Publish("zud/a/agent-1/res", 1, false, std::string(24 << 20, 'r'));
  ASSERT_TRUE(events.Wait(20s, [](int, const auto& losses) { return !losses.empty(); }))
      << "never noticed";
  const auto lost = events.Losses();
  EXPECT_EQ(lost[0].reason, "connection stalled: no byte written for 3s");
  ASSERT_TRUE(forwarder.Frozen());
  // The write stalls once the buffers are full, a little after the forwarder froze.
  const auto noticedAfter = lost[0].at - forwarder.FrozenAt();
  EXPECT_GE(noticedAfter, 3s);
  EXPECT_LT(noticedAfter, 8s);
  // The new connection carries the publication again, and the broker acknowledges it.
  ASSERT_TRUE(t->WaitFor(30s));
  EXPECT_FALSE(t->Err()) << t->Err()->text();
  EXPECT_EQ(events.Connects(), 2);
  const auto losses = events.Losses();
  EXPECT_EQ(losses.size(), 1u) << losses.back().reason;
  s->Disconnect(250ms);
}

}  // namespace
}  // namespace zud::mqtt
