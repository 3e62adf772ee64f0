#include "i18n/i18n.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace zud::i18n {
namespace {

// Non-ASCII characters of the German texts and their ASCII spelling. No source is the start of
// another, so the order does not matter.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTransliteration{{
    {"\u00e4", "ae"},
    {"\u00f6", "oe"},
    {"\u00fc", "ue"},
    {"\u00c4", "Ae"},
    {"\u00d6", "Oe"},
    {"\u00dc", "Ue"},
    {"\u00df", "ss"},
    {"\u2026", "..."},
    {"\u201e", "\""},
    {"\u201c", "\""},
    {"\u201d", "\""},
    {"\u201a", "'"},
    {"\u2018", "'"},
    {"\u2019", "'"},
    {"\u00d7", "x"},
    {"\u2192", "->"},
    {"\u00b7", "-"},
    {"\u00a0", " "},
}};

}  // namespace

std::string langOf(std::string_view locale) {
  const std::string lower = LowerASCII(locale);
  if (lower == "de" || lower.starts_with("de_") || lower.starts_with("de-")) return "de";
  return "en";
}

std::string Lang() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    const std::string_view trimmed = TrimSpace(value != nullptr ? value : "");
    if (!trimmed.empty()) return langOf(trimmed);
  }
  return "en";
}

std::string T(std::string_view en, std::string_view de) { return ASCII(TUtf8(en, de)); }

std::string TUtf8(std::string_view en, std::string_view de) {
  return std::string(Lang() == "de" ? de : en);
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ASCII(std::string_view s) {
  if (isASCII(s)) return std::string(s);
  std::string spelled;
  spelled.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    bool replaced = false;
    if (static_cast<unsigned char>(s[pos]) >= 0x80) {
      for (const auto& [from, to] : kTransliteration) {
        if (s.substr(pos).starts_with(from)) {
          spelled += to;
          pos += from.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) spelled += s[pos++];
  }
  if (isASCII(spelled)) return spelled;

  std::string kept;
  kept.reserve(spelled.size());
  for (std::size_t pos = 0; pos < spelled.size();) {
    const unicode::Rune r = unicode::Decode(spelled, pos);
    if (r.valid && r.code <= 0x7F) kept += static_cast<char>(r.code);
    pos += r.size;
  }
  return kept;
}

}  // namespace zud::i18n
