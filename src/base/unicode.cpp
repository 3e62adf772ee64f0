#include "base/unicode.hpp"

#include <algorithm>
#include <span>

#include "base/unicode_tables.hpp"

namespace zud::unicode {
namespace {

bool inRanges(std::span<const tables::CodeRange> ranges, char32_t c) {
  // The first range whose end is not below c is the only one that can hold it.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                             [](const tables::CodeRange& r, char32_t v) { return r.hi < v; });
  return it != ranges.end() && it->lo <= c;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune Decode(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kReplacement, 0, false};
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = at(0);
  const Rune invalid{kReplacement, 1, false};

  if (b0 < 0x80) return {b0, 1, true};
  if (b0 < 0xC2) return invalid;  // continuation byte or overlong two-byte start
  if (b0 < 0xE0) {
    if (left < 2 || !isContinuation(at(1))) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || at(1) < lo || at(1) > hi || !isContinuation(at(2))) return invalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3,
            true};
  }
  if (b0 < 0xF5) {
    // Excludes overlong forms (F0) and code points above U+10FFFF (F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || at(1) < lo || at(1) > hi || !isContinuation(at(2)) || !isContinuation(at(3)))
      return invalid;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                                  (at(3) & 0x3F)),
            4, true};
  }
  return invalid;
}

bool IsPrint(char32_t c) { return c == U' ' || inRanges(tables::kPrintRanges, c); }

bool IsSpace(char32_t c) { return inRanges(tables::kSpaceRanges, c); }

bool HasControl(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace zud::unicode
