#include "setup/templates.hpp"

#include "base/format.hpp"

namespace zud::setup {

namespace {

// The first "%s" takes the documentation address, the second the configuration path, the third
// the executable path.
constexpr std::string_view unitTemplate =
    "[Unit]\n"
    "Description=ZUD Remote Agent (verbindet diesen Server ausgehend mit dem ZUD-Server)\n"
    "Documentation=%s\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "# Ohne Enrollment (Konfiguration) startet der Dienst nicht.\n"
    "ConditionPathExists=%s\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=%s run\n"
    "Restart=always\n"
    "RestartSec=10\n"
    "# Der Agent führt Verwaltungs-Kommandos des ZUD-Servers als root aus\n"
    "# (Paketverwaltung, Docker, Firewall) - wie eine SSH-Root-Session.\n"
    "User=root\n"
    "ProtectHostname=no\n"
    "NoNewPrivileges=no\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The first "%s" takes the executable path, the second the configuration path.
constexpr std::string_view initScriptTemplate =
    "#!/sbin/openrc-run\n"
    "name=\"zud-agent\"\n"
    "description=\"ZUD Remote Agent\"\n"
    "\n"
    "command=\"%s\"\n"
    "command_args=\"run\"\n"
    "output_log=\"/var/log/zud-agent.log\"\n"
    "error_log=\"/var/log/zud-agent.log\"\n"
    "\n"
    "# supervise-daemon: nur damit wirkt der Wiederanlauf (Gegenstueck zu\n"
    "# Restart=always in der systemd-Unit).\n"
    "supervisor=\"supervise-daemon\"\n"
    "pidfile=\"/run/supervise-zud-agent.pid\"\n"
    "respawn_delay=10\n"
    "respawn_max=0\n"
    "\n"
    "depend() {\n"
    "\tneed net\n"
    "}\n"
    "\n"
    "start_pre() {\n"
    "\tif [ ! -e %s ]; then\n"
    "\t\teerror \"zud-agent ist noch nicht eingerichtet (zud-agent enroll <url> <token>).\"\n"
    "\t\treturn 1\n"
    "\tfi\n"
    "}\n";

}  // namespace

std::string UnitText(std::string_view configPath, std::string_view exePath) {
  return Format(unitTemplate, std::string_view(ZUD_DOC_URL), configPath, exePath);
}

std::string InitScriptText(std::string_view exePath, std::string_view configPath) {
  return Format(initScriptTemplate, exePath, configPath);
}

}  // namespace zud::setup
