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
#include "mqtt_transport/scripted_broker.hpp"
#include "support/session_events.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::BrokerConnection;
using fake::ScriptedBroker;
using fake::tcp;
namespace asio = boost::asio;

using fake::Packet;
using fake::Str;

const std::string kConnackOk = fake::Connack();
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
  ScriptedBroker broker([&](int index, BrokerConnection& b) {
    b.Accept();
    b.Send(kConnackOk);
    if (index == 0) {
      c.hostile(b.socket());
    } else {
      b.Serve();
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
  ScriptedBroker broker([&](int, BrokerConnection& b) {
    if (Clock::now() < wellFrom.load()) {
      ++hostileVisits;
      if (!c.beforeHandshake) b.Accept();
      c.hostile(b.socket());
      return;
    }
    b.Accept();
    b.Send(kConnackOk);
    b.Serve();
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
// two messages, and a PUBACK and a refusing SUBACK for ids never used.
TEST(HostileBroker, OddButValidTrafficKeepsTheConnection) {
  std::atomic<bool> lost{false};
  ScriptedBroker broker([&](int index, BrokerConnection& b) {
    b.Accept();
    b.Send(kConnackOk);
    if (index > 0) return b.Serve();
    auto& s = b.socket();
    b.Send(fake::Suback(b.Next().packetId, 0x01));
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
    b.Send(fake::Suback(0x7f7f, 0x80));        // never used either
    b.Serve();
  });
  auto o = AgentOptions(broker.Url());
  // One delivery thread, so the handlers see the messages in the order the frames were joined
  // into packets (with more, handlers run in no set order).
  o.onConnectionLost = [&](Session&, const Error&) { lost = true; };
  o.onSubscriptionFailed = [&](Session&, const Error&) { lost = true; };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  o.subscriptions.push_back({kTopic, 1, [&](Session&, const Message& m) {
                               std::lock_guard l(mu);
                               payloads.push_back(m.payload);
                               cv.notify_all();
                             }});
  auto session = Session::Create(o);
  ASSERT_TRUE(session->Connect()->WaitFor(5s));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return payloads.size() == 3; }));
    EXPECT_EQ(payloads, (std::vector<std::string>{"one", "two", "three"}));
  }
  auto published = session->Publish("zud/a/agent-1/res", 1, false, "{}");
  EXPECT_TRUE(published->WaitFor(5s));
  EXPECT_FALSE(published->Err());
  EXPECT_FALSE(lost);
  session->Disconnect(100ms);
}

}  // namespace
}  // namespace zud::mqtt
