#include "app/entry.hpp"

#include <exception>

#include "app/status.hpp"
#include "base/format.hpp"
#include "base/redact.hpp"
#include "i18n/i18n.hpp"
#include "version/version.hpp"

namespace zud::app {
namespace {

// The texts have no line feed of their own: usage adds one.
constexpr std::string_view kUsageEnglish =
    "zud-agent - ZUD Remote Agent\n"
    "\n"
    "Usage:\n"
    "  zud-agent enroll <zud-server-url> <token>   Set up the agent and start it as a service\n"
    "  zud-agent run                               Service loop (used by systemd)\n"
    "  zud-agent uninstall                         Remove the agent from this system\n"
    "  zud-agent version                           Show version";

constexpr std::string_view kUsageGerman =
    "zud-agent - ZUD Remote Agent\n"
    "\n"
    "Verwendung:\n"
    "  zud-agent enroll <zud-server-url> <token>   Agent einrichten und als Dienst starten\n"
    "  zud-agent run                               Dienst-Schleife (nutzt systemd)\n"
    "  zud-agent uninstall                         Agent von diesem System entfernen\n"
    "  zud-agent version                           Version anzeigen";

Status serve(const Operations& ops, const std::shared_ptr<const log::Logger>& logger) {
  auto cfg = ops.loadConfig(std::string(config::kConfigPath));
  if (!cfg) {
    // German in every locale, like every error text of the program.
    return Fail(Errorf(
        "keine gültige konfiguration - zuerst `zud-agent enroll <url> <token>` ausführen (%w)",
        cfg.error()));
  }
  const std::string version = version::String();
  logger->Info("zud-agent starting", {{"version", version}, {"server", HidePassword(cfg->URL)}});
  return ops.serve(std::move(*cfg), logger, version);
}

}  // namespace

void usage(std::ostream& out) {
  out << i18n::T(kUsageEnglish, kUsageGerman) << '\n';
  out.flush();
}

Status run(std::span<const std::string> argv, const Operations& ops, std::ostream& out) {
  // Installed before the arguments are looked at, so every command logs the same way.
  auto logger = std::make_shared<const log::Logger>(ops.logSink);
  log::SetDefault(logger);

  if (argv.size() < 2) {
    usage(out);
    return Fail(i18n::T("no command given", "kein Kommando angegeben"));
  }
  const std::string& command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    usage(out);
    return {};
  }
  if (command == "-v" || command == "--version" || command == "version") {
    out << "zud-agent " << version::String() << '\n';
    out.flush();
    return {};
  }
  if (command == "run") return serve(ops, logger);
  if (command == "enroll") {
    if (argv.size() != 4) return Fail("verwendung: zud-agent enroll <zud-server-url> <token>");
    return ops.enroll(argv[2], argv[3], version::String(), logger);
  }
  if (command == "uninstall") return ops.uninstall();

  usage(out);
  return Fail(i18n::Tf("unknown command %q", "unbekanntes Kommando %q", command));
}

int Main(std::span<const std::string> argv, const Operations& ops, std::ostream& out,
         std::ostream& err) {
  // The diagnosis commands: not in the usage text, which lists the service's own.
  if (argv.size() >= 2 && (argv[1] == "status" || (argv[1] == "check" && ops.check))) {
    log::SetDefault(std::make_shared<const log::Logger>(ops.logSink));
    if (argv[1] == "check") return ops.check(argv.subspan(2), out);
    return ShowStatus(ops.stateFile.empty() ? std::string(state::kFile) : ops.stateFile, out, err);
  }
  Status status;
  try {
    status = run(argv, ops, out);
  } catch (const std::exception& e) {
    // Nothing should throw this far; if something does, it still ends as an error line.
    status = Fail(e.what());
  }
  if (status) return 0;
  out.flush();
  // Built first so that the line leaves in one piece.
  const std::string line = i18n::T("Error:", "Fehler:") + ' ' + status.error().text() + '\n';
  err << line;
  err.flush();
  return 1;
}

}  // namespace zud::app
