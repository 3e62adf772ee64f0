// Server and broker addresses: the typed server address becomes the stored one
// (NormalizeServerURL), the stored one gives the broker's WebSocket address (BrokerURL), the
// login its user information names (SplitUserInfo) and the host its certificate is checked for
// (ServerHost).

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url_guard.hpp"
#include "config/config.hpp"

namespace zud::config {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters that may appear in a URL at all (RFC 3986: unreserved, reserved and "%").
bool isUrlChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

// The parts of an address the agent uses, all as written (escapes kept); scheme lower-cased.
struct Address {
  std::string scheme;
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string userinfo;
  std::string user;  // decoded, like the password
  std::optional<std::string> password;
  std::string hostAndPort;
  std::string host;  // decoded; an IPv6 literal without brackets
  bool hasQuery = false;
  std::string query;
  std::string fragment;
};

// Parses text with the generic syntax of RFC 3986 (a reference without scheme parses too; the
// callers reject its empty scheme). The error texts name the first offending character so
// that the administrator can find it.
Expected<Address> parseAddress(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isUrlChar(c)) {
      const auto bad = text.substr(i, unicode::Decode(text, i).size);
      return Fail(Format("ungültiges zeichen %q in der adresse", bad));
    }
    if (c == '%' && (text.size() - i < 3 || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
      return Fail(Format("ungültige %%-kodierung %q in der adresse", text.substr(i, 3)));
    }
    ++i;
  }
  if (BreaksUrlParser(text)) return Fail("keine gültige url-syntax");
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail("keine gültige url-syntax");
  const boost::urls::url_view& v = *parsed;
  // The parser accepts a path that does not start with "/" right after the authority, which
  // the syntax does not allow: "https://host:abc" would become host "host" with path "abc",
  // and "https://user:p@ss@host" host "ss". Such text is a broken port or user information.
  const std::string_view path = v.encoded_path();
  if (v.has_authority() && !path.empty() && path.front() != '/') {
    if (v.has_port()) {
      std::string port(v.port());
      port += path.substr(0, path.find('/'));
      return Fail(Format("ungültiger port %q in der adresse", port));
    }
    return Fail(Format("ungültiges zeichen %q in der adresse", path.substr(0, 1)));
  }
  // Escapes in the host are decoded before it is used (for the connection, the proxy request,
  // the TLS name): a control character there would end up in a request line or a header.
  if (const std::string host = v.host(); unicode::HasControl(host)) {
    return Fail(Format("steuerzeichen im host %q der adresse", host));
  }
  Address a;
  a.scheme = LowerASCII(v.scheme());
  a.hasAuthority = v.has_authority();
  a.hasUserinfo = v.has_userinfo();
  a.userinfo = v.encoded_userinfo();
  a.user = v.user();
  if (v.has_password()) a.password = v.password();
  a.hostAndPort = v.encoded_host_and_port();
  a.host = v.host_address();
  a.hasQuery = v.has_query();
  a.query = v.encoded_query();
  a.fragment = v.encoded_fragment();
  return a;
}

std::string authorityText(const Address& a) {
  std::string out;
  if (a.hasUserinfo) {
    out += a.userinfo;
    out += '@';
  }
  out += a.hostAndPort;
  return out;
}

}  // namespace

BrokerLogin SplitUserInfo(const std::string& url) {
  BrokerLogin out{url};
  auto parsed = parseAddress(url);
  if (!parsed || !parsed->hasUserinfo) return out;
  out.user = std::move(parsed->user);
  out.password = std::move(parsed->password);
  // The user information and its "@" follow right after the scheme's "//".
  const std::size_t start = url.find("//") + 2;
  out.address = url.substr(0, start) + url.substr(start + parsed->userinfo.size() + 1);
  return out;
}

Expected<std::string> NormalizeServerURL(std::string_view typed) {
  const std::string_view trimmed = TrimSpace(typed);
  if (trimmed.empty()) return Fail("leere server-adresse");
  std::string candidate(trimmed);
  if (candidate.find("://") == std::string::npos) candidate.insert(0, "https://");
  // Errors quote the candidate, never with its password.
  const std::string shown = HidePassword(candidate);

  auto parsed = parseAddress(candidate);
  if (!parsed) return Fail(Errorf("server-adresse %q: %w", shown, parsed.error()));
  const Address& a = *parsed;
  if (a.scheme != "http" && a.scheme != "https") {
    return Fail(Format("server-adresse %q: nur http(s) erlaubt", shown));
  }
  if (a.hostAndPort.empty()) return Fail(Format("server-adresse %q: host fehlt", shown));
  // Path, query and fragment are dropped.
  return a.scheme + "://" + authorityText(a);
}

std::string Config::ServerHost() const {
  auto parsed = parseAddress(URL);
  return parsed ? parsed->host : std::string();
}

Expected<std::string> Config::BrokerURL() const {
  auto parsed = parseAddress(URL);
  if (!parsed) return Fail(parsed.error());
  const Address& a = *parsed;
  std::string out;
  if (a.scheme == "http") {
    out = "ws";
  } else if (a.scheme == "https") {
    out = "wss";
  } else {
    return Fail(Format("unerwartetes schema %q", a.scheme));
  }
  out += "://";
  out += authorityText(a);
  out += "/mqtt";
  // A query or fragment in a hand-edited file stays; an empty fragment has nothing to keep.
  if (a.hasQuery) {
    out += '?';
    out += a.query;
  }
  if (!a.fragment.empty()) {
    out += '#';
    out += a.fragment;
  }
  return out;
}

}  // namespace zud::config
