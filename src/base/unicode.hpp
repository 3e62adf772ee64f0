#pragma once
// UTF-8 decoding and the Unicode properties the agent's quoting rules need.
// The property tables are generated at build time from the Unicode Character Database.

#include <cstddef>
#include <string_view>

namespace zud::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t code;     // kReplacement for an invalid byte
  std::size_t size;  // bytes consumed, at least 1 when input is not empty
  bool valid;        // false when the byte at the position starts no valid UTF-8 sequence
};

// Decodes the character starting at s[pos]; an invalid sequence yields one byte.
Rune Decode(std::string_view s, std::size_t pos);

// General categories L, M, N, P, S, or the ASCII space.
bool IsPrint(char32_t c);
// The White_Space property.
bool IsSpace(char32_t c);

// Whether s holds an ASCII control character (0x00 to 0x1F, or DEL): such text must never be
// written into a request line or a header.
bool HasControl(std::string_view s);

}  // namespace zud::unicode
