#include "app/entry.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "version/version.hpp"

namespace {

using zud::Error;
using zud::Expected;
using zud::Fail;
using zud::Status;
using zud::app::Main;
using zud::app::Operations;
using zud::config::Config;

const std::string kUsageEn =
    "zud-agent - ZUD Remote Agent\n"
    "\n"
    "Usage:\n"
    "  zud-agent enroll <zud-server-url> <token>   Set up the agent and start it as a service\n"
    "  zud-agent run                               Service loop (used by systemd)\n"
    "  zud-agent uninstall                         Remove the agent from this system\n"
    "  zud-agent version                           Show version\n";

const std::string kUsageDe =
    "zud-agent - ZUD Remote Agent\n"
    "\n"
    "Verwendung:\n"
    "  zud-agent enroll <zud-server-url> <token>   Agent einrichten und als Dienst starten\n"
    "  zud-agent run                               Dienst-Schleife (nutzt systemd)\n"
    "  zud-agent uninstall                         Agent von diesem System entfernen\n"
    "  zud-agent version                           Version anzeigen\n";

const std::string kEnrollUsage = "verwendung: zud-agent enroll <zud-server-url> <token>";

// Runs the entry with operations that record how they were called.
struct Fake {
  Expected<Config> config = Fail("open /etc/zud-agent/agent.json: datei fehlt");
  Status serveResult = Fail("verbindung zum broker fehlgeschlagen");
  Status enrollResult;
  Status uninstallResult;

  std::vector<std::string> calls;
  std::string loadedPath;
  Config servedConfig;
  std::string servedVersion, enrolledServer, enrolledToken, enrolledVersion;
  std::shared_ptr<const zud::log::Logger> handedLogger;
  std::vector<std::string> logLines;

  std::string out, err;
  int exitStatus = -1;

  Operations ops() {
    Operations o;
    o.loadConfig = [this](const std::string& path) {
      calls.push_back("loadConfig");
      loadedPath = path;
      return config;
    };
    o.serve = [this](Config cfg, std::shared_ptr<const zud::log::Logger> logger,
                     std::string version) {
      calls.push_back("serve");
      servedConfig = std::move(cfg);
      handedLogger = std::move(logger);
      servedVersion = std::move(version);
      return serveResult;
    };
    o.enroll = [this](std::string_view server, std::string_view token, std::string_view version,
                      std::shared_ptr<const zud::log::Logger> logger) {
      calls.push_back("enroll");
      enrolledServer = server;
      enrolledToken = token;
      enrolledVersion = version;
      handedLogger = std::move(logger);
      return enrollResult;
    };
    o.uninstall = [this] {
      calls.push_back("uninstall");
      return uninstallResult;
    };
    o.logSink = [this](std::string_view line) { logLines.emplace_back(line); };
    return o;
  }

