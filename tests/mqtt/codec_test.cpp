#include "mqtt/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "mqtt/memory_broker.hpp"

namespace zud::mqtt {
namespace {

using namespace std::string_literals;

using fake::Hex;

ConnectPacket AgentConnect() {
  ConnectPacket p;
  p.level = ProtocolLevel::kMqtt311;
  p.cleanSession = true;
  p.keepAlive = 30;
  p.clientId = "a1";
  p.will = ConnectWill{"zud/a/a1/status", "offline", 1, true};
  p.username = "a1";
  p.password = "pw";
  return p;
}

TEST(EncodeConnect, AgentSettingsGiveFlagsEE) {
  auto bytes = EncodeConnect(AgentConnect());
  ASSERT_TRUE(bytes);
  // clang-format off
  const std::string want =
      "\x10\x30"                      // CONNECT, remaining length 48
      "\x00\x04MQTT\x04"              // protocol name and level 4
      "\xee"                          // user, password, will retain, will QoS 1, will, clean
      "\x00\x1e"                      // keep-alive 30
      "\x00\x02" "a1"                 // client identifier
      "\x00\x0f" "zud/a/a1/status"    // will topic
      "\x00\x07" "offline"            // will message
      "\x00\x02" "a1"                 // user name
      "\x00\x02" "pw"s;               // password
  // clang-format on
  EXPECT_EQ(Hex(*bytes), Hex(want));
}

TEST(EncodeConnect, Mqtt31UsesMQIsdpLevel3) {
  auto p = AgentConnect();
  p.level = ProtocolLevel::kMqtt31;
  auto bytes = EncodeConnect(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Hex(bytes->substr(0, 12)), Hex("\x10\x32\x00\x06MQIsdp\x03\xee"s));
  EXPECT_EQ(bytes->size(), 2u + 0x32);
}

TEST(EncodeConnect, EmptyUserNameSendsNeitherUserNorPassword) {
  auto p = AgentConnect();
  p.username.clear();
  p.password = "ignored";
  auto bytes = EncodeConnect(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[9]), 0x2e);
  EXPECT_EQ(bytes->find("ignored"), std::string::npos);
  EXPECT_EQ(bytes->size(), 2u + 0x30 - 8);
}

TEST(EncodeConnect, NoWillNoCleanSession) {
  ConnectPacket p;
  p.cleanSession = false;
  p.keepAlive = 0x1234;
  p.clientId = "";
  auto bytes = EncodeConnect(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Hex(*bytes), Hex("\x10\x0c\x00\x04MQTT\x04\x00\x12\x34\x00\x00"s));
}

TEST(EncodeConnect, RejectsOverlongStrings) {
  auto p = AgentConnect();
  p.password = std::string(65536, 'x');
  auto bytes = EncodeConnect(p);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), "password is longer than 65535 bytes");
  p.password = std::string(65535, 'x');
  EXPECT_TRUE(EncodeConnect(p));
}

// A copy of a publication on the wire: its own head, then the shared payload.
std::string WireCopy(const Publication& p, std::uint16_t id, bool duplicate) {
  return p.Head(id, duplicate) + std::string(p.Payload());
}

TEST(Publication, Qos0AndQos1Flags) {
  struct Case {
    std::string topic;
    std::string payload;
    std::uint8_t qos;
    bool retained;
    bool duplicate;
    std::uint16_t id;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a/b", "hi", 0, false, false, 0, "\x30\x07\x00\x03" "a/b" "hi"s},
      {"a/b", "hi", 0, true, false, 0, "\x31\x07\x00\x03" "a/b" "hi"s},
      {"a/b", "hi", 1, false, false, 0x0102, "\x32\x09\x00\x03" "a/b" "\x01\x02" "hi"s},
      {"a/b", "hi", 1, true, true, 0xfffe, "\x3b\x09\x00\x03" "a/b" "\xff\xfe" "hi"s},
      {"t", "", 1, false, false, 1, "\x32\x05\x00\x01t\x00\x01"s},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto made = Publication::Make(c.topic, c.qos, c.retained, c.payload);
    ASSERT_TRUE(made);
    const Publication& p = **made;
    EXPECT_EQ(Hex(WireCopy(p, c.id, c.duplicate)), Hex(c.want)) << c.topic << " qos " << int(c.qos);
    EXPECT_EQ(p.Size(), c.want.size());
    EXPECT_EQ(p.Topic(), c.topic);
    EXPECT_EQ(p.Payload(), c.payload);
    EXPECT_EQ(p.Qos(), c.qos);
    EXPECT_EQ(p.Retained(), c.retained);
  }
}

