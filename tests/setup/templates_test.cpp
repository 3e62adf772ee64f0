// The service definitions are compared to the byte: systemd and OpenRC parse them, and an
// administrator compares them with what the documentation shows.

#include <gtest/gtest.h>

#include <string>

#include "setup/templates.hpp"

namespace zud::setup {
namespace {

TEST(UnitText, MatchesTemplateToTheByte) {
  const std::string expected =
      "[Unit]\n"
      "Description=ZUD Remote Agent (verbindet diesen Server ausgehend mit dem ZUD-Server)\n"
      "Documentation=" ZUD_DOC_URL
      "\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "# Ohne Enrollment (Konfiguration) startet der Dienst nicht.\n"
      "ConditionPathExists=/etc/zud-agent/agent.json\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=/usr/local/bin/zud-agent run\n"
      "Restart=always\n"
      "RestartSec=10\n"
      "# Der Agent f\xc3\xbchrt Verwaltungs-Kommandos des ZUD-Servers als root aus\n"
      "# (Paketverwaltung, Docker, Firewall) - wie eine SSH-Root-Session.\n"
      "User=root\n"
      "ProtectHostname=no\n"
      "NoNewPrivileges=no\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(UnitText("/etc/zud-agent/agent.json", "/usr/local/bin/zud-agent"), expected);
}

TEST(UnitText, ConfigurationFirstThenExecutableAndValuesInsertedVerbatim) {
  const std::string text = UnitText("/c/%d 100%", "/e/%s x");
  EXPECT_NE(text.find("\nConditionPathExists=/c/%d 100%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=/e/%s x run\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(InitScriptText, MatchesTemplateToTheByte) {
  const std::string expected =
      "#!/sbin/openrc-run\n"
      "name=\"zud-agent\"\n"
      "description=\"ZUD Remote Agent\"\n"
      "\n"
      "command=\"/usr/bin/zud-agent\"\n"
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
      "\tif [ ! -e /etc/zud-agent/agent.json ]; then\n"
      "\t\teerror \"zud-agent ist noch nicht eingerichtet (zud-agent enroll <url> <token>).\"\n"
      "\t\treturn 1\n"
      "\tfi\n"
      "}\n";
  EXPECT_EQ(InitScriptText("/usr/bin/zud-agent", "/etc/zud-agent/agent.json"), expected);
}

TEST(InitScriptText, ExecutableFirstThenConfiguration) {
  const std::string text = InitScriptText("/exe", "/conf");
  EXPECT_NE(text.find("\ncommand=\"/exe\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\tif [ ! -e /conf ]; then\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zud::setup