  void run(std::vector<std::string> argv) {
    std::ostringstream o, e;
    exitStatus = Main(argv, ops(), o, e);
    out = o.str();
    err = e.str();
  }
};

// Sets LANG for the test (LC_ALL and LC_MESSAGES unset) and restores the environment after.
struct Locale : zud::test::ScopedEnv {
  explicit Locale(const std::string& lang)
      : ScopedEnv({{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", lang}}) {}
};

// 2026-12-15T16:04:05.123 followed by Z, +hh:mm or -hh:mm.
bool isLogTime(std::string_view t) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (t.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (shape[i] == 'd' ? !digit : t[i] != shape[i]) return false;
  }
  const std::string_view zone = t.substr(shape.size());
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
         std::isdigit(static_cast<unsigned char>(zone[1])) &&
         std::isdigit(static_cast<unsigned char>(zone[2])) &&
         std::isdigit(static_cast<unsigned char>(zone[4])) &&
         std::isdigit(static_cast<unsigned char>(zone[5]));
}

const std::string kEn = "en_US.UTF-8";
const std::string kDe = "de_DE.UTF-8";

struct EntryCase {
  std::string name;
  std::string lang;
  std::vector<std::string> args;  // after the program name
  int exitStatus;
  std::string out;
  std::string err;
  std::vector<std::string> calls;
};

class EntryTest : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, ConsoleAndExitStatus) {
  const auto& c = GetParam();
  Locale locale(c.lang);
  Fake fake;
  std::vector<std::string> argv{"zud-agent"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  fake.run(argv);
  EXPECT_EQ(fake.exitStatus, c.exitStatus);
  EXPECT_EQ(fake.out, c.out);
  EXPECT_EQ(fake.err, c.err);
  EXPECT_EQ(fake.calls, c.calls);
  // The entry itself writes no log record; only `run` with a configuration does.
  EXPECT_TRUE(fake.logLines.empty());
}

const std::string kVersionLine = "zud-agent " + zud::version::String() + "\n";

INSTANTIATE_TEST_SUITE_P(
    Table, EntryTest,
    testing::Values(
        EntryCase{"noArgsEn", kEn, {}, 1, kUsageEn, "Error: no command given\n", {}},
        EntryCase{"noArgsDe", kDe, {}, 1, kUsageDe, "Fehler: kein Kommando angegeben\n", {}},
        EntryCase{"helpEn", kEn, {"help"}, 0, kUsageEn, "", {}},
        EntryCase{"helpDe", kDe, {"help"}, 0, kUsageDe, "", {}},
        EntryCase{"dashH", kEn, {"-h"}, 0, kUsageEn, "", {}},
        EntryCase{"dashDashHelpDe", kDe, {"--help"}, 0, kUsageDe, "", {}},
        EntryCase{"helpIgnoresArgs", kEn, {"help", "x", "y"}, 0, kUsageEn, "", {}},
        EntryCase{"versionEn", kEn, {"version"}, 0, kVersionLine, "", {}},
        EntryCase{"versionDe", kDe, {"version"}, 0, kVersionLine, "", {}},
        EntryCase{"dashV", kDe, {"-v"}, 0, kVersionLine, "", {}},
        EntryCase{"dashDashVersion", kEn, {"--version"}, 0, kVersionLine, "", {}},
        EntryCase{"versionIgnoresArgs", kEn, {"version", "--verbose"}, 0, kVersionLine, "", {}},
        EntryCase{"upperHelp", kEn, {"HELP"}, 1, kUsageEn, "Error: unknown command \"HELP\"\n", {}},
        EntryCase{
            "upperRunDe", kDe, {"Run"}, 1, kUsageDe, "Fehler: unbekanntes Kommando \"Run\"\n", {}},
        EntryCase{"mixedVersion",
                  kEn,
                  {"--Version"},
                  1,
                  kUsageEn,
                  "Error: unknown command \"--Version\"\n",
                  {}},
        EntryCase{
            "prefixOnly", kEn, {"enrol"}, 1, kUsageEn, "Error: unknown command \"enrol\"\n", {}},
        EntryCase{
            "trailingBlank", kEn, {"run "}, 1, kUsageEn, "Error: unknown command \"run \"\n", {}},
        EntryCase{"empty", kEn, {""}, 1, kUsageEn, "Error: unknown command \"\"\n", {}},
        EntryCase{"emptyDe", kDe, {""}, 1, kUsageDe, "Fehler: unbekanntes Kommando \"\"\n", {}},
        EntryCase{"quotes",
                  kEn,
                  {"say \"hi\" \\o/"},
                  1,
                  kUsageEn,
                  "Error: unknown command \"say \\\"hi\\\" \\\\o/\"\n",
                  {}},
        EntryCase{"controlBytes",
                  kEn,
                  {std::string("a\x01\n\t\x1b[31m\x7f\0z", 12)},
                  1,
                  kUsageEn,
                  "Error: unknown command \"a\\x01\\n\\t\\x1b[31m\\x7f\\x00z\"\n",
                  {}},
        EntryCase{"invalidUTF8",
                  kEn,
                  {"\xff\xfe\xc3"},
                  1,
                  kUsageEn,
                  "Error: unknown command \"\\xff\\xfe\\xc3\"\n",
                  {}},
        EntryCase{"nonPrintable",
                  kEn,
                  {"a\xe2\x80\x8b\xc2\x85"},
                  1,
                  kUsageEn,
                  "Error: unknown command \"a\\u200b\\u0085\"\n",
                  {}},
        EntryCase{"umlautKeptDe",
                  kDe,
                  {"Grüß"},
                  1,
                  kUsageDe,
                  "Fehler: unbekanntes Kommando \"Grüß\"\n",
                  {}},
        EntryCase{"enrollNoArgs", kEn, {"enroll"}, 1, "", "Error: " + kEnrollUsage + "\n", {}},
        EntryCase{"enrollOneArg",
                  kDe,
                  {"enroll", "https://zud.example.com"},
                  1,
                  "",
                  "Fehler: " + kEnrollUsage + "\n",
                  {}},
        EntryCase{"enrollThreeArgs",
                  kEn,
                  {"enroll", "https://h", "zuda1.x", "extra"},
                  1,
                  "",
                  "Error: " + kEnrollUsage + "\n",
                  {}},
        EntryCase{"enrollTwoArgs", kEn, {"enroll", "https://h", "zuda1.x"}, 0, "", "", {"enroll"}},
        EntryCase{"uninstall", kEn, {"uninstall", "--force"}, 0, "", "", {"uninstall"}},
        EntryCase{"runWithoutConfigEn",
                  kEn,
                  {"run"},
                  1,
                  "",
                  "Error: keine gültige konfiguration - zuerst `zud-agent enroll <url> <token>` "
                  "ausführen (open /etc/zud-agent/agent.json: datei fehlt)\n",
                  {"loadConfig"}},
        EntryCase{"runWithoutConfigDe",
                  kDe,
                  {"run", "extra"},
                  1,
                  "",
                  "Fehler: keine gültige konfiguration - zuerst `zud-agent enroll <url> <token>` "
                  "ausführen (open /etc/zud-agent/agent.json: datei fehlt)\n",
                  {"loadConfig"}}),
    [](const testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

TEST(Entry, EnrollGetsArgumentsAsTyped) {
  Locale locale(kEn);
  Fake fake;
  fake.run({"zud-agent", "enroll", " HTTPS://Zud.Example.com:8443/ ", "zuda1.eyJ\tä"});
  EXPECT_EQ(fake.exitStatus, 0);
  EXPECT_EQ(fake.enrolledServer, " HTTPS://Zud.Example.com:8443/ ");
  EXPECT_EQ(fake.enrolledToken, "zuda1.eyJ\tä");
  EXPECT_EQ(fake.enrolledVersion, zud::version::String());
  // The logger handed over is the process-wide default.
  ASSERT_NE(fake.handedLogger, nullptr);
  EXPECT_EQ(fake.handedLogger, zud::log::Default());
}

TEST(Entry, OperationErrorsReachTheErrorLineUnchanged) {
  struct Case {
    std::string lang;
    std::vector<std::string> argv;
    std::string err;
  };
  const Case cases[] = {
      {kEn, {"zud-agent", "enroll", "h", "t"}, "Error: token ungültig: „zuda1“ erwartet\n"},
      {kDe, {"zud-agent", "enroll", "h", "t"}, "Fehler: token ungültig: „zuda1“ erwartet\n"},
      {kDe, {"zud-agent", "uninstall"}, "Fehler: token ungültig: „zuda1“ erwartet\n"},
  };
  for (const auto& c : cases) {
    Locale locale(c.lang);
    Fake fake;
    fake.enrollResult = Fail("token ungültig: „zuda1“ erwartet");
    fake.uninstallResult = Fail("token ungültig: „zuda1“ erwartet");
    fake.run(c.argv);
    EXPECT_EQ(fake.exitStatus, 1);
    EXPECT_EQ(fake.out, "");
    EXPECT_EQ(fake.err, c.err);
  }
}

TEST(Entry, RunWrapsConfigErrorKeepingCause) {
  Locale locale(kEn);
  Fake fake;
  std::ostringstream out;
  const std::vector<std::string> argv{"zud-agent", "run"};
  const Status status = zud::app::run(argv, fake.ops(), out);
  ASSERT_FALSE(status);
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_EQ(status.error().cause()->text(), "open /etc/zud-agent/agent.json: datei fehlt");
  EXPECT_EQ(fake.loadedPath, "/etc/zud-agent/agent.json");
  EXPECT_EQ(out.str(), "");
}

TEST(Entry, RunLogsStartAndServes) {
  Locale locale(kDe);
  Fake fake;
  fake.config = Config{.URL = "https://admin:s3cret@zud.example.com:8443",
                       .AgentID = "a1",
                       .Secret = "geheim",
                       .CertFingerprint = ""};
  fake.run({"zud-agent", "run"});
  EXPECT_EQ(fake.exitStatus, 1);
  EXPECT_EQ(fake.out, "");
  EXPECT_EQ(fake.err, "Fehler: verbindung zum broker fehlgeschlagen\n");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"loadConfig", "serve"}));
  EXPECT_EQ(fake.loadedPath, "/etc/zud-agent/agent.json");
  EXPECT_EQ(fake.servedConfig.URL, "https://admin:s3cret@zud.example.com:8443");
  EXPECT_EQ(fake.servedConfig.AgentID, "a1");
  EXPECT_EQ(fake.servedConfig.Secret, "geheim");
  EXPECT_EQ(fake.servedVersion, zud::version::String());
  ASSERT_NE(fake.handedLogger, nullptr);
  EXPECT_EQ(fake.handedLogger, zud::log::Default());

