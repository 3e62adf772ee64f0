#pragma once
// In-process peers for transport tests: a loopback listener that serves one connection on a
// thread of its own with a scripted conversation (blocking I/O), and the raw pieces of the
// WebSocket protocol a script needs to speak as broker, proxy or TLS server.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zud::mqtt::fake {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Serves the first connection to 127.0.0.1:port() (or `address`) with `script`; exceptions end
// the script (a closed connection on either side is normal). The destructor waits for the
// script.
class Peer {
 public:
  using Script = std::function<void(tcp::socket&)>;
  explicit Peer(Script script, const std::string& address = "127.0.0.1");
  ~Peer();
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::ip::address address_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool accepted_ = false;
};

// Reads an HTTP head up to and including the blank line.
template <class Stream>
std::string ReadHead(Stream& s) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    asio::read(s, asio::buffer(&c, 1));
    head += c;
  }
  return head;
}

std::string HeaderValue(const std::string& head, const std::string& name);
std::string AcceptKey(const std::string& key);

// Answers a WebSocket upgrade request with 101 and the correct accept key.
template <class Stream>
void Upgrade(Stream& s, const std::string& head,
             const std::string& extra = "Sec-WebSocket-Protocol: mqtt\r\n") {
  const std::string res =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      AcceptKey(HeaderValue(head, "Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n";
  asio::write(s, asio::buffer(res));
}

struct Frame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;
};

template <class Stream>
Frame ReadFrame(Stream& s) {
  unsigned char h[2];
  asio::read(s, asio::buffer(h));
  Frame f;
  f.fin = h[0] & 0x80;
  f.opcode = h[0] & 0x0f;
  f.masked = h[1] & 0x80;
  std::uint64_t len = h[1] & 0x7f;
  if (len == 126 || len == 127) {
    unsigned char ext[8];
    const std::size_t n = len == 126 ? 2 : 8;
    asio::read(s, asio::buffer(ext, n));
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (f.masked) asio::read(s, asio::buffer(mask));
  f.payload.resize(len);
  asio::read(s, asio::buffer(f.payload));
  for (std::size_t i = 0; i < len; ++i) f.payload[i] = char(f.payload[i] ^ mask[i % 4]);
  return f;
}

// The head of an unmasked frame, as a server sends it, for a payload of `size` bytes.
inline std::string FrameHead(int opcode, std::uint64_t size, bool fin = true) {
  std::string head(1, char((fin ? 0x80 : 0) | opcode));
  if (size < 126) {
    head += char(size);
  } else if (size <= 0xffff) {
    head += char(126);
    head += char(size >> 8);
    head += char(size & 0xff);
  } else {
    head += char(127);
    for (int i = 7; i >= 0; --i) head += char((size >> (8 * i)) & 0xff);
  }
  return head;
}

// Writes one unmasked frame, as a server does.
template <class Stream>
void WriteFrame(Stream& s, int opcode, const std::string& payload, bool fin = true) {
  asio::write(s, asio::buffer(FrameHead(opcode, payload.size(), fin) + payload));
}

// Reads exactly n bytes.
template <class Stream>
std::string ReadBytes(Stream& s, std::size_t n) {
  std::string out(n, '\0');
  asio::read(s, asio::buffer(out));
  return out;
}

// Blocks until the client closes its side.
template <class Stream>
void WaitForClose(Stream& s) {
  char c;
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(&c, 1), ec);
}

// Runs an awaitable to its end on `io` (single-threaded) and returns its result.
template <class T>
T Await(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace zud::mqtt::fake
