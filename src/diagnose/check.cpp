#include "diagnose/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "mqtt/tunnel.hpp"  // first: it sets the warnings Beast's headers need
#include "mqtt/ws_stream.hpp"
// Beast's HTTP parser trips g++ 12's -Wmaybe-uninitialized inside boost::optional when built
// with the sanitizers at -O3: a false positive in headers we do not control.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#pragma GCC diagnostic pop

#include "agent/peer_check.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "mqtt/broker_address.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/dial_race.hpp"
#include "mqtt/net_error.hpp"
#include "mqtt/proxy.hpp"
#include "mqtt/tls.hpp"
#include "spool/spool.hpp"
#include "state/state_file.hpp"
#include "wire/messages.hpp"

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frames (see the session).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zud::diagnose {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using mqtt::detail::HostPort;
using Endpoint = asio::ip::tcp::endpoint;

std::string endpointText(const Endpoint& e) { return HostPort(e.address().to_string(), e.port()); }

std::string millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// "1d2h", "3h4m", "5m6s", "7s".
std::string span(std::int64_t seconds) {
  const std::int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60,
                     s = seconds % 60;
  if (d > 0) return std::to_string(d) + "d" + std::to_string(h) + "h";
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

// "0644".
std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// Subject, issuer and SHA-256 fingerprint of a certificate, for the administrator to compare.
std::string describeCertificate(const std::string& der) {
  auto names = mqtt::PartiesOf(der);
  if (!names) return names.error().text();
  return i18n::Tf("subject %q, issuer %q, sha256 %s", "Inhaber %q, Aussteller %q, sha256 %s",
                  names->subject, names->issuer, mqtt::Sha256Hex(der));
}

// The broker's addresses as found, by family.
std::string addressList(const std::vector<Endpoint>& endpoints) {
  std::string v4, v6;
  for (const auto& e : endpoints) {
    std::string& list = e.address().is_v6() ? v6 : v4;
    if (!list.empty()) list += ", ";
    list += e.address().to_string();
  }
  const std::string none = i18n::T("none", "keine");
  return "IPv4 " + (v4.empty() ? none : v4) + "; IPv6 " + (v6.empty() ? none : v6);
}

std::string connackWords(std::uint8_t code) {
  switch (code) {
    case 0:
      return i18n::T("accepted", "angenommen");
    case 1:
      return i18n::T("unacceptable protocol version", "Protokollversion nicht unterstützt");
    case 2:
      return i18n::T("client id rejected", "Client-ID abgelehnt");
    case 3:
      return i18n::T("server unavailable", "Server nicht verfügbar");
    case 4:
      return i18n::T("bad user name or password", "falscher Benutzername oder falsches Passwort");
    case 5:
      return i18n::T("not authorized", "nicht berechtigt");
    default:
      return i18n::T("unknown refusal", "unbekannte Ablehnung");
  }
}

// Reads the Date header of the server's answer to HEAD /.
template <class Stream>
asio::awaitable<Expected<std::string>> fetchDate(Stream& stream, const std::string& hostHeader) {
  const std::string request =
      "HEAD / HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n";
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail("http: " + mqtt::NetErrorText(ec));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail("http: " + mqtt::NetErrorText(ec));
  auto date = parser.get().find(http::field::date);
  if (date == parser.get().end()) co_return std::string();
  co_return std::string(date->value());
}

// An HTTP date (IMF-fixdate) as seconds since the epoch.
std::optional<std::int64_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

class Checker {
 public:
  explicit Checker(const Options& o) : o_(o), deadline_(Clock::now() + o.timeout) {}

  asio::awaitable<void> Run() {
    loadConfig();
    if (broker_) checkProxy();
    if (route_) co_await lookup();
    if (!connectable_.empty()) co_await session();
    checkSpool();
    if (!connectable_.empty()) {
      co_await checkClock();
    } else {
      skip("clock", i18n::T("no connection to the server", "keine Verbindung zum Server"));
    }
  }

  std::vector<Step> steps;

 private:
  void add(std::string id, Result r, std::string detail, std::string advice,
           Clock::time_point started) {
    steps.push_back(
        {.id = std::move(id),
         .result = r,
         .detail = std::move(detail),
         .advice = std::move(advice),
         .took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)});
  }
  void skip(std::string id, std::string why) {
    add(std::move(id), Result::Skip, std::move(why), "", Clock::now());
  }
  // The steps that need what an earlier one did not get.
  void skipRest(std::initializer_list<const char*> ids, const std::string& why) {
    for (const char* id : ids) skip(id, why);
  }
  Clock::time_point stepDeadline(Clock::duration limit) const {
    return std::min(deadline_, Clock::now() + limit);
  }
  bool timeUp() const { return Clock::now() >= deadline_; }
  std::string timeUpText() const {
    return i18n::T("not tried: the check's time is up", "nicht versucht: die Zeit ist um");
  }

  // ---- configuration ----
  void loadConfig() {
    const auto started = Clock::now();
    const std::string& path = o_.configPath;
    const std::string enroll =
        i18n::T("enroll this host: zud-agent enroll <zud-server-url> <token>",
                "diesen Host einrichten: zud-agent enroll <zud-server-url> <token>");
    const auto fail = [&](std::string detail, std::string advice) {
      add("config", Result::Fail, std::move(detail), std::move(advice), started);
      skipRest({"proxy", "lookup", "tcp", "tls", "websocket", "login", "subscribe"},
               i18n::T("no usable configuration", "keine brauchbare Konfiguration"));
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == EACCES) {
        fail(FileError("stat", path, err).text(),
             i18n::T("run it as root: sudo zud-agent check",
                     "als root aufrufen: sudo zud-agent check"));
      } else {
        fail(FileError("stat", path, err).text(), enroll);
      }
      return;
    }
    auto cfg = config::LoadConfig(path);
    if (!cfg) {
      fail(cfg.error().text(),
           errno == EACCES || ::access(path.c_str(), R_OK) != 0
               ? i18n::T("run it as root: sudo zud-agent check",
                         "als root aufrufen: sudo zud-agent check")
               : i18n::T("the file is damaged: enroll again with a new token from ZUD",
                         "die Datei ist beschädigt: mit einem neuen Token aus ZUD neu einrichten"));
      return;
    }
    auto broker = cfg->BrokerURL();
    Expected<mqtt::BrokerAddress> parsed = Fail("");
    if (broker) {
      login_ = config::SplitUserInfo(*broker);
      parsed = mqtt::ParseBrokerAddress(login_.address);
    }
    if (!broker || !parsed) {
      fail(broker ? parsed.error().text() : broker.error().text(),
           i18n::T("the server address (url) is not usable: enroll again",
                   "die Server-Adresse (url) ist unbrauchbar: neu einrichten"));
      return;
    }
    cfg_ = std::move(*cfg);
    broker_ = std::move(*parsed);
    shownBroker_ = HidePassword(*broker);
    const unsigned mode = st.st_mode & 07777;
    if (mode != 0600) {
      add("config", Result::Fail,
          i18n::Tf("%s has mode %s: the secret in it is readable by others",
                   "%s hat die Rechte %s: das Geheimnis darin ist für andere lesbar", path,
                   octal(mode)),
          i18n::Tf("chmod 600 %s", "chmod 600 %s", path), started);
      return;
    }
    add("config", Result::Ok,
        i18n::Tf("%s (0600), server %s, agent %s", "%s (0600), Server %s, Agent %s", path,
                 HidePassword(cfg_->URL), cfg_->AgentID),
        "", started);
  }

  // ---- proxy ----
  std::string env(const char* upper, const char* lower) const {
    for (const char* name : {upper, lower}) {
      std::optional<std::string> v;
      if (o_.getenv) {
        v = o_.getenv(name);
      } else if (const char* p = std::getenv(name)) {
        v = p;
      }
      if (v && !v->empty()) return *v;
    }
    return "";
  }

  void checkProxy() {
    const auto started = Clock::now();
    const mqtt::BrokerAddress& b = *broker_;
    auto proxy = mqtt::ProxyFor(b.tls, b.host, b.port, o_.getenv);
    if (!proxy) {
      add("proxy", Result::Fail, proxy.error().text(),
          b.tls ? i18n::T("correct HTTPS_PROXY (http://host:port or socks5://host:port)",
                          "HTTPS_PROXY berichtigen (http://host:port oder socks5://host:port)")
                : i18n::T("correct HTTP_PROXY (http://host:port or socks5://host:port)",
                          "HTTP_PROXY berichtigen (http://host:port oder socks5://host:port)"),
          started);
      skipRest({"lookup", "tcp", "tls", "websocket", "login", "subscribe"},
               i18n::T("no usable proxy", "kein brauchbarer Proxy"));
      return;
    }
    route_.emplace();
    const std::string variable = b.tls ? "HTTPS_PROXY" : "HTTP_PROXY";
    if (*proxy) {
      route_->proxy = **proxy;
      add("proxy", Result::Ok,
          i18n::Tf("%s %s, from %s", "%s %s, aus %s",
                   (*proxy)->kind == mqtt::Proxy::Kind::HttpConnect ? "http" : "socks5",
                   (*proxy)->Endpoint(), variable),
          "", started);
      return;
    }
    std::string why;
    const std::string address =
        b.tls ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
    if (address.empty()) {
      why = i18n::Tf("none: %s is not set", "keiner: %s ist nicht gesetzt", variable);
    } else if (mqtt::IsLocalHost(b.host)) {
      why = i18n::T("none: the broker is on this host", "keiner: der Broker ist auf diesem Host");
    } else {
      why = i18n::Tf("none: NO_PROXY %q exempts %s", "keiner: NO_PROXY %q nimmt %s aus",
                     env("NO_PROXY", "no_proxy"), b.host);
    }
    add("proxy", Result::Ok, why, "", started);
  }

  // ---- name lookup and TCP, each address on its own ----
  asio::awaitable<void> lookup() {
    const auto started = Clock::now();
    const std::string host = route_->proxy ? route_->proxy->host : broker_->host;
    const std::uint16_t port = route_->proxy ? route_->proxy->port : broker_->port;
    auto found = co_await mqtt::Resolve(host, port, stepDeadline(o_.timeout), o_.resolver);
    if (!found || found->empty()) {
      const std::string cause = found ? i18n::Tf("%s has no address", "%s hat keine Adresse", host)
                                      : found.error().text();
      const bool silent = !found && found.error().text().ends_with("i/o timeout");
      add("lookup", Result::Fail, cause,
          silent ? i18n::T("no name server answered: check the nameserver lines of "
                           "/etc/resolv.conf and that UDP port 53 is reachable",
                           "kein Nameserver hat geantwortet: die nameserver-Zeilen der "
                           "/etc/resolv.conf prüfen und ob UDP-Port 53 erreichbar ist")
                 : i18n::T("check the host name in the server address, /etc/hosts and the "
                           "name servers of /etc/resolv.conf (asked directly, not through NSS "
                           "modules such as systemd-resolved)",
                           "den Hostnamen der Server-Adresse, /etc/hosts und die Nameserver der "
                           "/etc/resolv.conf prüfen (direkt gefragt, nicht über NSS-Module "
                           "wie systemd-resolved)"),
          started);
      skipRest({"tcp", "tls", "websocket", "login", "subscribe"},
               i18n::T("no address", "keine Adresse"));
      co_return;
    }
    const bool literal = mqtt::detail::ParseAddress(host).has_value();
    add("lookup", Result::Ok,
        literal
            ? i18n::Tf("%s is an address: no lookup", "%s ist eine Adresse: keine Abfrage", host)
            : host + ": " + addressList(*found),
        "", started);
    // In the order the service tries them.
    co_await connectEach(mqtt::OrderAddresses(*found));
  }

  asio::awaitable<void> connectEach(const std::vector<Endpoint>& endpoints) {
    auto ex = co_await asio::this_coro::executor;
    struct Failure {
      std::string detail, advice;
      Clock::time_point started;
    };
    std::vector<Failure> failures;
    for (const auto& e : endpoints) {
      const auto started = Clock::now();
      if (timeUp()) {
        skip("tcp", endpointText(e) + ": " + timeUpText());
        continue;
      }
      const auto wait = std::min<Clock::duration>(o_.connectTimeout, deadline_ - started);
      beast::tcp_stream tcp(ex);
      tcp.expires_at(started + wait);
      error_code ec;
      co_await tcp.async_connect(e, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        connectable_.push_back(e);
        add("tcp", Result::Ok,
            i18n::Tf("%s connected in %s", "%s verbunden in %s", endpointText(e),
                     millis(Clock::now() - started)),
            "", started);
        continue;
      }
      std::string cause, advice;
      if (ec == beast::error::timeout || ec == asio::error::timed_out) {
        cause = i18n::Tf("%s: no answer within %s", "%s: keine Antwort in %s", endpointText(e),
                         millis(wait));
        advice = i18n::T(
            "packets are dropped on the way (a firewall) or the host is down: check "
            "the firewalls between this host and the server",
            "Pakete werden unterwegs verworfen (Firewall) oder der Host ist aus: die "
            "Firewalls zwischen diesem Host und dem Server prüfen");
      } else if (ec == asio::error::connection_refused) {
        cause = endpointText(e) + ": " + mqtt::NetErrorText(ec);
        advice = i18n::T(
            "nothing accepts connections on this port: check the port of the server "
            "address and that the server runs; a firewall may reject",
            "auf diesem Port nimmt niemand Verbindungen an: den Port der "
            "Server-Adresse prüfen und ob der Server läuft; eine Firewall kann "
            "ablehnen");
      } else {
        cause = endpointText(e) + ": " + mqtt::NetErrorText(ec);
        advice = i18n::T("check the network route to this address",
                         "den Netzweg zu dieser Adresse prüfen");
      }
      failures.push_back({std::move(cause), std::move(advice), started});
    }
    // An address that fails while another works costs the agent time, not the connection.
    const Result r = connectable_.empty() ? Result::Fail : Result::Warn;
    for (auto& f : failures) add("tcp", r, std::move(f.detail), std::move(f.advice), f.started);
    if (connectable_.empty()) {
      skipRest({"tls", "websocket", "login", "subscribe"},
               i18n::T("no TCP connection", "keine TCP-Verbindung"));
    }
  }

  // A TCP connection along the route: to the first address that took one, through the proxy's
  // tunnel when there is a proxy. `tunnelStep`: report the tunnel as a step of its own.
  asio::awaitable<std::optional<beast::tcp_stream>> open(bool tunnelStep) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream tcp(ex);
    tcp.expires_at(stepDeadline(o_.connectTimeout));
    error_code ec;
    co_await tcp.async_connect(connectable_.front(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (tunnelStep) {
        add("tunnel", Result::Fail,
            endpointText(connectable_.front()) + ": " + mqtt::NetErrorText(ec), "", Clock::now());
      }
      co_return std::nullopt;
    }
    // Each step after the connection has as long as the connection had.
    tcp.expires_at(stepDeadline(o_.connectTimeout));
    if (!route_->proxy) co_return std::optional<beast::tcp_stream>(std::move(tcp));
    const auto started = Clock::now();
    const mqtt::Proxy& p = *route_->proxy;
    Status tunnel;
    if (p.kind == mqtt::Proxy::Kind::HttpConnect) {
      tunnel = co_await mqtt::HttpConnectTunnel(tcp, p, broker_->host, broker_->port);
    } else {
      tunnel = co_await mqtt::Socks5Tunnel(tcp, p, broker_->host, broker_->port);
    }
    if (!tunnel) {
      if (tunnelStep) {
        add("tunnel", Result::Fail, tunnel.error().text(),
            i18n::Tf("the proxy does not open the way to %s: allow it there (or check the "
                     "proxy's credentials), or put the host in NO_PROXY if it is reachable "
                     "directly",
                     "der Proxy öffnet den Weg zu %s nicht: ihn dort erlauben (oder die "
                     "Zugangsdaten des Proxys prüfen), oder den Host in NO_PROXY aufnehmen, "
                     "wenn er direkt erreichbar ist",
                     HostPort(broker_->host, broker_->port)),
            started);
      }
      co_return std::nullopt;
    }
    if (tunnelStep) {
      add("tunnel", Result::Ok,
          i18n::Tf("%s opened the way to %s", "%s hat den Weg zu %s geöffnet", p.Endpoint(),
                   HostPort(broker_->host, broker_->port)),
          "", started);
    }
    co_return std::optional<beast::tcp_stream>(std::move(tcp));
  }

  // ---- TLS, WebSocket, login, subscription: one connection ----
  asio::awaitable<void> session() {
    auto tcp = co_await open(true);
    if (!tcp) {
      skipRest({"tls", "websocket", "login", "subscribe"},
               i18n::T("no way through the proxy", "kein Weg durch den Proxy"));
      co_return;
    }
    std::unique_ptr<mqtt::PacketStream> stream;
    if (!broker_->tls) {
      skip("tls",
           i18n::T("the server address is http: no TLS", "die Server-Adresse ist http: kein TLS"));
      auto ws = std::make_unique<mqtt::WsPacketStream<beast::tcp_stream>>(nullptr, std::move(*tcp));
      stream = co_await upgrade(std::move(ws));
    } else {
      stream = co_await secure(std::move(*tcp));
    }
    if (!stream) co_return;
    co_await mqttSteps(*stream);
    stream->Close();
  }

  asio::awaitable<std::unique_ptr<mqtt::PacketStream>> secure(beast::tcp_stream tcp) {
    const auto started = Clock::now();
    auto presented = std::make_shared<std::vector<std::string>>();
    auto check = agent::PinnedOrTrusted(cfg_->CertFingerprint, cfg_->ServerHost(), o_.roots);
    auto tls = mqtt::TlsClient::Create([presented, check](const std::vector<std::string>& chain) {
      *presented = chain;
      return check(chain);
    });
    if (!tls) {
      add("tls", Result::Fail, tls.error().text(), "", started);
      skipRest({"websocket", "login", "subscribe"}, i18n::T("no TLS", "kein TLS"));
      co_return nullptr;
    }
    auto ws = std::make_unique<mqtt::WsPacketStream<beast::ssl_stream<beast::tcp_stream>>>(
        *tls, std::move(tcp), (*tls)->context());
    auto& ssl = ws->next();
    beast::get_lowest_layer(ssl).expires_at(stepDeadline(o_.connectTimeout));
    (void)mqtt::TlsClient::SetServerName(ssl.native_handle(), broker_->host);
    error_code ec;
    co_await ssl.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::string cause;
      std::string advice;
      if ((*tls)->rejection()) {
        cause = (*tls)->rejection()->text();
        if (!presented->empty()) cause += " (" + describeCertificate(presented->front()) + ")";
        advice = cfg_->CertFingerprint.empty()
                     ? i18n::T(
                           "the certificate does not verify against the system's roots: install "
                           "the issuing CA (update-ca-certificates), or enroll with a token that "
                           "pins the certificate; a wrong clock fails certificates too",
                           "das Zertifikat ist gegen die Systemroots nicht gültig: die "
                           "ausstellende CA installieren (update-ca-certificates) oder mit einem "
                           "Token einrichten, das das Zertifikat pinnt; auch eine falsche Uhr "
                           "lässt Zertifikate scheitern")
                     : i18n::T(
                           "the certificate neither matches the pinned fingerprint nor verifies "
                           "against the system's roots: when the server's certificate was "
                           "replaced, enroll again with a new token from ZUD",
                           "das Zertifikat entspricht weder dem gepinnten Fingerprint noch den "
                           "Systemroots: wurde das Zertifikat des Servers ersetzt, mit einem "
                           "neuen Token aus ZUD neu einrichten");
      } else {
        cause = "tls: handshake " + HostPort(broker_->host, broker_->port) + ": " +
                mqtt::NetErrorText(ec);
        advice = i18n::T(
            "the server does not speak TLS on this port, or something on the way "
            "interferes: check the server address's scheme and port",
            "der Server spricht auf diesem Port kein TLS, oder etwas unterwegs "
            "stört: Schema und Port der Server-Adresse prüfen");
      }
      add("tls", Result::Fail, std::move(cause), std::move(advice), started);
      skipRest({"websocket", "login", "subscribe"}, i18n::T("no TLS", "kein TLS"));
      co_return nullptr;
    }
    const bool pinned = !presented->empty() && !cfg_->CertFingerprint.empty() &&
                        mqtt::Sha256Hex(presented->front()) == LowerASCII(cfg_->CertFingerprint);
    add("tls", Result::Ok,
        (pinned ? i18n::T("the certificate matches the pinned fingerprint",
                          "das Zertifikat entspricht dem gepinnten Fingerprint")
                : i18n::T("the certificate verifies against the system's roots",
                          "das Zertifikat ist gegen die Systemroots gültig")) +
            (presented->empty() ? "" : " (" + describeCertificate(presented->front()) + ")"),
        "", started);
    co_return co_await upgrade(std::move(ws));
  }

  template <class Next>
  asio::awaitable<std::unique_ptr<mqtt::PacketStream>> upgrade(
      std::unique_ptr<mqtt::WsPacketStream<Next>> ws) {
    const auto started = Clock::now();
    beast::get_lowest_layer(ws->ws()).expires_at(stepDeadline(o_.connectTimeout));
    Status shaken = co_await ws->Handshake(broker_->hostHeader, broker_->target, {});
    if (!shaken) {
      add("websocket", Result::Fail, shaken.error().text(),
          i18n::Tf("the server does not offer the broker's WebSocket at %s: check the server "
                   "address; a proxy or load balancer in front must pass WebSocket upgrades",
                   "der Server bietet den WebSocket des Brokers unter %s nicht an: die "
                   "Server-Adresse prüfen; ein Proxy oder Load Balancer davor muss "
                   "WebSocket-Upgrades durchlassen",
                   broker_->target),
          started);
      skipRest({"login", "subscribe"}, i18n::T("no WebSocket", "kein WebSocket"));
      co_return nullptr;
    }
    add("websocket", Result::Ok,
        i18n::Tf("%s upgraded (subprotocol mqtt)", "%s umgestellt (Subprotokoll mqtt)",
                 broker_->target),
        "", started);
    co_return std::unique_ptr<mqtt::PacketStream>(std::move(ws));
  }

  // The next packet from the broker, by the check's deadline.
  asio::awaitable<Expected<mqtt::InboundPacket>> nextPacket(mqtt::PacketStream& stream) {
    for (;;) {
      auto next = decoder_.Next();
      if (!next) co_return Fail(next.error());
      if (*next) co_return std::move(**next);
      std::string chunk;
      Status got = co_await stream.Receive(chunk);
      if (!got) co_return Fail(expired_ ? Error("i/o timeout") : got.error());
      decoder_.Feed(std::move(chunk));
    }
  }

  bool serviceConnected() const {
    auto text = ReadFile(o_.stateFile.empty() ? std::string(state::kFile) : o_.stateFile);
    if (!text) return false;
    auto s = state::Decode(*text);
    return s && s->connected && state::Alive(*s);
  }

  asio::awaitable<void> mqttSteps(mqtt::PacketStream& stream) {
    if (!o_.login && serviceConnected()) {
      skip("login",
           i18n::T("the service is connected: a second login with its client id would end the "
                   "service's connection (--login logs in all the same)",
                   "der Dienst ist verbunden: eine zweite Anmeldung mit seiner Client-ID "
                   "beendete seine Verbindung (--login meldet trotzdem an)"));
      skip("subscribe", i18n::T("no login", "keine Anmeldung"));
      co_return;
    }
    // The stream has no deadline of its own after the upgrade: closing it ends a wait.
    asio::steady_timer guard(co_await asio::this_coro::executor);
    guard.expires_at(stepDeadline(o_.connectTimeout));
    guard.async_wait([this, &stream](const error_code& ec) {
      if (ec) return;
      expired_ = true;
      stream.Close();
    });
    co_await login(stream);
    guard.cancel();
  }

  asio::awaitable<void> login(mqtt::PacketStream& stream) {
    auto started = Clock::now();
    mqtt::ConnectPacket connect{.level = mqtt::ProtocolLevel::kMqtt311,
                                .cleanSession = true,
                                .keepAlive = 30,
                                .clientId = cfg_->AgentID,
                                .username = login_.user.value_or(cfg_->AgentID),
                                .password = login_.password.value_or(cfg_->Secret)};
    auto bytes = mqtt::EncodeConnect(connect);
    if (!bytes) {
      add("login", Result::Fail, bytes.error().text(), "", started);
      co_return;
    }
    const std::string user = connect.username;
    Status sent = co_await stream.Send(std::move(*bytes));
    Expected<mqtt::InboundPacket> answer = Fail("");
    if (sent) {
      answer = co_await nextPacket(stream);
    } else {
      answer = Fail(sent.error());
    }
    const std::string noAnswer =
        i18n::T("the broker ended the connection instead of answering: check the server's broker",
                "der Broker hat die Verbindung beendet statt zu antworten: den Broker des Servers "
                "prüfen");
    if (!answer) {
      add("login", Result::Fail,
          i18n::Tf("no answer to the login: %s", "keine Antwort auf die Anmeldung: %s",
                   answer.error().text()),
          noAnswer, started);
      skip("subscribe", i18n::T("no login", "keine Anmeldung"));
      co_return;
    }
    const auto* connack = std::get_if<mqtt::ConnackPacket>(&*answer);
    if (connack == nullptr) {
      add("login", Result::Fail,
          i18n::T("the broker sent another packet than CONNACK",
                  "der Broker hat ein anderes Paket als CONNACK gesendet"),
          noAnswer, started);
      skip("subscribe", i18n::T("no login", "keine Anmeldung"));
      co_return;
    }
    if (connack->returnCode != 0) {
      std::string advice;
      switch (connack->returnCode) {
        case 4:
        case 5:
          advice = i18n::T(
              "the broker does not accept the agent's credentials: enroll again with a new token "
              "from ZUD (the agent may have been deleted there)",
              "der Broker nimmt die Zugangsdaten des Agents nicht an: mit einem neuen Token aus "
              "ZUD neu einrichten (der Agent wurde dort vielleicht gelöscht)");
          break;
        case 3:
          advice = i18n::T(
              "the broker is not available now: try again later, or ask the "
              "server's administrator",
              "der Broker ist gerade nicht verfügbar: später erneut versuchen oder "
              "die Administration des Servers fragen");
          break;
        default:
          advice = i18n::T("the broker does not take this login: enroll again",
                           "der Broker nimmt diese Anmeldung nicht: neu einrichten");
      }
      add("login", Result::Fail,
          i18n::Tf("%s refused: %s (code %d)", "%s abgelehnt: %s (Code %d)", user,
                   connackWords(connack->returnCode), int(connack->returnCode)),
          std::move(advice), started);
      skip("subscribe", i18n::T("no login", "keine Anmeldung"));
      co_return;
    }
    add("login", Result::Ok, i18n::Tf("%s: %s (code 0)", "%s: %s (Code 0)", user, connackWords(0)),
        "", started);

    started = Clock::now();
    const std::string topic = wire::TopicCmd(cfg_->AgentID);
    auto subscribe = mqtt::EncodeSubscribe(1, topic, 1);
    Expected<mqtt::InboundPacket> suback = Fail("");
    if (subscribe) {
      Status out = co_await stream.Send(std::move(*subscribe));
      if (out) {
        suback = co_await nextPacket(stream);
      } else {
        suback = Fail(out.error());
      }
    } else {
      suback = Fail(subscribe.error());
    }
    // A command waiting for the agent may come first; it is left for the service.
    while (suback && std::holds_alternative<mqtt::PublishPacket>(*suback)) {
      suback = co_await nextPacket(stream);
    }
    const auto* granted = suback ? std::get_if<mqtt::SubackPacket>(&*suback) : nullptr;
    if (granted == nullptr || granted->returnCodes.empty() || granted->returnCodes[0] > 1) {
      add("subscribe", Result::Fail,
          granted != nullptr
              ? i18n::Tf("the broker refused %s", "der Broker hat %s abgelehnt", topic)
              : i18n::Tf("no answer to the subscription of %s: %s",
                         "keine Antwort auf das Abonnement von %s: %s", topic,
                         suback ? std::string("?") : suback.error().text()),
          i18n::T("the broker's access rules do not give this agent its command topic: check "
                  "the agent in ZUD, or enroll again",
                  "die Zugriffsregeln des Brokers geben diesem Agent sein Kommando-Topic nicht: "
                  "den Agent in ZUD prüfen oder neu einrichten"),
          started);
      co_return;
    }
    add("subscribe", Result::Ok,
        i18n::Tf("%s granted (QoS %d)", "%s gewährt (QoS %d)", topic, int(granted->returnCodes[0])),
        "", started);
    (void)co_await stream.Send(mqtt::EncodeDisconnect());
  }

  // ---- spool directory ----
  void checkSpool() {
    const auto started = Clock::now();
    const std::string dir = o_.spoolDir.empty() ? std::string(spool::kDefaultDir) : o_.spoolDir;
    const std::string lost = i18n::T(
        "results are then kept in memory only, and a restart loses those waiting",
        "Ergebnisse werden dann nur im Speicher gehalten, ein Neustart verliert die wartenden");
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      const int err = errno;
      const std::string parent = DirName(dir);
      if (err == ENOENT && ::access(parent.c_str(), W_OK) == 0) {
        add("spool", Result::Ok,
            i18n::Tf("%s does not exist yet: the service makes it",
                     "%s gibt es noch nicht: der Dienst legt es an", dir),
            "", started);
        return;
      }
      add("spool", Result::Fail, FileError("stat", dir, err).text(),
          i18n::Tf("make %s a writable directory: %s", "%s beschreibbar anlegen: %s", dir, lost),
          started);
      return;
    }
    // An unnamed file: nothing appears in the directory, even for a moment.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
      err = ::access(dir.c_str(), W_OK) == 0 ? 0 : errno;
    }
    if (err != 0) {
      add("spool", Result::Fail,
          i18n::Tf("%s is not writable: %s", "%s ist nicht beschreibbar: %s", dir, ErrnoText(err)),
          i18n::Tf("make %s writable (a read-only or full file system?): %s",
                   "%s beschreibbar machen (Dateisystem schreibgeschützt oder voll?): %s", dir,
                   lost),
          started);
      return;
    }
    struct statvfs fs {};
    const std::int64_t freeMiB = ::statvfs(dir.c_str(), &fs) == 0
                                     ? static_cast<std::int64_t>(fs.f_bavail) *
                                           static_cast<std::int64_t>(fs.f_frsize) / (1 << 20)
                                     : -1;
    // The spool keeps up to 64 MiB.
    if (freeMiB >= 0 && freeMiB < 64) {
      add("spool", Result::Warn,
          i18n::Tf("%s is writable, %d MiB free", "%s ist beschreibbar, %d MiB frei", dir, freeMiB),
          i18n::T("free some space: the spool keeps up to 64 MiB of results",
                  "Platz schaffen: der Spool hält bis zu 64 MiB Ergebnisse"),
          started);
      return;
    }
    add("spool", Result::Ok,
        i18n::Tf("%s is writable, %d MiB free", "%s ist beschreibbar, %d MiB frei", dir, freeMiB),
        "", started);
  }

  // ---- clock, against the server's Date ----
  asio::awaitable<void> checkClock() {
    const auto started = Clock::now();
    if (timeUp()) {
      skip("clock", timeUpText());
      co_return;
    }
    auto tcp = co_await open(false);
    if (!tcp) {
      skip("clock", i18n::T("no connection to the server", "keine Verbindung zum Server"));
      co_return;
    }
    // A server that does not answer HEAD costs the check no more than a connection would.
    tcp->expires_at(stepDeadline(o_.connectTimeout));
    Expected<std::string> date = Fail("");
    if (broker_->tls) {
      // Any certificate will do for the time of day: a wrong clock fails the real check.
      auto tls = mqtt::TlsClient::Create([](const std::vector<std::string>&) { return Status{}; });
      if (!tls) {
        skip("clock", tls.error().text());
        co_return;
      }
      beast::ssl_stream<beast::tcp_stream> ssl(std::move(*tcp), (*tls)->context());
      (void)mqtt::TlsClient::SetServerName(ssl.native_handle(), broker_->host);
      error_code ec;
      co_await ssl.async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        date = Fail("tls: " + mqtt::NetErrorText(ec));
      } else {
        date = co_await fetchDate(ssl, broker_->hostHeader);
      }
    } else {
      date = co_await fetchDate(*tcp, broker_->hostHeader);
    }
    if (!date) {
      skip("clock", i18n::Tf("the server's time is unknown: %s",
                             "die Zeit des Servers ist unbekannt: %s", date.error().text()));
      co_return;
    }
    if (date->empty()) {
      skip("clock", i18n::T("the server sent no Date", "der Server hat kein Date gesendet"));
      co_return;
    }
    auto server = parseHttpDate(*date);
    if (!server) {
      skip("clock", i18n::Tf("the server's Date %q is not a date",
                             "das Date %q des Servers ist kein Datum", *date));
      co_return;
    }
    const auto now = o_.clock ? o_.clock() : std::chrono::system_clock::now();
    const std::int64_t here =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t off = here - *server;
    const std::int64_t size = off < 0 ? -off : off;
    if (size <= 60) {
      add("clock", Result::Ok,
          i18n::Tf("within %s of the server's (%s)", "bis auf %s wie die des Servers (%s)",
                   span(size), *date),
          "", started);
      co_return;
    }
    const std::string how =
        off > 0 ? i18n::Tf("this host's clock is %s ahead of the server's (%s)",
                           "die Uhr dieses Hosts geht %s vor gegenüber dem Server (%s)", span(size),
                           *date)
                : i18n::Tf("this host's clock is %s behind the server's (%s)",
                           "die Uhr dieses Hosts geht %s nach gegenüber dem Server (%s)",
                           span(size), *date);
    add("clock", size > 3600 ? Result::Fail : Result::Warn, how,
        i18n::T("set the clock, e.g. with NTP (timedatectl set-ntp true): certificates fail on a "
                "wrong clock",
                "die Uhr stellen, etwa mit NTP (timedatectl set-ntp true): Zertifikate scheitern "
                "an einer falschen Uhr"),
        started);
  }

  const Options& o_;
  const Clock::time_point deadline_;
  std::optional<config::Config> cfg_;
  config::BrokerLogin login_;
  std::optional<mqtt::BrokerAddress> broker_;
  std::string shownBroker_;
  struct Route {
    std::optional<mqtt::Proxy> proxy;
  };
  std::optional<Route> route_;
  std::vector<Endpoint> connectable_;
  mqtt::PacketDecoder decoder_;
  bool expired_ = false;  // the login's time ran out
};

}  // namespace

