#include "fake_peer.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

namespace zud::mqtt::fake {

Peer::Peer(Script script, const std::string& address)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
  address_ = acceptor_.local_endpoint().address();
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this, script = std::move(script)] {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    {
      std::lock_guard lock(mu_);
      accepted_ = true;
    }
    if (ec) return;
    try {
      script(socket);
    } catch (const std::exception&) {
      // The client went away or did something else than the script expected; the test
      // checks what the client saw.
    }
    socket.close(ec);
  });
}

Peer::~Peer() {
  bool accepted;
  {
    std::lock_guard lock(mu_);
    accepted = accepted_;
  }
  if (!accepted) {
    // Wake the blocking accept with a connection of our own.
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(address_, port_), ec);
  }
  thread_.join();
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lowerHead = head, lowerName = name + ":";
  for (char& c : lowerHead) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lowerName) c = char(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lowerHead.find("\r\n" + lowerName);
  if (at == std::string::npos) return "";
  auto start = at + 2 + lowerName.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string AcceptKey(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), std::size_t(n));
}

}  // namespace zud::mqtt::fake
