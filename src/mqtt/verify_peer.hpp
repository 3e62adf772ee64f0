#pragma once
// The TLS peer check of the broker connection: a pinned certificate fingerprint, or else
// ordinary chain verification against the system's trusted roots for the configured host.

#include <string>
#include <vector>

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

// The check for a server: `fingerprint` (may be empty) is the SHA-256 of the leaf certificate
// as hex, compared without regard to case; a match accepts the server with no further check.
// Otherwise the chain must verify for `host` (a name, or an IP address, brackets allowed).
PeerCheck verifyPeer(std::string fingerprint, std::string host);
// The same with the roots given (tests use their own CA); the system's are read on every check.
PeerCheck verifyPeer(std::string fingerprint, std::string host, TrustRoots roots);

// SHA-256 of `der` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view der);

}  // namespace zud::mqtt
