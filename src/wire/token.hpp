#pragma once
// The enrollment token: "zuda1." followed by unpadded URL-safe Base64 of a small JSON object
// carrying the agent id ("u"), its secret ("k") and an optional certificate fingerprint ("f").

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zud::wire {

inline constexpr std::string_view kTokenPrefix = "zuda1.";

struct TokenPayload {
  std::string AgentID;
  std::string Secret;
  std::string Fingerprint;  // empty: no pinned certificate
};

// Checks the token's form and takes its three values out. The values are kept as they are
// (no trimming, the fingerprint's form is not checked).
Expected<TokenPayload> ParseToken(std::string_view text);

// Unpadded URL-safe Base64 (RFC 4648 section 5). Line breaks (CR, LF) are skipped; any other
// character outside the alphabet, padding included, and a final lone character are errors.
// The unused low bits of the last character are not checked.
Expected<std::string> DecodeBase64URL(std::string_view text);

}  // namespace zud::wire