TEST(Publication, RemainingLengthOfLargePayload) {
  // 4 MiB of payload + 2 + 1 topic + 2 id = 4194309 = 0x400005 -> 85 80 80 02
  auto made = Publication::Make("t", 1, false, std::string(4u << 20, 'x'));
  ASSERT_TRUE(made);
  const Publication& p = **made;
  EXPECT_EQ(Hex(p.Head(7, false)), Hex("\x32\x85\x80\x80\x02\x00\x01t\x00\x07"s));
  EXPECT_EQ(p.Size(), 5u + 4194309u);
  EXPECT_EQ(p.Head(7, false).size() + p.Payload().size(), p.Size());
}

TEST(Publication, RejectsInvalid) {
  EXPECT_FALSE(Publication::Make("t", 3, false, ""));
  auto longTopic = Publication::Make(std::string(65536, 't'), 0, false, "");
  ASSERT_FALSE(longTopic);
  EXPECT_EQ(longTopic.error().text(), "topic is longer than 65535 bytes");
  EXPECT_TRUE(Publication::Make(std::string(65535, 't'), 0, false, ""));
  // Too large for the remaining length: refused before the payload is asked for.
  auto tooLarge = Publication::Make("t", 1, false, kMaxRemainingLength,
                                    [](std::string&) { ADD_FAILURE() << "payload written"; });
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().text(), "packet of 268435460 bytes is larger than MQTT allows");
  // A payload of another size than announced.
  auto shortPayload =
      Publication::Make("t", 1, false, 3, [](std::string& out) { out.append("ab"); });
  ASSERT_FALSE(shortPayload);
  EXPECT_EQ(shortPayload.error().text(),
            "publication payload of 2 bytes instead of the 3 announced");
}

TEST(EncodeOthers, ExactBytes) {
  EXPECT_EQ(Hex(EncodePuback(0x1234)), Hex("\x40\x02\x12\x34"s));
  auto sub = EncodeSubscribe(5, "zud/a/x/cmd", 1);
  ASSERT_TRUE(sub);
  EXPECT_EQ(Hex(*sub), Hex("\x82\x10\x00\x05\x00\x0bzud/a/x/cmd\x01"s));
  EXPECT_EQ(Hex(EncodePingreq()), Hex("\xc0\x00"s));
  EXPECT_EQ(Hex(EncodeDisconnect()), Hex("\xe0\x00"s));
  EXPECT_FALSE(EncodeSubscribe(0, "t", 1));
}

// ---- decoder ----

// clang-format off
const std::string kStream =
    "\x20\x02\x01\x00"s                        // CONNACK, session present
    "\x32\x0a\x00\x03" "a/b" "\x00\x09" "hi!"s  // PUBLISH qos 1 id 9
    "\x40\x02\x00\x07"s                        // PUBACK 7
    "\x90\x04\x00\x08\x01\x80"s                // SUBACK 8: granted 1, failure
    "\xd0\x00"s                                // PINGRESP
    "\x3d\x05\x00\x01t\x00\x01"s;              // PUBLISH dup qos 2 retain, empty payload
// clang-format on

