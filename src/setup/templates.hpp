#pragma once
// The service definitions that enrollment writes; the Debian package ships the same unit.

#include <string>
#include <string_view>

namespace zud::setup {

// The systemd unit (unitTemplate) naming the configuration file and the executable.
std::string UnitText(std::string_view configPath, std::string_view exePath);
// The OpenRC init script (initScriptTemplate) naming the executable and the configuration file.
std::string InitScriptText(std::string_view exePath, std::string_view configPath);

}  // namespace zud::setup