  ASSERT_EQ(fake.logLines.size(), 1u);
  const std::string& line = fake.logLines[0];
  const std::string head = "time=";
  const std::string rest = " level=INFO msg=\"zud-agent starting\" version=\"" +
                           zud::version::String() +
                           "\" server=https://admin:xxxxx@zud.example.com:8443\n";
  ASSERT_TRUE(line.starts_with(head) && line.ends_with(rest)) << line;
  EXPECT_TRUE(isLogTime(line.substr(head.size(), line.size() - head.size() - rest.size()))) << line;
  EXPECT_EQ(fake.logLines[0].find("s3cret"), std::string::npos);
}

TEST(Entry, SuccessfulServeExitsZero) {
  Locale locale(kEn);
  Fake fake;
  fake.config = Config{.URL = "http://h", .AgentID = "a", .Secret = "s", .CertFingerprint = ""};
  fake.serveResult = {};
  fake.run({"zud-agent", "run"});
  EXPECT_EQ(fake.exitStatus, 0);
  EXPECT_EQ(fake.err, "");
  ASSERT_EQ(fake.logLines.size(), 1u);
  EXPECT_NE(fake.logLines[0].find(" server=http://h\n"), std::string::npos);
}

// A program may be started with no argument vector at all.
TEST(Entry, EmptyArgumentVector) {
  Locale locale(kDe);
  Fake fake;
  fake.run({});
  EXPECT_EQ(fake.exitStatus, 1);
  EXPECT_EQ(fake.out, kUsageDe);
  EXPECT_EQ(fake.err, "Fehler: kein Kommando angegeben\n");
  EXPECT_TRUE(fake.calls.empty());
}

TEST(Entry, ThrownExceptionBecomesErrorLine) {
  Locale locale(kEn);
  Fake fake;
  Operations ops = fake.ops();
  ops.uninstall = []() -> Status { throw std::runtime_error("boom"); };
  std::ostringstream out, err;
  const std::vector<std::string> argv{"zud-agent", "uninstall"};
  EXPECT_EQ(Main(argv, ops, out, err), 1);
  EXPECT_EQ(err.str(), "Error: boom\n");
}

}  // namespace
