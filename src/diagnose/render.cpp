// The check's lines on the console and in JSON, and the command itself.

#include "base/json.hpp"
#include "diagnose/check.hpp"
#include "i18n/i18n.hpp"

namespace zud::diagnose {
namespace {

const char* resultKey(Result r) {
  switch (r) {
    case Result::Ok:
      return "ok";
    case Result::Warn:
      return "warn";
    case Result::Fail:
      return "fail";
    case Result::Skip:
      return "skip";
  }
  return "?";
}

std::string mark(Result r) {
  switch (r) {
    case Result::Ok:
      return "[ ok ]";
    case Result::Warn:
      return i18n::TUtf8("[WARN]", "[WARNUNG]");
    case Result::Fail:
      return i18n::TUtf8("[FAIL]", "[FEHLER]");
    case Result::Skip:
      return i18n::TUtf8("[skip]", "[--]");
  }
  return "[?]";
}

bool passed(const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    if (s.result == Result::Fail) return false;
  }
  return true;
}

}  // namespace

std::string StepName(const std::string& id) {
  if (id == "config") return i18n::TUtf8("Configuration", "Konfiguration");
  if (id == "proxy") return i18n::TUtf8("Proxy", "Proxy");
  if (id == "lookup") return i18n::TUtf8("Name lookup", "Namensauflösung");
  if (id == "tcp") return i18n::TUtf8("TCP connection", "TCP-Verbindung");
  if (id == "tunnel") return i18n::TUtf8("Proxy tunnel", "Proxy-Tunnel");
  if (id == "tls") return i18n::TUtf8("TLS", "TLS");
  if (id == "websocket") return i18n::TUtf8("WebSocket", "WebSocket");
  if (id == "login") return i18n::TUtf8("MQTT login", "MQTT-Anmeldung");
  if (id == "subscribe") return i18n::TUtf8("Subscription", "Abonnement");
  if (id == "service") return i18n::TUtf8("Service", "Dienst");
  if (id == "spool") return i18n::TUtf8("Spool directory", "Spool-Verzeichnis");
  if (id == "clock") return i18n::TUtf8("Clock", "Uhr");
  return i18n::TUtf8("Internal error", "Interner Fehler");
}

std::string Render(const std::vector<Step>& steps) {
  std::string out;
  for (const auto& s : steps) {
    out += mark(s.result) + ' ' + StepName(s.id) + ": " + s.detail;
    if (!s.advice.empty() && (s.result == Result::Fail || s.result == Result::Warn)) {
      out += " -> " + s.advice;
    }
    out += '\n';
  }
  return out;
}

std::string RenderJson(const std::vector<Step>& steps) {
  std::string out = "{\"ok\":";
  out += passed(steps) ? "true" : "false";
  out += ",\"steps\":[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (i > 0) out += ',';
    const json::Member members[] = {{"step", std::string_view(s.id)},
                                    {"result", std::string_view(resultKey(s.result))},
                                    {"detail", std::string_view(s.detail)},
                                    {"advice", std::string_view(s.advice)},
                                    {"ms", std::int64_t(s.took.count())}};
    json::WriteObject(out, members, json::Layout::Compact);
  }
  out += "]}\n";
  return out;
}

int Main(std::span<const std::string> args, std::ostream& out, Options options) {
  bool asJson = false;
  for (const auto& a : args) {
    if (a == "--login") {
      options.login = true;
    } else if (a == "--json") {
      asJson = true;
    } else {
      out << i18n::TUtf8("usage: zud-agent check [--login] [--json]",
                         "Verwendung: zud-agent check [--login] [--json]")
          << '\n';
      out.flush();
      return 1;
    }
  }
  const auto steps = Run(options);
  out << (asJson ? RenderJson(steps) : Render(steps));
  out.flush();
  return passed(steps) ? 0 : 1;
}

}  // namespace zud::diagnose
