// The JSON writer: strings with their escapes, objects of members, and their sizes.
#include "base/json.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

// The scan for bytes that need attention takes 16 bytes at a time with SSE2 (x86_64) or NEON
// (aarch64), 8 otherwise. ZUD_JSON_PORTABLE forces the 8-byte scan, so that it is tested on
// every machine (tests/base_json).
#if defined(__SSE2__) && !defined(ZUD_JSON_PORTABLE)
#define ZUD_JSON_SSE2 1
#include <emmintrin.h>
#elif defined(__ARM_NEON) && !defined(ZUD_JSON_PORTABLE)
#define ZUD_JSON_NEON 1
#include <arm_neon.h>
#endif

#include "base/unicode.hpp"

namespace zud::json {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// For each byte: 0 copied as is, 1 needs an escape, 2 starts a multi-byte UTF-8 sequence (or
// is invalid) and is looked at by the decoder.
constexpr std::array<std::uint8_t, 256> makeClassTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = makeClassTable();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Marks (high bit of a byte) the bytes of w that need attention: a high bit, a control
// character, or one of " \ < > &. The lowest mark is exact; marks above it may be spurious
// (a borrow of the subtraction tricks), which only matters for "where", not "whether".
inline std::uint64_t wordMarks(std::uint64_t w) {
  const auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const auto bytesEqual = [&](unsigned char c) { return zeroBytes(w ^ (kOnes * c)); };
  const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHighs;
  return (w & kHighs) | below20 | bytesEqual('"') | bytesEqual('\\') | bytesEqual('<') |
         bytesEqual('>') | bytesEqual('&');
}

// The length of the run at the start of p (n bytes) that needs no attention, found 16 bytes at
// a time where the machine has SSE2 or NEON and 8 at a time otherwise. Up to 7 bytes at the end
// are left for the caller to look at one by one.
inline std::size_t plainRun(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(ZUD_JSON_SSE2)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i specials[] = {_mm_set1_epi8('"'), _mm_set1_epi8('\\'), _mm_set1_epi8('<'),
                              _mm_set1_epi8('>'), _mm_set1_epi8('&')};
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed compare: bytes with the high bit set count as negative, so they are caught too.
    __m128i m = _mm_cmplt_epi8(v, space);
    for (const __m128i& s : specials) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, s));
    if (const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(bits));
    }
  }
#elif defined(ZUD_JSON_NEON)
  const uint8x16_t space = vdupq_n_u8(0x20);
  const uint8x16_t high = vdupq_n_u8(0x80);
  const uint8x16_t specials[] = {vdupq_n_u8('"'), vdupq_n_u8('\\'), vdupq_n_u8('<'),
                                 vdupq_n_u8('>'), vdupq_n_u8('&')};
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t v = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + i));
    // Unsigned compares: control characters below 0x20 and bytes from 0x80 on.
    uint8x16_t m = vorrq_u8(vcltq_u8(v, space), vcgeq_u8(v, high));
    for (const uint8x16_t& s : specials) m = vorrq_u8(m, vceqq_u8(v, s));
    // Four bits per byte, in memory order: the narrowing shift packs the 16 flags into 64 bits.
    const std::uint64_t bits =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0);
    if (bits != 0) return i + static_cast<std::size_t>(std::countr_zero(bits)) / 4;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (const std::uint64_t marks = wordMarks(w); marks != 0) {
      // The first byte in memory is the lowest one on little-endian machines.
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(marks)
                                                                 : std::countl_zero(marks);
      return i + static_cast<std::size_t>(bit) / 8;
    }
  }
  return i;
}

// The escaped form of each byte that needs one: length and text.
struct Escape {
  std::uint8_t size = 0;
  char text[6] = {};
};

constexpr std::array<Escape, 256> makeEscapeTable() {
  std::array<Escape, 256> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    if (kClass[c] != 1) continue;
    t[c] = Escape{6, {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}};
  }
  const auto shortForm = [&](unsigned char c, char letter) { t[c] = Escape{2, {'\\', letter}}; };
  shortForm('"', '"');
  shortForm('\\', '\\');
  shortForm('\b', 'b');
  shortForm('\f', 'f');
  shortForm('\n', 'n');
  shortForm('\r', 'r');
  shortForm('\t', 't');
  return t;
}
constexpr auto kEscape = makeEscapeTable();

