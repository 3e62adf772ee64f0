#pragma once
// A guard for the URL parser of Boost 1.81.

#include <cctype>
#include <string_view>

namespace zud {

// Whether `text` is a scheme, ":" and one character that cannot begin a path ("h:#",
// "ws:\x10"). Boost.URL 1.81 asserts on such text, and a build without assertions goes on with
// a broken path or refuses it, depending on the character. None has a host, so callers refuse
// it before the parser sees it, alike in every build.
inline bool BreaksUrlParser(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.size() != colon + 2) return false;
  const char last = text.back();
  return !std::isalnum(static_cast<unsigned char>(last)) &&
         std::string_view("-._~!$&'()*+,;=:@/%").find(last) == std::string_view::npos;
}

}  // namespace zud
