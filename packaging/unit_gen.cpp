// Writes the systemd unit that the Debian package ships: the template that enrollment fills,
// naming the package's executable and the fixed configuration path.

#include <cstdio>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "setup/service.hpp"
#include "setup/templates.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  const std::string text =
      zud::setup::UnitText(zud::config::kConfigPath, zud::setup::kPackagedBinary);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
