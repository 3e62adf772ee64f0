#include "wire/token.hpp"

#include <array>
#include <cstdint>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"

namespace zud::wire {
namespace {

constexpr std::array<json::Field<TokenPayload>, 3> kPayloadFields{{
    {"u", &TokenPayload::AgentID},
    {"k", &TokenPayload::Secret},
    {"f", &TokenPayload::Fingerprint},
}};

// Six-bit value of each alphabet character, -1 for all others.
constexpr std::array<std::int8_t, 256> makeAlphabet() {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  const std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < chars.size(); ++i) {
    t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kAlphabet = makeAlphabet();

}  // namespace

Expected<std::string> DecodeBase64URL(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;  // characters in the current group of four
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    const int v = kAlphabet[c];
    if (v < 0) {
      const auto bad = text.substr(i, unicode::Decode(text, i).size);
      return Fail(Format("ungültiges base64-zeichen %q an position %d", bad, i));
    }
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  switch (count) {
    case 1:
      return Fail("unvollständige base64-gruppe am ende");
    case 2:
      out += static_cast<char>(bits >> 4);
      break;
    case 3:
      out += static_cast<char>(bits >> 10);
      out += static_cast<char>(bits >> 2);
      break;
    default:
      break;
  }
  return out;
}

Expected<TokenPayload> ParseToken(std::string_view text) {
  if (!text.starts_with(kTokenPrefix)) return Fail("kein ZUD-Agent-Token (Präfix zuda1. fehlt)");
  auto raw = DecodeBase64URL(text.substr(kTokenPrefix.size()));
  if (!raw) return Fail(Errorf("token dekodieren: %w", raw.error()));
  auto payload = json::Decode<TokenPayload>(*raw, kPayloadFields);
  if (!payload) return Fail(Errorf("token lesen: %w", payload.error()));
  if (payload->AgentID.empty() || payload->Secret.empty()) return Fail("unvollständiges Token");
  return payload;
}

}  // namespace zud::wire
