#include "base/text.hpp"

#include "base/unicode.hpp"

namespace zud {
namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const unicode::Rune r = unicode::Decode(s, begin);
    if (!r.valid || !unicode::IsSpace(r.code)) break;
    begin += r.size;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const unicode::Rune r = unicode::Decode(s, pos);
    pos += r.size;
    if (!r.valid || !unicode::IsSpace(r.code)) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = lowerASCII(s[0]);
  return s;
}

}  // namespace zud
