// The MQTT packet decoder as the session's reader drives it: arbitrary bytes in arbitrary chunk
// splits. The first byte chooses the chunk sizes and the packet limit.
#include "fuzz/fuzz.hpp"
#include "mqtt/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  std::string_view in = fuzz::AsText(data, size);
  const std::uint8_t control = fuzz::TakeByte(in);
  const std::size_t chunk = (control & 0x0f) + 1;
  const std::size_t limit = (control & 0x10) ? 64 : mqtt::kMaxInboundPacket;
  const bool handOver = control & 0x20;  // feed owned chunks (the zero-copy path)

  mqtt::PacketDecoder decoder(limit);
  std::size_t fed = 0;
  while (fed < in.size()) {
    const auto piece = in.substr(fed, chunk);
    fed += piece.size();
    if (handOver) {
      decoder.Feed(std::string(piece));
    } else {
      decoder.Feed(piece);
    }
    for (;;) {
      auto next = decoder.Next();
      if (!next) {
        fuzz::Require(!decoder.Next(), "a failed decoder stays failed");
        return 0;
      }
      if (!*next) break;
      if (const auto* p = std::get_if<mqtt::PublishPacket>(&**next)) {
        fuzz::Require(p->qos <= 2 && !p->topic.empty(), "publish fields in range");
        fuzz::Require(p->qos == 0 || p->packetId != 0, "publish at qos 1 or 2 has an id");
        fuzz::Require(p->topic.size() + p->payload.size() <= limit, "publish within the limit");
        // What was decoded encodes again, as the client publishes, to a packet that decodes to
        // the same.
        auto again = mqtt::Publication::Make(p->topic, p->qos, p->retained, p->payload);
        fuzz::Require(again.has_value(), "decoded publish encodes");
        const mqtt::Publication& pub = **again;
        fuzz::Require(pub.Topic() == p->topic && pub.Payload() == p->payload &&
                          pub.Qos() == p->qos && pub.Retained() == p->retained,
                      "publication keeps its fields");
        mqtt::PacketDecoder check;
        check.Feed(pub.Head(p->packetId, p->duplicate));
        check.Feed(pub.Payload());
        auto round = check.Next();
        fuzz::Require(round && *round, "encoded publish decodes");
        const auto& q = std::get<mqtt::PublishPacket>(**round);
        fuzz::Require(q.topic == p->topic && q.payload == p->payload && q.qos == p->qos &&
                          q.packetId == p->packetId && q.retained == p->retained &&
                          q.duplicate == p->duplicate,
                      "publish round trip");
      }
    }
    fuzz::Require(decoder.Buffered() <= limit + 5 + chunk, "buffer bounded by the limit");
  }
  return 0;
}