std::vector<Step> Run(const Options& options) {
  asio::io_context io;
  Checker checker(options);
  std::exception_ptr failure;
  asio::co_spawn(io, checker.Run(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    std::string what = "?";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    checker.steps.push_back({.id = "internal", .result = Result::Fail, .detail = what});
  }
  return std::move(checker.steps);
}

std::string StepName(const std::string& id) {
  if (id == "config") return i18n::T("Configuration", "Konfiguration");
  if (id == "proxy") return i18n::T("Proxy", "Proxy");
  if (id == "lookup") return i18n::T("Name lookup", "Namensauflösung");
  if (id == "tcp") return i18n::T("TCP connection", "TCP-Verbindung");
  if (id == "tunnel") return i18n::T("Proxy tunnel", "Proxy-Tunnel");
  if (id == "tls") return i18n::T("TLS", "TLS");
  if (id == "websocket") return i18n::T("WebSocket", "WebSocket");
  if (id == "login") return i18n::T("MQTT login", "MQTT-Anmeldung");
  if (id == "subscribe") return i18n::T("Subscription", "Abonnement");
  if (id == "spool") return i18n::T("Spool directory", "Spool-Verzeichnis");
  if (id == "clock") return i18n::T("Clock", "Uhr");
  return i18n::T("Internal error", "Interner Fehler");
}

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
      return i18n::T("[WARN]", "[WARNUNG]");
    case Result::Fail:
      return i18n::T("[FAIL]", "[FEHLER]");
    case Result::Skip:
      return i18n::T("[skip]", "[--]");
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
      out << i18n::T("usage: zud-agent check [--login] [--json]",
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
