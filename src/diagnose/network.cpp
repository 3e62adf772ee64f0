// The name lookup and the TCP connections, each address on its own.

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "diagnose/checker.hpp"
#include "i18n/i18n.hpp"
#include "mqtt/dial_race.hpp"
#include "mqtt/net_error.hpp"
#include "mqtt/resolver.hpp"
#include "mqtt/tunnel.hpp"

namespace zud::diagnose {
namespace {

namespace asio = boost::asio;

// The broker's addresses as found, by family.
std::string addressList(const std::vector<Endpoint>& endpoints) {
  std::string v4, v6;
  for (const auto& e : endpoints) {
    std::string& list = e.address().is_v6() ? v6 : v4;
    if (!list.empty()) list += ", ";
    list += e.address().to_string();
  }
  const std::string none = i18n::TUtf8("none", "keine");
  return "IPv4 " + (v4.empty() ? none : v4) + "; IPv6 " + (v6.empty() ? none : v6);
}

}  // namespace

asio::awaitable<void> CheckLookup(Checker& c) {
  const auto started = Clock::now();
  const std::string host = c.proxy ? c.proxy->host : c.broker->host;
  const std::uint16_t port = c.proxy ? c.proxy->port : c.broker->port;
  auto found = co_await mqtt::Resolve(host, port, c.StepDeadline(c.o.timeout), c.o.resolver);
  if (!found || found->empty()) {
    const std::string cause = found
                                  ? i18n::TfUtf8("%s has no address", "%s hat keine Adresse", host)
                                  : found.error().text();
    const bool silent = !found && found.error().text().ends_with("i/o timeout");
    c.Add("lookup", Result::Fail, cause,
          silent
              ? i18n::TUtf8("no name server answered: check the nameserver lines of "
                            "/etc/resolv.conf and that UDP port 53 is reachable",
                            "kein Nameserver hat geantwortet: die nameserver-Zeilen der "
                            "/etc/resolv.conf prüfen und ob UDP-Port 53 erreichbar ist")
              : i18n::TUtf8("check the host name in the server address, /etc/hosts and the "
                            "name servers of /etc/resolv.conf (asked directly, not through NSS "
                            "modules such as systemd-resolved)",
                            "den Hostnamen der Server-Adresse, /etc/hosts und die Nameserver der "
                            "/etc/resolv.conf prüfen (direkt gefragt, nicht über NSS-Module "
                            "wie systemd-resolved)"),
          started);
    c.Block(i18n::TUtf8("no address", "keine Adresse"));
    co_return;
  }
  const bool literal = mqtt::detail::ParseAddress(host).has_value();
  c.Add("lookup", Result::Ok,
        literal ? i18n::TfUtf8("%s is an address: no lookup", "%s ist eine Adresse: keine Abfrage",
                               host)
                : host + ": " + addressList(*found),
        "", started);
  // In the order the service tries them.
  c.found = mqtt::OrderAddresses(*found);
}

asio::awaitable<void> CheckTcp(Checker& c) {
  auto ex = co_await asio::this_coro::executor;
  struct Failure {
    std::string detail, advice;
    Clock::time_point started;
  };
  std::vector<Failure> failures;
  for (const auto& e : c.found) {
    const auto started = Clock::now();
    if (c.TimeUp()) {
      c.Skip("tcp", EndpointText(e) + ": " + Checker::TimeUpText());
      continue;
    }
    const auto wait = std::min<Clock::duration>(c.o.connectTimeout, c.deadline - started);
    mqtt::Layers tcp(ex);
    const auto ec = co_await tcp.Connect(e, started + wait);
    if (!ec) {
      c.connectable.push_back(e);
      c.Add("tcp", Result::Ok,
            i18n::TfUtf8("%s connected in %s", "%s verbunden in %s", EndpointText(e),
                         Millis(Clock::now() - started)),
            "", started);
      continue;
    }
    std::string cause, advice;
    if (ec == boost::beast::error::timeout || ec == asio::error::timed_out) {
      cause = i18n::TfUtf8("%s: no answer within %s", "%s: keine Antwort in %s", EndpointText(e),
                           Millis(wait));
      advice = i18n::TUtf8(
          "packets are dropped on the way (a firewall) or the host is down: check "
          "the firewalls between this host and the server",
          "Pakete werden unterwegs verworfen (Firewall) oder der Host ist aus: die "
          "Firewalls zwischen diesem Host und dem Server prüfen");
    } else if (ec == asio::error::connection_refused) {
      cause = EndpointText(e) + ": " + mqtt::NetErrorText(ec);
      advice = i18n::TUtf8(
          "nothing accepts connections on this port: check the port of the server "
          "address and that the server runs; a firewall may reject",
          "auf diesem Port nimmt niemand Verbindungen an: den Port der "
          "Server-Adresse prüfen und ob der Server läuft; eine Firewall kann "
          "ablehnen");
    } else {
      cause = EndpointText(e) + ": " + mqtt::NetErrorText(ec);
      advice = i18n::TUtf8("check the network route to this address",
                           "den Netzweg zu dieser Adresse prüfen");
    }
    failures.push_back({std::move(cause), std::move(advice), started});
  }
  // An address that fails while another works costs the agent time, not the connection.
  const Result r = c.connectable.empty() ? Result::Fail : Result::Warn;
  for (auto& f : failures) c.Add("tcp", r, std::move(f.detail), std::move(f.advice), f.started);
  if (c.connectable.empty()) c.Block(i18n::TUtf8("no TCP connection", "keine TCP-Verbindung"));
}

}  // namespace zud::diagnose
