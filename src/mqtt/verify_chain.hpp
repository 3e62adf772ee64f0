#pragma once
// Chain verification of a server's certificates against trusted roots for a host name, the
// way a TLS library would do it, for callers that build their own peer check.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mqtt/transport.hpp"

namespace zud::mqtt {

// Where trusted root certificates are read from: PEM bundle files, and directories in
// OpenSSL's hashed layout (c_rehash).
struct TrustRoots {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

// The roots of the host system. A statically linked OpenSSL only knows the default paths of
// the distribution it was built on, so the bundle locations of the major distributions are
// tried in turn (the first file that exists is used); SSL_CERT_FILE and SSL_CERT_DIR (a
// colon-separated list) take their place when set.
TrustRoots SystemTrustRoots(const Getenv& getenv = {});

// Verifies the leaf (derChain[0], DER) for `host` (a name, or an IP address, brackets allowed)
// with the other certificates as untrusted intermediates.
Status VerifyChain(const std::vector<std::string>& derChain, const std::string& host,
                   const TrustRoots& roots);

// Whether `der` is one whole certificate; the parser's text when not.
Status CheckCertificate(const std::string& der);

// The subject and issuer of a certificate (DER) as RFC 2253 texts, as the errors above show them.
struct Parties {
  std::string subject;
  std::string issuer;
};
Expected<Parties> PartiesOf(const std::string& der);

// SHA-256 of `der` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view der);

}  // namespace zud::mqtt
