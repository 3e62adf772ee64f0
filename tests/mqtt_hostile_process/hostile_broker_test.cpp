// A broker that lies: a scripted WebSocket/MQTT peer sends what a broken or malicious broker
// might, and the session (through its public interface only) must not crash or grow, must end
// that connection with a reason, and must connect again on schedule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/session.hpp"
#include "mqtt_hostile_process/largest_allocation.hpp"
#include "mqtt_transport/fake_peer.hpp"
#include "support/session_events.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::tcp;
namespace asio = boost::asio;

std::string RemainingLength(std::size_t n) {
  std::string out;
  do {
    auto digit = static_cast<char>(n % 128);
    n /= 128;
    if (n > 0) digit = static_cast<char>(digit | 0x80);
    out += digit;
  } while (n > 0);
  return out;
}

std::string Packet(std::uint8_t first, const std::string& body) {
  return std::string(1, static_cast<char>(first)) + RemainingLength(body.size()) + body;
}

std::string Str(const std::string& s) {
  return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

const std::string kConnackOk = Packet(0x20, std::string("\0\0", 2));
const std::string kTopic = "zud/a/agent-1/cmd";

// A frame header announcing `length` payload bytes (only the header is sent).
std::string FrameHead(int opcode, std::uint64_t length, bool fin = true) {
  std::string h(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  h += static_cast<char>(127);
  for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  return h;
}

// Writes raw bytes (frames the script has put together itself).
void WriteRaw(tcp::socket& s, const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }

// The broker's side of the opening handshake and the CONNECT; returns the CONNECT packet.
std::string AcceptClient(tcp::socket& s) {
  fake::Upgrade(s, fake::ReadHead(s));
  return fake::ReadFrame(s).payload;
}

// A well-behaved broker after CONNACK: SUBACK, PUBACK and PINGRESP as asked, until the
// client closes.
void ServeWell(tcp::socket& s) {
  for (;;) {
    const auto frame = fake::ReadFrame(s);
    if (frame.opcode == 8 || frame.payload.empty()) return;
    const auto type = static_cast<std::uint8_t>(frame.payload[0]) >> 4;
    if (type == 8) {
      fake::WriteFrame(s, 2, Packet(0x90, frame.payload.substr(2, 2) + std::string(1, '\1')));
    } else if (type == 3 && (frame.payload[0] & 0x06) == 0x02) {
      const auto topicLen = (std::uint8_t(frame.payload[2]) << 8) | std::uint8_t(frame.payload[3]);
      fake::WriteFrame(s, 2, Packet(0x40, frame.payload.substr(4 + topicLen, 2)));
    } else if (type == 12) {
      fake::WriteFrame(s, 2, Packet(0xd0, ""));
    } else if (type == 14) {
      return;
    }
  }
}

// Serves connections one after the other, each with the script for its index; records when
// each was accepted and when the client ended it.
class ScriptedBroker {
 public:
  using Script = std::function<void(int index, tcp::socket&)>;

  explicit ScriptedBroker(Script script)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedBroker() {
    stopping_ = true;
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/mqtt"; }

  struct Visit {
    Clock::time_point accepted;
    Clock::time_point ended;
  };
  // Waits until n connections have ended; false after the timeout.
  bool WaitEnded(std::size_t n, Clock::duration timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return ended_.size() >= n; });
  }
  bool WaitAccepted(std::size_t n, Clock::duration timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return accepted_.size() >= n; });
  }
  std::vector<Visit> Visits() {
    std::lock_guard l(mu_);
    std::vector<Visit> out;
    for (std::size_t i = 0; i < ended_.size(); ++i) out.push_back({accepted_[i], ended_[i]});
    return out;
  }

 private:
  void run() {
    for (int index = 0;; ++index) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      {
        std::lock_guard l(mu_);
        accepted_.push_back(Clock::now());
      }
      cv_.notify_all();
      try {
        script_(index, s);
        fake::WaitForClose(s);
      } catch (const std::exception&) {
        // The client closed the connection while the script still had something to say.
      }
      {
        std::lock_guard l(mu_);
        ended_.push_back(Clock::now());
      }
      cv_.notify_all();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Script script_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> accepted_, ended_;
  std::thread thread_;
};

