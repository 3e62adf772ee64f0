// The connection to the broker, layer by layer: the proxy's tunnel, TLS with the agent's peer
// check, and the WebSocket.

#include "agent/peer_check.hpp"
#include "base/text.hpp"
#include "diagnose/checker.hpp"
#include "i18n/i18n.hpp"
#include "mqtt/url_parts.hpp"
#include "mqtt/verify_chain.hpp"

namespace zud::diagnose {
namespace {

// Subject, issuer and SHA-256 fingerprint of a certificate, for the administrator to compare.
std::string describeCertificate(const std::string& der) {
  auto names = mqtt::PartiesOf(der);
  if (!names) return names.error().text();
  return i18n::TfUtf8("subject %q, issuer %q, sha256 %s", "Inhaber %q, Aussteller %q, sha256 %s",
                      names->subject, names->issuer, mqtt::Sha256Hex(der));
}

std::string rejectionAdvice(const config::Config& cfg) {
  return cfg.CertFingerprint.empty()
             ? i18n::TUtf8(
                   "the certificate does not verify against the system's roots: install "
                   "the issuing CA (update-ca-certificates), or enroll with a token that "
                   "pins the certificate; a wrong clock fails certificates too",
                   "das Zertifikat ist gegen die Systemroots nicht gültig: die "
                   "ausstellende CA installieren (update-ca-certificates) oder mit einem "
                   "Token einrichten, das das Zertifikat pinnt; auch eine falsche Uhr "
                   "lässt Zertifikate scheitern")
             : i18n::TUtf8(
                   "the certificate neither matches the pinned fingerprint nor verifies "
                   "against the system's roots: when the server's certificate was "
                   "replaced, enroll again with a new token from ZUD",
                   "das Zertifikat entspricht weder dem gepinnten Fingerprint noch den "
                   "Systemroots: wurde das Zertifikat des Servers ersetzt, mit einem "
                   "neuen Token aus ZUD neu einrichten");
}

}  // namespace

boost::asio::awaitable<void> CheckTunnel(Checker& c) {
  c.layers = co_await c.Open(true);
  if (!c.layers) c.Block(i18n::TUtf8("no way through the proxy", "kein Weg durch den Proxy"));
}

boost::asio::awaitable<void> CheckTls(Checker& c) {
  if (!c.broker->tls) {
    c.Skip("tls", i18n::TUtf8("the server address is http: no TLS",
                              "die Server-Adresse ist http: kein TLS"));
    co_return;
  }
  const auto started = Clock::now();
  const std::string noTls = i18n::TUtf8("no TLS", "kein TLS");
  auto presented = std::make_shared<std::vector<std::string>>();
  auto check = agent::PinnedOrTrusted(c.cfg->CertFingerprint, c.cfg->ServerHost(), c.o.roots);
  auto tls = mqtt::TlsClient::Create([presented, check](const std::vector<std::string>& chain) {
    *presented = chain;
    return check(chain);
  });
  if (!tls) {
    c.Add("tls", Result::Fail, tls.error().text(), "", started);
    c.Block(noTls);
    co_return;
  }
  c.layers->ExpiresAt(c.StepDeadline(c.o.connectTimeout));
  Status secured = co_await c.layers->Secure(*tls, c.broker->host, c.broker->port);
  if (!secured) {
    std::string cause = secured.error().text();
    std::string advice;
    if ((*tls)->rejection()) {
      if (!presented->empty()) cause += " (" + describeCertificate(presented->front()) + ")";
      advice = rejectionAdvice(*c.cfg);
    } else {
      advice = i18n::TUtf8(
          "the server does not speak TLS on this port, or something on the way "
          "interferes: check the server address's scheme and port",
          "der Server spricht auf diesem Port kein TLS, oder etwas unterwegs "
          "stört: Schema und Port der Server-Adresse prüfen");
    }
    c.Add("tls", Result::Fail, std::move(cause), std::move(advice), started);
    c.Block(noTls);
    co_return;
  }
  const bool pinned = !presented->empty() && !c.cfg->CertFingerprint.empty() &&
                      mqtt::Sha256Hex(presented->front()) == LowerASCII(c.cfg->CertFingerprint);
  c.Add("tls", Result::Ok,
        (pinned ? i18n::TUtf8("the certificate matches the pinned fingerprint",
                              "das Zertifikat entspricht dem gepinnten Fingerprint")
                : i18n::TUtf8("the certificate verifies against the system's roots",
                              "das Zertifikat ist gegen die Systemroots gültig")) +
            (presented->empty() ? "" : " (" + describeCertificate(presented->front()) + ")"),
        "", started);
}

boost::asio::awaitable<void> CheckWebSocket(Checker& c) {
  const auto started = Clock::now();
  c.layers->ExpiresAt(c.StepDeadline(c.o.connectTimeout));
  auto stream =
      co_await c.layers->Upgrade(c.broker->hostHeader, c.broker->target, mqtt::kMaxInboundPacket);
  c.layers.reset();
  if (!stream) {
    c.Add("websocket", Result::Fail, stream.error().text(),
          i18n::TfUtf8("the server does not offer the broker's WebSocket at %s: check the server "
                       "address; a proxy or load balancer in front must pass WebSocket upgrades",
                       "der Server bietet den WebSocket des Brokers unter %s nicht an: die "
                       "Server-Adresse prüfen; ein Proxy oder Load Balancer davor muss "
                       "WebSocket-Upgrades durchlassen",
                       c.broker->target),
          started);
    c.Block(i18n::TUtf8("no WebSocket", "kein WebSocket"));
    co_return;
  }
  c.stream = std::move(*stream);
  c.Add("websocket", Result::Ok,
        i18n::TfUtf8("%s upgraded (subprotocol mqtt)", "%s umgestellt (Subprotokoll mqtt)",
                     c.broker->target),
        "", started);
}

}  // namespace zud::diagnose
