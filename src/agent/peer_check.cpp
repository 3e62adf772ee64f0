#include "agent/peer_check.hpp"

#include <optional>
#include <utility>

#include "base/format.hpp"
#include "base/text.hpp"

namespace zud::agent {
namespace {

Status CheckPeer(const std::string& pin, const std::string& host,
                 const std::optional<mqtt::TrustRoots>& roots,
                 const std::vector<std::string>& chain) {
  if (chain.empty()) return Fail("server hat kein zertifikat präsentiert");
  if (!pin.empty() && mqtt::Sha256Hex(chain.front()) == pin) return {};
  if (Status leaf = mqtt::CheckCertificate(chain.front()); !leaf) {
    return Fail(Errorf("zertifikat parsen: %w", leaf.error()));
  }
  Status verified = mqtt::VerifyChain(chain, host, roots ? *roots : mqtt::SystemTrustRoots());
  if (verified || pin.empty()) return verified;
  return Fail(
      Errorf("zertifikat entspricht weder dem gepinnten fingerprint noch den systemroots: %w",
             verified.error()));
}

}  // namespace

mqtt::PeerCheck PinnedOrTrusted(std::string fingerprint, std::string host,
                                std::optional<mqtt::TrustRoots> roots) {
  return [pin = LowerASCII(fingerprint), host = std::move(host), roots = std::move(roots)](
             const std::vector<std::string>& chain) { return CheckPeer(pin, host, roots, chain); };
}

}  // namespace zud::agent
