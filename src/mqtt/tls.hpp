#pragma once
// The TLS client side of a wss connection: TLS 1.2 at least, and the library's own chain and
// host-name verification replaced by the agent's peer check of the presented certificates.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "mqtt/transport.hpp"

namespace zud::mqtt {

// A TLS client context for one connection. The peer check sees the certificates the server
// presented (DER, leaf first); its rejection is kept so that the handshake's error can carry
// the check's own text instead of the library's generic "certificate verify failed".
class TlsClient {
 public:
  static Expected<std::shared_ptr<TlsClient>> Create(PeerCheck check);

  boost::asio::ssl::context& context() { return context_; }
  // The peer check's rejection during the last handshake, if any.
  const std::optional<Error>& rejection() const { return rejection_; }

  // Sets the server name indication on `ssl`: the host name, or nothing for an IP literal.
  static Status SetServerName(SSL* ssl, std::string_view host);

 private:
  explicit TlsClient(PeerCheck check);
  static int VerifyCallback(X509_STORE_CTX* store, void* arg);

  boost::asio::ssl::context context_;
  PeerCheck check_;
  std::optional<Error> rejection_;
};

}  // namespace zud::mqtt