Options AgentOptions(const std::string& broker) {
  Options o = test::AgentSessionOptions(broker);
  o.connectTimeout = 3s;
  o.connectRetryInterval = 300ms;
  return o;
}

// The process's peak resident memory so far, in bytes.
std::size_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

struct LostCase {
  const char* name;
  std::function<void(tcp::socket&)> hostile;  // after a successful CONNACK
  const char* reason;                         // expected in the loss reason ("" : any)
};

class AfterConnack : public testing::TestWithParam<LostCase> {};

// The connection ends with a reason, no memory is spent on what was announced, and the next
// connection comes at once (the first loss waits 0 s) and is served normally.
TEST_P(AfterConnack, ConnectionEndsWithAReasonAndComesBack) {
  const auto& c = GetParam();
  ScriptedBroker broker([&](int index, tcp::socket& s) {
    AcceptClient(s);
    fake::WriteFrame(s, 2, kConnackOk);
    if (index == 0) {
      c.hostile(s);
    } else {
      ServeWell(s);
    }
  });
  auto o = AgentOptions(broker.Url());
  test::SessionEvents events;
  events.Attach(o);
  const std::size_t peakBefore = PeakResident();
  test::ResetLargestAllocation();
  auto session = Session::Create(o);
  ASSERT_TRUE(session->Connect()->WaitFor(5s));
  const bool back = events.Wait(10s, [](int connects, const auto&) { return connects >= 2; });
  const auto losses = events.Losses();
  ASSERT_TRUE(back) << "reasons: " << (losses.empty() ? "none" : losses[0].reason);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_NE(losses[0].reason.find(c.reason), std::string::npos) << losses[0].reason;
  ASSERT_TRUE(broker.WaitAccepted(2, 5s));
  const auto visits = broker.Visits();
  ASSERT_GE(visits.size(), 1u);
  // The agent itself ended the hostile connection, and came back without a waiting period.
  EXPECT_LT(losses[0].at - visits[0].accepted, 3s);
  // Nothing announced by the broker was allocated, touched or merely reserved: no single
  // allocation beyond the packet limit (16 MiB), which a reservation of an announced length
  // within the limit may take.
  EXPECT_LT(PeakResident() - peakBefore, std::size_t{16} << 20);
  EXPECT_LE(test::LargestAllocation(), (std::size_t{16} << 20) + 4096);
  // The new connection works.
  auto published = session->Publish("zud/a/agent-1/res", 1, false, "{}");
  EXPECT_TRUE(published->WaitFor(5s));
  EXPECT_FALSE(published->Err());
  session->Disconnect(100ms);
}

