// The proxy settings from the environment: the proxy address, the NO_PROXY list and the port
// and local-host checks. Input: "proxy address \n no_proxy list \n host \n port".
#include "base/unicode.hpp"
#include "fuzz/fuzz.hpp"
#include "mqtt/proxy.hpp"
#include "mqtt/url_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  const auto parts = fuzz::Split(fuzz::AsText(data, size), '\n');
  const std::string address(parts[0]);
  const std::string noProxy(parts.size() > 1 ? parts[1] : "");
  const std::string_view host = parts.size() > 2 ? parts[2] : "broker.example";
  const auto port = mqtt::ParsePort(parts.size() > 3 ? parts[3] : "443").value_or(443);

  if (auto proxy = mqtt::ParseProxy(address)) {
    fuzz::Require(!proxy->host.empty() && proxy->port != 0, "proxy endpoint set");
    fuzz::Require(!unicode::HasControl(proxy->host), "no control character in the proxy host");
    (void)proxy->Endpoint();
  }
  (void)mqtt::NoProxyMatches(noProxy, host, port);
  (void)mqtt::IsLocalHost(host);
  for (const bool tls : {false, true}) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "HTTPS_PROXY" || name == "HTTP_PROXY") return address;
      if (name == "NO_PROXY") return noProxy;
      return std::nullopt;
    };
    (void)mqtt::ProxyFor(tls, host, port, env);
  }
  return 0;
}
