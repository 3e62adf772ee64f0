#pragma once
#include <string>
#include <string_view>

namespace zud {

// An address as it may be shown in the log, on the console or in an error text:
// a password in its user information is replaced by kHiddenPassword. Anything that does not
// look like an address with a password comes back unchanged.
inline constexpr std::string_view kHiddenPassword = "xxxxx";
std::string HidePassword(std::string_view address);

}  // namespace zud
