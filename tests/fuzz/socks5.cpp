// The SOCKS5 proxy's replies (method choice, authentication status, connect reply), fed from
// memory. The first byte chooses the read size, the login and the kind of target.
#include "fuzz/fuzz.hpp"
#include "fuzz/memory_io.hpp"
#include "mqtt/tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  std::string_view in = fuzz::AsText(data, size);
  const std::uint8_t control = fuzz::TakeByte(in);
  boost::asio::io_context io;
  fuzz::MemoryPair pair(io);
  pair.PeerSends(in, control & 0x1f);
  mqtt::Proxy proxy{.kind = mqtt::Proxy::Kind::Socks5, .host = "proxy.example", .port = 1080};
  if (control & 0x20) {
    proxy.username = "user";
    proxy.password = "secretpw";
  }
  static constexpr std::string_view kTargets[] = {"broker.example", "192.0.2.7", "2001:db8::7",
                                                  "b"};
  const std::string_view target = kTargets[(control >> 6) & 3];
  auto st = fuzz::RunToEnd(io, mqtt::Socks5Tunnel(pair.local, proxy, target, 8883));
  if (!st) {
    fuzz::Require(st.error().text().find("secretpw") == std::string::npos, "no password shown");
  }
  return 0;
}
