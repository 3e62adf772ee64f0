// Peak memory of one large inbound PUBLISH: a loopback broker thread sends a message of the
// given size (MiB, default 15) to a subscribed session, generated piece by piece so that the
// broker side holds almost nothing; the process's peak resident memory is reset just before
// (/proc/self/clear_refs) and read once the handler has seen the message.
//   bench_inbound_memory [MiB]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/session.hpp"
#include "mqtt_transport/fake_peer.hpp"

namespace asio = boost::asio;
namespace fake = zud::mqtt::fake;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::size_t StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoul(line.substr(std::string(key).size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::stoul(argv[1]) : 15) << 20;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false, go = false, seen = false;

  std::thread broker([&] {
    try {
      tcp::socket s(io);
      acceptor.accept(s);
      fake::Upgrade(s, fake::ReadHead(s));
      fake::ReadFrame(s);  // CONNECT
      fake::WriteFrame(s, 2, std::string("\x20\x02\0\0", 4));
      const std::string subscribe = fake::ReadFrame(s).payload;
      fake::WriteFrame(s, 2, "\x90\x03" + subscribe.substr(2, 2) + "\x01");
      {
        std::unique_lock l(mu);
        subscribed = true;
        cv.notify_all();
        cv.wait(l, [&] { return go; });
      }
      // PUBLISH at QoS 0: fixed header, topic, payload written piece by piece.
      const std::string topic = "zud/a/agent-1/cmd";
      const std::size_t remaining = 2 + topic.size() + size;
      std::string head2(1, char(0x30));
      for (std::size_t n = remaining;;) {
        char digit = char(n % 128);
        n /= 128;
        if (n > 0) digit = char(digit | 0x80);
        head2 += digit;
        if (n == 0) break;
      }
      head2 += char(topic.size() >> 8);
      head2 += char(topic.size() & 0xff);
      head2 += topic;
      asio::write(s, asio::buffer(fake::FrameHead(2, head2.size() + size) + head2));
      const std::string piece(64 * 1024, 'x');
      for (std::size_t sent = 0; sent < size; sent += piece.size()) {
        asio::write(s, asio::buffer(piece.data(), std::min(piece.size(), size - sent)));
      }
      boost::system::error_code ec;
      char c;
      while (!ec) s.read_some(asio::buffer(&c, 1), ec);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "broker: %s\n", e.what());
    }
  });

  zud::mqtt::Options o;
  o.broker = "ws://127.0.0.1:" + std::to_string(port) + "/mqtt";
  o.clientId = o.username = "agent-1";
  o.password = "secret";
  o.onConnectionLost = [](zud::mqtt::Session&, const zud::Error& e) {
    std::fprintf(stderr, "connection lost: %s\n", e.text().c_str());
  };
  std::size_t received = 0;
  o.subscriptions.push_back(
      {"zud/a/agent-1/cmd", 1, [&](zud::mqtt::Session&, const zud::mqtt::Message& m) {
         std::lock_guard l(mu);
         received = m.payload.size();
         seen = true;
         cv.notify_all();
       }});
  auto session = zud::mqtt::Session::Create(o);
  if (!session->Connect()->WaitFor(10s)) std::_Exit(1);
  std::size_t baseKiB = 0;
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return subscribed; });
    std::ofstream("/proc/self/clear_refs") << "5";  // peak := current
    baseKiB = StatusKiB("VmRSS:");
    go = true;
    cv.notify_all();
    if (!cv.wait_for(l, 60s, [&] { return seen; })) {
      std::fprintf(stderr, "message not delivered\n");
      std::_Exit(1);
    }
  }
  const std::size_t peakKiB = StatusKiB("VmHWM:");
  const double costMiB = double(peakKiB - baseKiB) / 1024;
  std::printf(
      "inbound_memory: message %zu MiB, received %zu bytes, peak above idle %.1f MiB "
      "(%.2fx the message)\n",
      size >> 20, received, costMiB, costMiB / double(size >> 20));
  session->Disconnect(100ms);
  acceptor.close();
  broker.join();
  return 0;
}
