// Writes the systemd unit that the packages ship: the template that enrollment fills, naming the
// package's executable and the fixed configuration path, with a reload line of its own.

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
  std::string text = zud::setup::UnitText(zud::config::kConfigPath, zud::setup::kPackagedBinary);
  // `systemctl reload` asks for the restart into the executable on disk that the package's
  // upgrade asks for (SIGHUP). The unit written by enrollment stays as it is.
  const std::string start = "ExecStart=" + std::string(zud::setup::kPackagedBinary) + " run\n";
  const auto at = text.find(start);
  if (at == std::string::npos) {
    std::fprintf(stderr, "%s: no ExecStart line in the unit\n", argv[0]);
    return 1;
  }
  text.insert(at + start.size(), "ExecReload=/bin/kill -HUP $MAINPID\n");
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
