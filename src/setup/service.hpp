#pragma once
// Installing the agent as a service of the host: the executable in a fixed place, a systemd
// unit or an OpenRC init script, and the commands that enable and start the service.

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zud::setup {

inline constexpr std::string_view kServiceName = "zud-agent";
// Where a package installation puts the executable.
inline constexpr std::string_view kPackagedBinary = "/usr/bin/zud-agent";
// Where enrollment copies the executable when no package provides one.
inline constexpr std::string_view kInstalledBinary = "/usr/local/bin/zud-agent";
// Units shipped by a package, consulted in this order.
inline constexpr std::array<std::string_view, 2> kPackagedUnitPaths = {
    "/usr/lib/systemd/system/zud-agent.service", "/lib/systemd/system/zud-agent.service"};
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/zud-agent.service";
inline constexpr std::string_view kInitScriptPath = "/etc/init.d/zud-agent";
inline constexpr mode_t kUnitMode = 0644;
inline constexpr mode_t kInitScriptMode = 0755;
inline constexpr mode_t kBinaryMode = 0755;
inline constexpr std::string_view kOpenRCRunlevel = "default";

// True when the host is served by OpenRC: no systemctl on PATH, but rc-update. Asked afresh on
// every call.
bool usesOpenRC();

// Puts the running executable in its fixed place (unless it runs from there or a package
// provides one) and returns the path the service definition must name.
Expected<std::string> ensureInstalled();

// Replaces dst in one step by a copy of src written to dst + ".tmp" and renamed; a new file
// gets perm less the file-creation mask. The temporary copy is removed when the copy or its close
// fails and stays when the rename fails.
Status copyFile(const std::string& src, const std::string& dst, mode_t perm);

// Writes the unit or init script for exePath unless the host has one already.
Status ensureUnit(const std::string& exePath);

// Registers the service for boot and starts it now.
Status enableService();

}  // namespace zud::setup
