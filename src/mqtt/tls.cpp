#include "mqtt/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>
#include <exception>
#include <string>

namespace zud::mqtt {

namespace {

// The executable carries its own OpenSSL, while a host's openssl.cnf (OPENSSL_CONF, or the
// default path) is written for the host's OpenSSL of another build: its .include files,
// provider modules (a fips.so) and vendor keys can make every TLS context fail to be created.
// Everything this client relies on (TLS 1.2 at least, its own peer check) is set in code, so no
// configuration file is read at all. This must come before the first TLS context of the
// process, which would load the file otherwise.
bool InitOpenSsl() {
  static const bool ready = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  return ready;
}

}  // namespace

TlsClient::TlsClient(PeerCheck check)
    : context_(boost::asio::ssl::context::tls_client), check_(std::move(check)) {}

Expected<std::shared_ptr<TlsClient>> TlsClient::Create(PeerCheck check) {
  if (!check) return Fail("tls: keine prüfung des servers eingerichtet");
  if (!InitOpenSsl()) {
    ERR_clear_error();
    return Fail("tls: openssl nicht initialisierbar");
  }
  std::shared_ptr<TlsClient> tls;
  try {
    tls.reset(new TlsClient(std::move(check)));
  } catch (const std::exception& e) {
    return Fail(std::string("tls: ") + e.what());
  }
  SSL_CTX* ctx = tls->context_.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return Fail("tls: TLS 1.2 nicht verfügbar");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // SSL_VERIFY_PEER makes the handshake fail when the callback rejects; the callback takes
  // the place of OpenSSL's own chain and host-name verification, so no roots are loaded.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &TlsClient::VerifyCallback, tls.get());
  return tls;
}

int TlsClient::VerifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<TlsClient*>(arg);
  self->rejection_.reset();
  try {
    // The untrusted chain of the store is what the server sent, leaf first.
    std::vector<std::string> chain;
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
    const int n = presented != nullptr ? sk_X509_num(presented) : 0;
    for (int i = 0; i < n; ++i) {
      unsigned char* der = nullptr;
      const int len = i2d_X509(sk_X509_value(presented, i), &der);
      if (len <= 0) continue;
      chain.emplace_back(reinterpret_cast<char*>(der), std::size_t(len));
      OPENSSL_free(der);
    }
    if (chain.empty()) {
      if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
        unsigned char* der = nullptr;
        const int len = i2d_X509(leaf, &der);
        if (len > 0) {
          chain.emplace_back(reinterpret_cast<char*>(der), std::size_t(len));
          OPENSSL_free(der);
        }
      }
    }
    Status verdict = self->check_(chain);
    if (verdict) {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
    self->rejection_ = verdict.error();
  } catch (const std::exception& e) {
    self->rejection_ = Error(std::string("tls: prüfung des servers fehlgeschlagen: ") + e.what());
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

Status TlsClient::SetServerName(SSL* ssl, std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return {};  // no SNI for an address (RFC 6066)
  if (SSL_set_tlsext_host_name(ssl, std::string(host).c_str()) != 1) {
    ERR_clear_error();
    return Fail("tls: server name indication nicht möglich");
  }
  return {};
}

}  // namespace zud::mqtt
