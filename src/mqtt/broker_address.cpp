#include "mqtt/broker_address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "base/url_guard.hpp"
#include "mqtt/url_parts.hpp"

namespace zud::mqtt {

Expected<BrokerAddress> ParseBrokerAddress(std::string_view broker) {
  const auto invalid = [&] {
    return Fail(Format("ungültige broker-adresse %q", HidePassword(broker)));
  };
  if (BreaksUrlParser(broker)) return invalid();
  auto parsed = boost::urls::parse_uri(broker);
  if (!parsed) return invalid();
  const boost::urls::url_view url = *parsed;
  BrokerAddress b;
  if (url.scheme() == "wss") {
    b.tls = true;
    b.port = 443;
  } else if (url.scheme() == "ws") {
    b.port = 80;
  } else {
    return Fail(
        Format("nicht unterstütztes schema %q der broker-adresse", std::string(url.scheme())));
  }
  b.host = UrlHost(url);
  if (b.host.empty()) return Fail("broker-adresse ohne host");
  // The host goes into the Host header and a proxy's request line (decoded), never raw bytes.
  if (unicode::HasControl(b.host)) return Fail("steuerzeichen im host der broker-adresse");
  const std::uint16_t defaultPort = b.port;
  if (url.has_port() && !url.port().empty()) {
    auto port = ParsePort(url.port());
    if (!port) return Fail("ungültiger port in der broker-adresse");
    b.port = *port;
  }
  // The Host header carries the port only when it is not the scheme's default.
  std::string hostText = url.host_type() == boost::urls::host_type::ipv6
                             ? "[" + b.host + "]"
                             : std::string(url.encoded_host());
  b.hostHeader = b.port == defaultPort ? hostText : hostText + ":" + std::to_string(b.port);
  b.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) b.target += "?" + std::string(url.encoded_query());
  return b;
}

}  // namespace zud::mqtt
