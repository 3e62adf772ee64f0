// The WebSocket layer's handling of what a broker sends: the reply to the opening handshake and
// then frames (fragmented, interleaved with control frames, oversized, closing), fed from
// memory in reads of a chosen size. "@@" in the input stands for the correct accept key.
// Input: control byte (read size, message limit), then the broker's bytes.
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "fuzz/fuzz.hpp"
#include "fuzz/memory_io.hpp"
#include "mqtt/ws_stream.hpp"

namespace {

std::string RequestKey(const std::string& request) {
  constexpr std::string_view kName = "Sec-WebSocket-Key: ";
  const auto at = request.find(kName);
  if (at == std::string::npos) return "";
  const auto start = at + kName.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  namespace asio = boost::asio;
  std::string_view in = fuzz::AsText(data, size);
  const std::uint8_t control = fuzz::TakeByte(in);

  asio::io_context io;
  fuzz::MemoryPair pair(io);
  fuzz::MemoryStream& remote = pair.remote;
  mqtt::WsPacketStream<fuzz::MemoryStream> ws(nullptr, std::move(pair.local));
  if (control & 0x3f) ws.next().read_size(control & 0x3f);
  const mqtt::WsLimits limits{.maxMessage = (control & 0x40) ? 100u : mqtt::kMaxInboundPacket};

  std::optional<Status> shaken;
  asio::co_spawn(io, ws.Handshake("broker.example", "/mqtt", limits),
                 [&](std::exception_ptr e, Status st) {
                   if (e) std::rethrow_exception(e);
                   shaken = std::move(st);
                 });
  io.poll();  // the request is written; the handshake waits for the reply
  std::string reply(in);
  if (const auto at = reply.find("@@"); at != std::string::npos) {
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, RequestKey(remote.str()));
    reply.replace(at, 2, std::string(accept.data(), accept.size()));
  }
  if (!reply.empty()) asio::write(remote, asio::buffer(reply));
  remote.close();
  io.run();
  io.restart();
  fuzz::Require(shaken.has_value(), "the handshake ends once the peer is gone");
  if (!*shaken) return 0;

  // Messages until the stream fails (at the latest at the end of the input).
  std::string message;
  for (int i = 0; i < 100000; ++i) {
    message.clear();
    auto got = fuzz::RunToEnd(io, ws.Receive(message));
    if (!got) {
      fuzz::Require(message.empty(), "a failed receive leaves nothing behind");
      return 0;
    }
    fuzz::Require(message.size() <= limits.maxMessage, "message within the limit");
  }
  fuzz::Require(false, "the stream ends with the input");
  return 0;
}