INSTANTIATE_TEST_SUITE_P(
    HostileBroker, AfterConnack,
    testing::Values(
        LostCase{
            "RemainingLength256MiB",
            [](tcp::socket& s) { fake::WriteFrame(s, 2, std::string("\x30\xff\xff\xff\x7f")); },
            "exceeds the limit of 16777216 bytes"},
        LostCase{"FifthLengthByte",
                 [](tcp::socket& s) {
                   fake::WriteFrame(s, 2, std::string("\x30\x80\x80\x80\x80\x01", 6));
                 },
                 "remaining length longer than 4 bytes"},
        LostCase{"PublishQos1WithPacketIdZero",
                 [](tcp::socket& s) {
                   fake::WriteFrame(s, 2, Packet(0x32, Str(kTopic) + std::string("\0\0{}", 4)));
                 },
                 "missing packet id"},
        LostCase{"PublishQos2",
                 [](tcp::socket& s) {
                   fake::WriteFrame(s, 2, Packet(0x34, Str(kTopic) + std::string("\0\1{}", 4)));
                 },
                 ""},
        LostCase{
            "UnknownPacketType",
            [](tcp::socket& s) { fake::WriteFrame(s, 2, Packet(0x50, std::string("\0\1", 2))); },
            "unexpected packet type 5"},
        LostCase{"ReservedPacketType",
                 [](tcp::socket& s) { fake::WriteFrame(s, 2, Packet(0xf0, "")); },
                 "unexpected packet type 15"},
        LostCase{"SecondConnack", [](tcp::socket& s) { fake::WriteFrame(s, 2, kConnackOk); }, ""},
        LostCase{"TextFrame", [](tcp::socket& s) { fake::WriteFrame(s, 1, "{}"); },
                 "websocket: unexpected text message"},
        LostCase{"CloseFrameWithReason",
                 [](tcp::socket& s) {
                   fake::WriteFrame(s, 8, std::string("\x03\xe9", 2) + "going away");
                 },
                 "websocket: close 1001 going away"},
        LostCase{"FrameAnnouncing1GiB",
                 [](tcp::socket& s) { WriteRaw(s, FrameHead(2, std::uint64_t{1} << 30)); },
                 "websocket: message larger than"},
        LostCase{"FrameLengthTopBitSet",
                 [](tcp::socket& s) { WriteRaw(s, FrameHead(2, std::uint64_t{1} << 63)); },
                 "websocket: message larger than"},
        LostCase{"FragmentsAnnouncingTooMuchTogether",
                 [](tcp::socket& s) {
                   WriteRaw(s, FrameHead(2, 65536, false) + std::string(65536, 'x'));
                   WriteRaw(s, FrameHead(0, std::uint64_t{16} << 20));
                 },
                 "websocket: message larger than"},
        LostCase{"InterleavedDataFrames",
                 [](tcp::socket& s) {
                   fake::WriteFrame(s, 2, kConnackOk.substr(0, 1), false);
                   fake::WriteFrame(s, 2, kConnackOk);
                 },
                 "websocket"},
        LostCase{"FragmentedControlFrame",
                 [](tcp::socket& s) { fake::WriteFrame(s, 9, "ping", false); }, "websocket"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::function<void(tcp::socket&)> hostile;  // in place of the CONNACK, or of the handshake
  bool beforeHandshake;
  const char* error;  // expected in the connect error ("" : any)
};

class BeforeConnack : public testing::TestWithParam<RefusedCase> {};

// The attempt fails with a reason (the MQTT 3.1 fallback meets the same broker), and with
// connect retry the next attempt comes after the retry interval.
TEST_P(BeforeConnack, AttemptFailsAndIsRetriedOnSchedule) {
  const auto& c = GetParam();
  // Connections accepted before this time meet the hostile script.
  std::atomic<Clock::time_point> wellFrom{Clock::time_point::max()};
  std::atomic<int> hostileVisits{0};
  ScriptedBroker broker([&](int, tcp::socket& s) {
    if (Clock::now() < wellFrom.load()) {
      ++hostileVisits;
      if (!c.beforeHandshake) AcceptClient(s);
      c.hostile(s);
      return;
    }
    AcceptClient(s);
    fake::WriteFrame(s, 2, kConnackOk);
    ServeWell(s);
  });
  {
    auto o = AgentOptions(broker.Url());
    o.connectRetry = false;
    auto session = Session::Create(o);
    auto connected = session->Connect();
    ASSERT_TRUE(connected->WaitFor(10s));
    ASSERT_TRUE(connected->Err());
    EXPECT_NE(connected->Err()->text().find(c.error), std::string::npos)
        << connected->Err()->text();
    EXPECT_GE(hostileVisits, 1);
  }
  auto o = AgentOptions(broker.Url());
  const auto start = Clock::now();
  wellFrom = start + 150ms;  // the first attempt (and its MQTT 3.1 fallback) fail
  auto session = Session::Create(o);
  ASSERT_TRUE(session->Connect()->WaitFor(10s));
  // The retry waits the interval after the failed attempt, and not much longer.
  EXPECT_GE(Clock::now() - start, o.connectRetryInterval);
  EXPECT_LT(Clock::now() - start, 3s);
  session->Disconnect(100ms);
}

INSTANTIATE_TEST_SUITE_P(
    HostileBroker, BeforeConnack,
    testing::Values(
        RefusedCase{
            "ConnackWithWrongLength",
            [](tcp::socket& s) { fake::WriteFrame(s, 2, Packet(0x20, std::string("\0\0\0", 3))); },
            false, "malformed connack packet"},
        RefusedCase{"ConnackWithFlags",
                    [](tcp::socket& s) { fake::WriteFrame(s, 2, std::string("\x21\x02\0\0", 4)); },
                    false, "malformed connack packet"},
        RefusedCase{"PublishBeforeConnack",
                    [](tcp::socket& s) {
                      fake::WriteFrame(s, 2, Packet(0x30, Str(kTopic) + "{}") + kConnackOk);
                    },
                    false, ""},
        RefusedCase{"FrameAnnouncing1GiBBeforeConnack",
                    [](tcp::socket& s) { WriteRaw(s, FrameHead(2, std::uint64_t{1} << 30)); },
                    false, "websocket: message larger than"},
        RefusedCase{"HttpResponseWithHugeHeader",
                    [](tcp::socket& s) {
                      fake::ReadHead(s);
                      WriteRaw(s, "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " +
                                      std::string(1 << 20, 'a') + "\r\n\r\n");
                    },
                    true, "websocket: bad handshake"},
        RefusedCase{"EndlessHttpHeaderLines",
                    [](tcp::socket& s) {
                      fake::ReadHead(s);
                      std::string lines = "HTTP/1.1 101 Switching Protocols\r\n";
                      for (int i = 0; i < 20000; ++i) lines += "X: y\r\n";
                      WriteRaw(s, lines);
                    },
                    true, "websocket: bad handshake"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a broker may send that is odd but harmless leaves the connection up: a PUBLISH in
// WebSocket fragments with a ping between them, two packets in one message and one packet over
// two messages, a PUBACK for an id never used, and a refused subscription.
TEST(HostileBroker, OddButValidTrafficKeepsTheConnection) {
  std::atomic<bool> lost{false};
  ScriptedBroker broker([&](int index, tcp::socket& s) {
    AcceptClient(s);
    fake::WriteFrame(s, 2, kConnackOk);
    if (index > 0) return ServeWell(s);
    const auto subscribe = fake::ReadFrame(s).payload;
    fake::WriteFrame(s, 2, Packet(0x90, subscribe.substr(2, 2) + "\x01"));
    fake::WriteFrame(s, 2, Packet(0x40, std::string("\x7f\x7f", 2)));  // never used
    const std::string first = Packet(0x30, Str(kTopic) + "one");
    fake::WriteFrame(s, 2, first.substr(0, 3), false);
    fake::WriteFrame(s, 9, "ping");
    fake::WriteFrame(s, 0, first.substr(3, 4), false);
    fake::WriteFrame(s, 10, "");  // an unasked pong
    fake::WriteFrame(s, 0, first.substr(7));
    const std::string second = Packet(0x30, Str(kTopic) + "two");
    const std::string third = Packet(0x30, Str(kTopic) + "three");
    fake::WriteFrame(s, 2, second + third.substr(0, 5));
    fake::WriteFrame(s, 2, third.substr(5));
    EXPECT_EQ(fake::ReadFrame(s).opcode, 10);  // the pong for our ping
    const auto refused = fake::ReadFrame(s).payload;
    fake::WriteFrame(s, 2, Packet(0x90, refused.substr(2, 2) + "\x80"));
    ServeWell(s);
  });
  auto o = AgentOptions(broker.Url());
  // One delivery thread, so the handlers see the messages in the order the frames were joined
  // into packets (with more, handlers run in no set order).
  o.dispatchThreads = 1;
  o.onConnectionLost = [&](Session&, const Error&) { lost = true; };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  auto session = Session::Create(o);
  ASSERT_TRUE(session->Connect()->WaitFor(5s));
  auto subscribed = session->Subscribe(kTopic, 1, [&](Session&, const Message& m) {
    std::lock_guard l(mu);
    payloads.push_back(m.payload);
    cv.notify_all();
  });
  ASSERT_TRUE(subscribed->WaitFor(5s));
  EXPECT_FALSE(subscribed->Err());
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return payloads.size() == 3; }));
    EXPECT_EQ(payloads, (std::vector<std::string>{"one", "two", "three"}));
  }
  auto refused = session->Subscribe("zud/a/agent-1/other", 1, [](Session&, const Message&) {});
  ASSERT_TRUE(refused->WaitFor(5s));
  EXPECT_TRUE(refused->Err());  // SUBACK 0x80
  auto published = session->Publish("zud/a/agent-1/res", 1, false, "{}");
  EXPECT_TRUE(published->WaitFor(5s));
  EXPECT_FALSE(published->Err());
  EXPECT_FALSE(lost);
  session->Disconnect(100ms);
}

}  // namespace
}  // namespace zud::mqtt
