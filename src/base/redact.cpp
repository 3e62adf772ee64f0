#include "base/redact.hpp"

namespace zud {
namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority (user information, host, port) of the address starts.
std::size_t authorityStart(std::string_view address) {
  const std::size_t sep = address.find("://");
  if (sep != std::string_view::npos && sep > 0) {
    bool scheme = true;
    for (std::size_t i = 0; i < sep; ++i) scheme = scheme && isSchemeChar(address[i], i == 0);
    if (scheme) return sep + 3;
  }
  if (address.starts_with("//")) return 2;
  // An address typed without a scheme ("user:secret@host") still carries a password.
  return 0;
}

}  // namespace

std::string HidePassword(std::string_view address) {
  const std::size_t start = authorityStart(address);
  const std::size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const std::string_view authority = address.substr(start, end - start);
  // A password cannot hold an unescaped "@", so the last one ends the user information.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);

  std::string out;
  out.reserve(address.size() + kHiddenPassword.size());
  out.append(address.substr(0, start + colon + 1));
  out.append(kHiddenPassword);
  out.append(address.substr(start + at));
  return out;
}

}  // namespace zud
