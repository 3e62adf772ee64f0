#include "setup/enroll.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/format.hpp"
#include "base/redact.hpp"
#include "config/config.hpp"
#include "i18n/i18n.hpp"
#include "setup/console.hpp"
#include "setup/service.hpp"
#include "wire/token.hpp"

namespace zud::setup {

namespace {

constexpr std::chrono::seconds kConnectionTestLimit{20};

}  // namespace

Status Enroll(std::string_view serverAddress, std::string_view token,
              const ConnectionTest& testConnection) {
  if (::geteuid() != 0) return Fail("enroll benötigt root (sudo zud-agent enroll …)");

  // The token is decoded before the address is looked at, so a wrong token is reported first.
  Expected<wire::TokenPayload> payload = wire::ParseToken(token);
  if (!payload) return Fail(Errorf("token ungültig: %w", payload.error()));

  Expected<std::string> url = config::NormalizeServerURL(serverAddress);
  if (!url) return Fail(url.error());

  config::Config cfg;
  cfg.URL = std::move(*url);
  cfg.AgentID = std::move(payload->AgentID);
  cfg.Secret = std::move(payload->Secret);
  cfg.CertFingerprint = std::move(payload->Fingerprint);

  PrintLine(
      i18n::Tf("Testing connection to %s ...", "Verbindungstest zu %s …", HidePassword(cfg.URL)));
  // Nothing is written to the host before the broker has accepted the credentials.
  if (Status tested = testConnection(cfg, kConnectionTestLimit); !tested) {
    return Fail(Errorf("verbindungstest fehlgeschlagen: %w", tested.error()));
  }
  PrintLine(
      i18n::T("Connection and authentication succeeded.", "Verbindung und Anmeldung erfolgreich."));

  const std::string configPath(config::kConfigPath);
  if (Status saved = cfg.Save(configPath); !saved) {
    return Fail(Errorf("konfiguration schreiben: %w", saved.error()));
  }

  Expected<std::string> exePath = ensureInstalled();
  if (!exePath) return Fail(exePath.error());
  if (Status unit = ensureUnit(*exePath); !unit) return unit;
  if (Status enabled = enableService(); !enabled) return enabled;

  PrintLine(i18n::Tf("zud-agent set up and started (configuration: %s).",
                     "zud-agent eingerichtet und gestartet (Konfiguration: %s).", configPath));
  PrintLine(i18n::T("The server will show up as online in ZUD within a few seconds.",
                    "Der Server erscheint in ZUD in wenigen Sekunden als online."));
  return {};
}

}  // namespace zud::setup