void ExpectStreamPackets(const std::vector<InboundPacket>& got) {
  ASSERT_EQ(got.size(), 6u);
  auto& ca = std::get<ConnackPacket>(got[0]);
  EXPECT_TRUE(ca.sessionPresent);
  EXPECT_EQ(ca.returnCode, 0);
  auto& p = std::get<PublishPacket>(got[1]);
  EXPECT_EQ(p.topic, "a/b");
  EXPECT_EQ(p.payload, "hi!");
  EXPECT_EQ(p.qos, 1);
  EXPECT_EQ(p.packetId, 9);
  EXPECT_FALSE(p.retained);
  EXPECT_FALSE(p.duplicate);
  EXPECT_EQ(std::get<PubackPacket>(got[2]).packetId, 7);
  auto& sa = std::get<SubackPacket>(got[3]);
  EXPECT_EQ(sa.packetId, 8);
  EXPECT_EQ(sa.returnCodes, (std::vector<std::uint8_t>{1, 0x80}));
  EXPECT_TRUE(std::holds_alternative<PingrespPacket>(got[4]));
  auto& p2 = std::get<PublishPacket>(got[5]);
  EXPECT_EQ(p2.topic, "t");
  EXPECT_EQ(p2.payload, "");
  EXPECT_EQ(p2.qos, 2);
  EXPECT_TRUE(p2.retained);
  EXPECT_TRUE(p2.duplicate);
}

std::vector<InboundPacket> Drain(PacketDecoder& d) {
  std::vector<InboundPacket> out;
  for (;;) {
    auto n = d.Next();
    EXPECT_TRUE(n) << n.error().text();
    if (!n || !*n) return out;
    out.push_back(std::move(**n));
  }
}

// The stream decodes to the same packets however the transport cuts it: whole, byte by byte or
// in random pieces (empty ones included), passed as views or as strings the decoder may take
// over.
TEST(PacketDecoder, SameStreamHoweverItIsCut) {
  struct Chunking {
    const char* name;
    std::function<std::size_t(std::mt19937&)> size;
    bool moved;
    int rounds;
  };
  const auto whole = [](std::mt19937&) { return kStream.size(); };
  const auto single = [](std::mt19937&) { return std::size_t{1}; };
  const auto random = [](std::mt19937& rng) { return std::size_t{rng() % 9}; };
  const Chunking cases[] = {
      {"all at once", whole, false, 1},
      {"all at once, moved in", whole, true, 1},
      {"byte by byte", single, false, 1},
      {"byte by byte, moved in", single, true, 1},
      {"random pieces of 0 to 8 bytes", random, false, 200},
      {"random pieces of 0 to 8 bytes, moved in", random, true, 200},
  };
  for (const Chunking& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(42);
    for (int round = 0; round < c.rounds; ++round) {
      PacketDecoder d;
      std::vector<InboundPacket> got;
      for (std::size_t pos = 0; pos < kStream.size();) {
        const std::size_t n = std::min(c.size(rng), kStream.size() - pos);
        if (c.moved) {
          d.Feed(std::string(kStream, pos, n));
        } else {
          d.Feed(std::string_view(kStream).substr(pos, n));
        }
        pos += n;
        for (auto& p : Drain(d)) got.push_back(std::move(p));
      }
      ExpectStreamPackets(got);
      EXPECT_EQ(d.Buffered(), 0u);
    }
  }
}

TEST(PacketDecoder, PartialPacketWaits) {
  PacketDecoder d;
  d.Feed(
      "\x32\x0a\x00\x03"
      "a/b"s);
  auto n = d.Next();
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
  EXPECT_EQ(d.Buffered(), 7u);
  d.Feed(
      "\x00\x09"
      "hi!"s);
  n = d.Next();
  ASSERT_TRUE(n);
  ASSERT_TRUE(*n);
  EXPECT_EQ(std::get<PublishPacket>(**n).payload, "hi!");
}

