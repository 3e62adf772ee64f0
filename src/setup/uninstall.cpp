#include "setup/uninstall.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "exec/program.hpp"
#include "i18n/i18n.hpp"
#include "setup/console.hpp"
#include "setup/files.hpp"
#include "setup/service.hpp"
#include "spool/spool.hpp"

namespace zud::setup {

namespace {

constexpr std::string_view kConfigDir = "/etc/zud-agent";

// Runs a command with its output discarded; removal does not care how it went.
void runIgnored(std::string_view program, const std::vector<std::string>& args) {
  (void)exec::RunProgram(program, args, exec::Capture::None);
}

}  // namespace

void disableService() {
  const std::string name(kServiceName);
  if (usesOpenRC()) {
    runIgnored("rc-service", {name, "stop"});
    runIgnored("rc-update", {"del", name, std::string(kOpenRCRunlevel)});
    return;
  }
  runIgnored("systemctl", {"disable", "--now", name});
}

Status Uninstall() {
  if (::geteuid() != 0) return Fail("uninstall benötigt root (sudo zud-agent uninstall)");

  disableService();

  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(kConfigDir), ignored);
  // Results still waiting there would go to a server that has forgotten this host.
  std::filesystem::remove_all(std::filesystem::path(spool::kDefaultDir), ignored);

  // Only the unit that enrollment wrote goes; a package's unit stays with the package.
  if (PathExists(kUnitPath)) {
    std::filesystem::remove(std::filesystem::path(kUnitPath), ignored);
    runIgnored("systemctl", {"daemon-reload"});
  }

  // A running copy of this very file is not affected by its removal.
  std::filesystem::remove(std::filesystem::path(kInstalledBinary), ignored);

  PrintLine(i18n::T("zud-agent removed. If installed via apt: `apt remove zud-agent`.",
                    "zud-agent entfernt. Falls per apt installiert: `apt remove zud-agent`."));
  PrintLine(i18n::T("Afterwards delete the server entry in the ZUD web interface.",
                    "Den Server-Eintrag in ZUD anschließend über die Oberfläche löschen."));
  return {};
}

}  // namespace zud::setup
