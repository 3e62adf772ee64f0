#include "mqtt/codec.hpp"

#include <algorithm>
#include <limits>

#include "base/format.hpp"

namespace zud::mqtt {
namespace {

enum PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kSubscribe = 8,
  kSuback = 9,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

constexpr std::size_t kMaxString = std::numeric_limits<std::uint16_t>::max();

void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

Status putString(std::string& out, std::string_view s, std::string_view what) {
  if (s.size() > kMaxString) {
    return Fail(Format("%s is longer than 65535 bytes", what));
  }
  putU16(out, static_cast<std::uint16_t>(s.size()));
  out.append(s);
  return {};
}

void putRemainingLength(std::string& out, std::size_t n) {
  do {
    auto digit = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (n > 0);
}

// Fixed header plus variable part, with the remaining length checked against the format's limit.
Expected<std::string> framed(std::uint8_t first, std::string_view body) {
  const std::size_t len = body.size();
  if (len > kMaxRemainingLength) {
    return Fail(Format("packet of %d bytes is larger than MQTT allows", len));
  }
  std::string out;
  out.reserve(len + 5);
  out.push_back(static_cast<char>(first));
  putRemainingLength(out, len);
  out.append(body);
  return out;
}

// Reads big-endian integers and length-prefixed strings from a packet body.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool u8(std::uint8_t& v) {
    if (data_.size() - pos_ < 1) return false;
    v = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (data_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data_[pos_]) << 8) |
                                   static_cast<std::uint8_t>(data_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool str(std::string& s) {
    std::uint16_t n = 0;
    if (!u16(n) || data_.size() - pos_ < n) return false;
    s.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  std::string_view rest() const { return data_.substr(pos_); }
  bool empty() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace

Expected<std::string> EncodeConnect(const ConnectPacket& p) {
  const bool v31 = p.level == ProtocolLevel::kMqtt31;
  std::string body;
  body.reserve(64 + p.clientId.size() + p.username.size() + p.password.size() +
               (p.will ? p.will->topic.size() + p.will->payload.size() : 0));
  if (auto s = putString(body, v31 ? "MQIsdp" : "MQTT", "protocol name"); !s)
    return Fail(s.error());
  body.push_back(static_cast<char>(p.level));

  const bool sendUser = !p.username.empty();
  std::uint8_t flags = 0;
  if (p.cleanSession) flags |= 0x02;
  if (p.will) {
    if (p.will->qos > 2) return Fail("will qos must be 0, 1 or 2");
    flags |= 0x04;
    flags |= static_cast<std::uint8_t>(p.will->qos << 3);
    if (p.will->retained) flags |= 0x20;
  }
  if (sendUser) flags |= 0x80 | 0x40;
  body.push_back(static_cast<char>(flags));
  putU16(body, p.keepAlive);

  if (auto s = putString(body, p.clientId, "client identifier"); !s) return Fail(s.error());
  if (p.will) {
    if (auto s = putString(body, p.will->topic, "will topic"); !s) return Fail(s.error());
    if (auto s = putString(body, p.will->payload, "will message"); !s) return Fail(s.error());
  }
  if (sendUser) {
    if (auto s = putString(body, p.username, "user name"); !s) return Fail(s.error());
    if (auto s = putString(body, p.password, "password"); !s) return Fail(s.error());
  }
  return framed(kConnect << 4, body);
}

Expected<PublicationPtr> Publication::Make(std::string_view topic, std::uint8_t qos, bool retained,
                                           std::size_t payloadSize,
                                           const std::function<void(std::string&)>& appendPayload) {
  if (qos > 2) return Fail("publish qos must be 0, 1 or 2");
  if (topic.size() > kMaxString) return Fail("topic is longer than 65535 bytes");
  const std::size_t idSize = qos > 0 ? 2 : 0;
  const std::size_t len = 2 + topic.size() + idSize + payloadSize;
  if (len > kMaxRemainingLength) {
    return Fail(Format("packet of %d bytes is larger than MQTT allows", len));
  }
  std::shared_ptr<Publication> p(new Publication());
  std::string& out = p->bytes_;
  out.reserve(len + 5);
  out.push_back(static_cast<char>((kPublish << 4) | static_cast<std::uint8_t>(qos << 1) |
                                  (retained ? 1 : 0)));
  putRemainingLength(out, len);
  putU16(out, static_cast<std::uint16_t>(topic.size()));
  p->topicAt_ = out.size();
  p->topicSize_ = topic.size();
  out.append(topic);
  if (idSize) putU16(out, 0);
  p->headSize_ = out.size();
  p->qos_ = qos;
  appendPayload(out);
  if (out.size() != p->headSize_ + payloadSize) {
    return Fail(Format("publication payload of %d bytes instead of the %d announced",
                       out.size() - p->headSize_, payloadSize));
  }
  return p;
}

Expected<PublicationPtr> Publication::Make(std::string_view topic, std::uint8_t qos, bool retained,
                                           std::string_view payload) {
  return Make(topic, qos, retained, payload.size(), [&](std::string& out) { out.append(payload); });
}

std::string Publication::Head(std::uint16_t packetId, bool duplicate) const {
  std::string head = bytes_.substr(0, headSize_);
  if (duplicate) head[0] = static_cast<char>(static_cast<std::uint8_t>(head[0]) | kPublishDupFlag);
  if (qos_ > 0) {
    head[headSize_ - 2] = static_cast<char>(packetId >> 8);
    head[headSize_ - 1] = static_cast<char>(packetId & 0xff);
  }
  return head;
}

std::string EncodePuback(std::uint16_t packetId) {
  std::string out{static_cast<char>(kPuback << 4), 2};
  putU16(out, packetId);
  return out;
}

Expected<std::string> EncodeSubscribe(std::uint16_t packetId, std::string_view topicFilter,
                                      std::uint8_t qos) {
  if (qos > 2) return Fail("subscribe qos must be 0, 1 or 2");
  if (packetId == 0) return Fail("subscribe needs a packet id");
  std::string body;
  putU16(body, packetId);
  if (auto s = putString(body, topicFilter, "topic filter"); !s) return Fail(s.error());
  body.push_back(static_cast<char>(qos));
  // SUBSCRIBE carries the fixed flags 0010.
  return framed((kSubscribe << 4) | 0x02, body);
}

std::string EncodePingreq() { return std::string{static_cast<char>(kPingreq << 4), 0}; }

std::string EncodeDisconnect() { return std::string{static_cast<char>(kDisconnect << 4), 0}; }

PacketDecoder::PacketDecoder(std::size_t maxPacketSize)
    : maxPacketSize_(std::min(maxPacketSize, kMaxInboundPacket)) {}

void PacketDecoder::Feed(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  // Drop what has been consumed before growing the buffer, so it never holds more than one
  // partial packet plus the new bytes.
  if (offset_ > 0) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

void PacketDecoder::Feed(std::string&& bytes) {
  if (failed_ || bytes.empty()) return;
  if (Buffered() == 0) {
    buffer_ = std::move(bytes);
    offset_ = 0;
    return;
  }
  Feed(std::string_view(bytes));
}

Expected<std::optional<InboundPacket>> PacketDecoder::Next() {
  if (failed_) return Fail(*failed_);
  const std::string_view data = std::string_view(buffer_).substr(offset_);
  if (data.empty()) return std::nullopt;

  // Remaining length: 1 to 4 bytes, 7 bits each, least significant first.
  std::size_t length = 0;
  std::size_t headerSize = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == 4) {
      failed_ = Error("malformed packet: remaining length longer than 4 bytes");
      return Fail(*failed_);
    }
    if (1 + i >= data.size()) return std::nullopt;  // the length is not complete yet
    const auto digit = static_cast<std::uint8_t>(data[1 + i]);
    length |= static_cast<std::size_t>(digit & 0x7f) << (7 * i);
    if ((digit & 0x80) == 0) {
      headerSize = 2 + i;
      break;
    }
  }
  if (headerSize + length > maxPacketSize_) {
    failed_ = Error(Format("packet of %d bytes exceeds the limit of %d bytes", headerSize + length,
                           maxPacketSize_));
    return Fail(*failed_);
  }
  // Reject an unknown packet type before waiting for its body.
  const auto first = static_cast<std::uint8_t>(data[0]);
  switch (first >> 4) {
    case kConnack:
    case kPublish:
    case kPuback:
    case kSuback:
    case kPingresp:
      break;
    default:
      failed_ = Error(Format("unexpected packet type %d", first >> 4));
      return Fail(*failed_);
  }
  const std::size_t total = headerSize + length;
  if (data.size() < total) {
    // Room for the whole packet at once: growing step by step would copy it repeatedly and
    // leave up to twice its size allocated.
    buffer_.reserve(offset_ + total);
    return std::nullopt;
  }

  std::size_t payloadSize = 0;
  auto packet = parse(first, data.substr(headerSize, length), payloadSize);
  if (!packet) {
    failed_ = packet.error();
    return Fail(*failed_);
  }
  if (auto* publish = std::get_if<PublishPacket>(&*packet)) {
    const std::size_t end = offset_ + total;
    if (offset_ == 0 && end == buffer_.size()) {
      // The packet is all that is buffered: its payload takes the buffer over.
      buffer_.erase(0, total - payloadSize);
      publish->payload = std::move(buffer_);
      buffer_ = std::string();
      return std::optional<InboundPacket>(std::move(*packet));
    }
    publish->payload.assign(buffer_, end - payloadSize, payloadSize);
  }
  offset_ += total;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
    // Give back the room a large packet took.
    if (buffer_.capacity() > (1u << 20)) std::string().swap(buffer_);
  }
  return std::optional<InboundPacket>(std::move(*packet));
}

Expected<InboundPacket> PacketDecoder::parse(std::uint8_t first, std::string_view body,
                                             std::size_t& payloadSize) {
  const std::uint8_t type = first >> 4;
  const std::uint8_t flags = first & 0x0f;
  Reader r(body);
  switch (type) {
    case kConnack: {
      ConnackPacket p;
      std::uint8_t ack = 0;
      if (flags != 0 || body.size() != 2 || !r.u8(ack) || !r.u8(p.returnCode)) {
        return Fail("malformed connack packet");
      }
      p.sessionPresent = (ack & 0x01) != 0;
      return p;
    }
    case kPuback: {
      PubackPacket p;
      if (flags != 0 || body.size() != 2 || !r.u16(p.packetId)) {
        return Fail("malformed puback packet");
      }
      return p;
    }
    case kSuback: {
      SubackPacket p;
      if (flags != 0 || body.size() < 3 || !r.u16(p.packetId)) {
        return Fail("malformed suback packet");
      }
      for (const char c : r.rest()) {
        const auto code = static_cast<std::uint8_t>(c);
        if (code > 2 && code != 0x80) return Fail("malformed suback packet");
        p.returnCodes.push_back(code);
      }
      return p;
    }
    case kPingresp:
      if (flags != 0 || !body.empty()) return Fail("malformed pingresp packet");
      return PingrespPacket{};
    case kPublish: {
      PublishPacket p;
      p.duplicate = (flags & kPublishDupFlag) != 0;
      p.qos = (flags >> 1) & 0x03;
      p.retained = (flags & 0x01) != 0;
      if (p.qos == 3) return Fail("malformed publish packet: qos 3");
      if (!r.str(p.topic)) return Fail("malformed publish packet: truncated topic");
      if (p.topic.empty() ||
          p.topic.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
        return Fail("malformed publish packet: invalid topic name");
      }
      if (p.qos > 0 && (!r.u16(p.packetId) || p.packetId == 0)) {
        return Fail("malformed publish packet: missing packet id");
      }
      payloadSize = r.rest().size();
      return p;
    }
    default:
      return Fail(Format("unexpected packet type %d", type));
  }
}

}  // namespace zud::mqtt
