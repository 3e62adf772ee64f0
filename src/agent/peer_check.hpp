#pragma once
// How the agent decides to trust its broker: a pinned certificate fingerprint from enrollment,
// or else ordinary chain verification against the trusted roots for the configured host.

#include <optional>
#include <string>

#include "mqtt/transport.hpp"
#include "mqtt/verify_chain.hpp"

namespace zud::agent {

// `fingerprint` (may be empty) is the SHA-256 of the leaf certificate as hex, compared without
// regard to case; a match accepts the server with no further check. Otherwise the chain must
// verify for `host` against `roots`, by default the system's, looked up at each check (the
// bundles may change while the agent runs).
mqtt::PeerCheck PinnedOrTrusted(std::string fingerprint, std::string host,
                                std::optional<mqtt::TrustRoots> roots = std::nullopt);

}  // namespace zud::agent
