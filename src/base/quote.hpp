#pragma once
#include <string>
#include <string_view>

namespace zud {

// The text in double quotes with escapes ("%q"): \" and \\; \a \b \f \n \r \t \v;
// \xNN for other bytes below 0x20, for 0x7F and for bytes that are not valid UTF-8;
// \uNNNN or \UNNNNNNNN for other characters that are not printable; printable characters as is.
std::string Quote(std::string_view s);

}  // namespace zud