TEST(PacketDecoder, LargePublishAcrossChunks) {
  const std::string payload(3u << 20, 'p');
  const std::string bytes = fake::PublishBytes("big", payload, 1, 3);
  PacketDecoder d(8u << 20);
  for (std::size_t pos = 0; pos < bytes.size(); pos += 65536) {
    auto n = d.Next();
    ASSERT_TRUE(n);
    ASSERT_FALSE(*n);
    d.Feed(std::string_view(bytes).substr(pos, 65536));
  }
  auto n = d.Next();
  ASSERT_TRUE(n);
  ASSERT_TRUE(*n);
  EXPECT_EQ(std::get<PublishPacket>(**n).payload, payload);
}

TEST(PacketDecoder, MalformedPackets) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"connack too long", "\x20\x03\x00\x00\x00"s, "malformed connack packet"},
      {"connack too short", "\x20\x01\x00"s, "malformed connack packet"},
      {"connack flags", "\x21\x02\x00\x00"s, "malformed connack packet"},
      {"puback length", "\x40\x03\x00\x01\x02"s, "malformed puback packet"},
      {"suback no codes", "\x90\x02\x00\x01"s, "malformed suback packet"},
      {"suback bad code", "\x90\x03\x00\x01\x03"s, "malformed suback packet"},
      {"pingresp body", "\xd0\x01\x00"s, "malformed pingresp packet"},
      {"publish qos 3", "\x36\x05\x00\x01t\x00\x01"s, "malformed publish packet: qos 3"},
      {"publish truncated topic", "\x30\x03\x00\x05t"s,
       "malformed publish packet: truncated topic"},
      {"publish empty topic", "\x30\x02\x00\x00"s, "malformed publish packet: invalid topic name"},
      {"publish wildcard topic", "\x30\x03\x00\x01#"s,
       "malformed publish packet: invalid topic name"},
      {"publish no id", "\x32\x03\x00\x01t"s, "malformed publish packet: missing packet id"},
      {"publish id 0", "\x32\x05\x00\x01t\x00\x00"s, "malformed publish packet: missing packet id"},
      {"length of 5 bytes", "\x30\xff\xff\xff\xff\x01"s,
       "malformed packet: remaining length longer than 4 bytes"},
  };
  for (const auto& c : cases) {
    PacketDecoder d;
    d.Feed(c.bytes);
    auto n = d.Next();
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().text(), c.error) << c.name;
    // The decoder stays failed, whatever comes next.
    d.Feed("\xd0\x00"s);
    auto again = d.Next();
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().text(), c.error) << c.name;
  }
}

TEST(PacketDecoder, UnexpectedPacketTypes) {
  for (int type : {0, 1, 5, 6, 7, 8, 10, 11, 12, 14, 15}) {
    PacketDecoder d;
    // Only the header: the type is rejected before the body arrives.
    d.Feed(std::string{static_cast<char>(type << 4), 0x10});
    auto n = d.Next();
    ASSERT_FALSE(n) << type;
    EXPECT_EQ(n.error().text(), "unexpected packet type " + std::to_string(type));
  }
}

TEST(PacketDecoder, OversizedPacketFailsBeforeItsBody) {
  PacketDecoder d(1000);
  d.Feed("\x30\xe6\x07"s);  // remaining length 998: 1001 bytes in all
  auto n = d.Next();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "packet of 1001 bytes exceeds the limit of 1000 bytes");

  PacketDecoder ok(1000);
  ok.Feed("\x30\xe5\x07"s);  // exactly 1000 bytes: waits for the body
  auto m = ok.Next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
}

TEST(PacketDecoder, IncompleteLengthWaits) {
  PacketDecoder d;
  d.Feed("\x30\x80\x80"s);
  auto n = d.Next();
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
}

TEST(PacketDecoder, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    PacketDecoder d(4096);
    std::string junk(rng() % 64, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    d.Feed(junk);
    for (int i = 0; i < 100; ++i) {
      auto n = d.Next();
      if (!n || !*n) break;
    }
    EXPECT_LE(d.Buffered(), junk.size());
  }
}

}  // namespace
}  // namespace zud::mqtt
