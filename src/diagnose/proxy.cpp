// The proxy step: which proxy the service would take to the broker, and why (not) one.

#include <cstdlib>

#include "diagnose/checker.hpp"
#include "i18n/i18n.hpp"

namespace zud::diagnose {
namespace {

// The first of the two variables that is set and not empty.
std::string env(const Options& o, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    std::optional<std::string> v;
    if (o.getenv) {
      v = o.getenv(name);
    } else if (const char* p = std::getenv(name)) {
      v = p;
    }
    if (v && !v->empty()) return *v;
  }
  return "";
}

}  // namespace

boost::asio::awaitable<void> CheckProxy(Checker& c) {
  const auto started = Clock::now();
  const mqtt::BrokerAddress& b = *c.broker;
  auto proxy = mqtt::ProxyFor(b.tls, b.host, b.port, c.o.getenv);
  if (!proxy) {
    c.Add("proxy", Result::Fail, proxy.error().text(),
          b.tls ? i18n::TUtf8("correct HTTPS_PROXY (http://host:port or socks5://host:port)",
                              "HTTPS_PROXY berichtigen (http://host:port oder socks5://host:port)")
                : i18n::TUtf8("correct HTTP_PROXY (http://host:port or socks5://host:port)",
                              "HTTP_PROXY berichtigen (http://host:port oder socks5://host:port)"),
          started);
    c.Block(i18n::TUtf8("no usable proxy", "kein brauchbarer Proxy"));
    co_return;
  }
  const std::string variable = b.tls ? "HTTPS_PROXY" : "HTTP_PROXY";
  if (*proxy) {
    c.proxy = **proxy;
    c.Add("proxy", Result::Ok,
          i18n::TfUtf8("%s %s, from %s", "%s %s, aus %s",
                       c.proxy->kind == mqtt::Proxy::Kind::HttpConnect ? "http" : "socks5",
                       c.proxy->Endpoint(), variable),
          "", started);
    co_return;
  }
  std::string why;
  const std::string address =
      b.tls ? env(c.o, "HTTPS_PROXY", "https_proxy") : env(c.o, "HTTP_PROXY", "http_proxy");
  if (address.empty()) {
    why = i18n::TfUtf8("none: %s is not set", "keiner: %s ist nicht gesetzt", variable);
  } else if (mqtt::IsLocalHost(b.host)) {
    why = i18n::TUtf8("none: the broker is on this host", "keiner: der Broker ist auf diesem Host");
  } else {
    why = i18n::TfUtf8("none: NO_PROXY %q exempts %s", "keiner: NO_PROXY %q nimmt %s aus",
                       env(c.o, "NO_PROXY", "no_proxy"), b.host);
  }
  c.Add("proxy", Result::Ok, why, "", started);
}

}  // namespace zud::diagnose
