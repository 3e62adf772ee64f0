#pragma once
#include <string_view>

namespace zud::setup {

// Writes one console line for the administrator to standard output and flushes it at once, so
// it stays in order with the log lines that the logger writes to the same stream.
void PrintLine(std::string_view text);

}  // namespace zud::setup
