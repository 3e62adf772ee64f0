// The proxy's reply to HTTP CONNECT, fed from memory. The first byte chooses the read size.
#include "fuzz/fuzz.hpp"
#include "fuzz/memory_io.hpp"
#include "mqtt/tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  std::string_view in = fuzz::AsText(data, size);
  const std::uint8_t control = fuzz::TakeByte(in);
  boost::asio::io_context io;
  fuzz::MemoryPair pair(io);
  pair.PeerSends(in, control & 0x3f);
  mqtt::Proxy proxy{.kind = mqtt::Proxy::Kind::HttpConnect, .host = "proxy.example", .port = 3128};
  if (control & 0x40) {
    proxy.username = "user";
    proxy.password = "pw";
  }
  auto st = fuzz::RunToEnd(io, mqtt::HttpConnectTunnel(pair.local, proxy, "broker.example", 443));
  // The login never appears in an error text, unless the proxy's own reply (which the text
  // quotes) holds it.
  if (!st && in.find("pw") == std::string_view::npos) {
    fuzz::Require(st.error().text().find("pw") == std::string::npos, "no password shown");
  }
  return 0;
}
