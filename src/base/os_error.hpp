#pragma once
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zud {

// The system's description of an errno value, first letter in lower case like every error text
// of the agent ("no such file or directory"); "errno N" for a value the system does not know.
std::string ErrnoText(int err);

// "<op> <path>: <reason>", the form every failed file operation's error takes.
Error FileError(std::string_view op, std::string_view path, int err);

}  // namespace zud