// Walks text as a JSON string body and tells the sink what to write: runs copied as they are
// (`Copy`) and replacements (`Put`). One walk serves both for measuring and for writing, so the
// two always agree.
template <class Sink>
void scanString(std::string_view text, Sink& sink) {
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t runStart = 0;
  std::size_t i = 0;
  const auto replace = [&](std::size_t width, const char* with, std::size_t size) {
    sink.Copy(data + runStart, i - runStart);
    sink.Put(with, size);
    runStart = i += width;
  };
  while (i < n) {
    i += plainRun(data + i, n - i);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(data[i]);
    const std::uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      // Escapes often come in runs (binary output): stay here while they last.
      sink.Copy(data + runStart, i - runStart);
      do {
        sink.Put(kEscape[c].text, kEscape[c].size);
        if (++i == n) break;
        c = static_cast<unsigned char>(data[i]);
      } while (kClass[c] == 1);
      runStart = i;
      continue;
    }
    // Two-byte characters (most accented letters) are checked here without the decoder.
    if (c >= 0xC2 && c < 0xE0 && i + 1 < n &&
        (static_cast<unsigned char>(data[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    const auto r = unicode::Decode(text, i);
    if (!r.valid) {
      replace(1, kReplacementUtf8.data(), kReplacementUtf8.size());
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      // Valid JSON, but they end lines in JavaScript.
      replace(r.size, r.code == 0x2028 ? "\\u2028" : "\\u2029", 6);
    } else {
      i += r.size;
    }
  }
  sink.Copy(data + runStart, n - runStart);
}

struct Measure {
  std::size_t size = 0;
  void Copy(const char*, std::size_t n) { size += n; }
  void Put(const char*, std::size_t n) { size += n; }
};

// Writes into room measured beforehand.
struct Write {
  char* at;
  void Copy(const char* p, std::size_t n) {
    std::memcpy(at, p, n);
    at += n;
  }
  void Put(const char* p, std::size_t n) {
    // Most escapes are six bytes long: a copy of fixed size is cheaper than a call.
    if (n == 6) {
      std::memcpy(at, p, 6);
    } else {
      std::memcpy(at, p, n);
    }
    at += n;
  }
};

std::size_t valueSize(const Value& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) return StringSize(*text);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? 4 : 5;
  return std::to_string(std::get<std::int64_t>(value)).size();
}

void appendValue(std::string& out, const Value& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    AppendString(out, *text);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    out += *flag ? "true" : "false";
  } else {
    out += std::to_string(std::get<std::int64_t>(value));
  }
}

bool isEmpty(const Value& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) return text->empty();
  if (const auto* flag = std::get_if<bool>(&value)) return !*flag;
  return std::get<std::int64_t>(value) == 0;
}

}  // namespace

std::size_t StringSize(std::string_view text) {
  Measure m;
  scanString(text, m);
  return m.size + 2;
}

void AppendString(std::string& out, std::string_view text) {
  const std::size_t size = StringSize(text);
  // Grows the text by exactly what is written: a large output costs one allocation at most.
  const std::size_t before = out.size();
  out.resize_and_overwrite(before + size, [&](char* p, std::size_t) {
    Write w{p + before};
    *w.at++ = '"';
    scanString(text, w);
    *w.at++ = '"';
    return before + size;
  });
}

std::size_t ObjectSize(std::span<const Member> members, Layout layout) {
  const bool indented = layout == Layout::Indented;
  std::size_t size = 2;
  std::size_t written = 0;
  for (const auto& m : members) {
    if (m.omitEmpty && isEmpty(m.value)) continue;
    size += (written++ ? 1 : 0) + (indented ? 3 : 0) + StringSize(m.key) + (indented ? 2 : 1) +
            valueSize(m.value);
  }
  if (indented && written) ++size;
  return size;
}

void WriteObject(std::string& out, std::span<const Member> members, Layout layout) {
  const bool indented = layout == Layout::Indented;
  out += '{';
  bool first = true;
  for (const auto& m : members) {
    if (m.omitEmpty && isEmpty(m.value)) continue;
    if (!first) out += ',';
    first = false;
    if (indented) out += "\n  ";
    AppendString(out, m.key);
    out += indented ? ": " : ":";
    appendValue(out, m.value);
  }
  if (indented && !first) out += '\n';
  out += '}';
}
}  // namespace zud::json
