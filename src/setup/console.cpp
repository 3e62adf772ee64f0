#include "setup/console.hpp"

#include <iostream>

namespace zud::setup {

void PrintLine(std::string_view text) { std::cout << text << '\n' << std::flush; }

}  // namespace zud::setup
