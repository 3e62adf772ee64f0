#pragma once
// Small text helpers shared across modules.

#include <string>
#include <string_view>

namespace zud {

// The text without Unicode white space at both ends (invalid bytes count as non-space).
std::string_view TrimSpace(std::string_view s);

// The text with the ASCII letters A-Z in lower case; every other byte as it is.
std::string LowerASCII(std::string_view s);

// The text with its first byte in lower case when that is an ASCII capital: system
// descriptions ("No such file or directory") written the way every error text starts.
std::string LowerFirst(std::string s);

}  // namespace zud
