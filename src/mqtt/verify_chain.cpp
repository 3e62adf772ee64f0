#include "mqtt/verify_chain.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/format.hpp"

namespace zud::mqtt {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
struct StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackDeleter>;

// The first queued OpenSSL error as text; the queue is emptied.
std::string TakeOpenSslError() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return text;
}

Expected<CertPtr> ParseCertificate(const std::string& der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert) {
    std::string why = TakeOpenSslError();
    return Fail(why.empty() ? "x509: malformed certificate"
                            : "x509: malformed certificate: " + why);
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("x509: trailing data after certificate");
  }
  return cert;
}

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

std::string TimeText(const ASN1_TIME* t) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print_ex(bio, t, ASN1_DTFLGS_ISO8601);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

// The DNS names and IP addresses a certificate is valid for, from its subject alternative names.
std::vector<std::string> CertificateNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         size_t(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(gn->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), text,
                    sizeof text) != nullptr) {
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// The verifier's rejection, worded for an administrator who has to find out what is wrong.
Error VerifyError(X509_STORE_CTX* ctx, X509* leaf, const std::string& host) {
  const int code = X509_STORE_CTX_get_error(ctx);
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (cert == nullptr) cert = leaf;
  const std::string subject = NameText(X509_get_subject_name(cert));
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      const auto names = CertificateNames(leaf);
      if (names.empty()) {
        return Error(
            Format("x509: certificate is not valid for any names, but wanted to match %s", host));
      }
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      return Error(Format("x509: certificate is valid for %s, not %s", list, host));
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Error(Format(
          "x509: certificate signed by unknown authority (%s; subject %q, issuer %q)",
          X509_verify_cert_error_string(code), subject, NameText(X509_get_issuer_name(cert))));
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Error(
          Format("x509: certificate has expired or is not yet valid: %s (subject %q, valid "
                 "from %s until %s)",
                 X509_verify_cert_error_string(code), subject, TimeText(X509_get0_notBefore(cert)),
                 TimeText(X509_get0_notAfter(cert))));
    default:
      return Error(Format("x509: %s (subject %q)", X509_verify_cert_error_string(code), subject));
  }
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

StorePtr LoadStore(const TrustRoots& roots) {
  StorePtr store(X509_STORE_new());
  for (const auto& f : roots.files) {
    if (IsFile(f)) X509_STORE_load_file(store.get(), f.c_str());
  }
  for (const auto& d : roots.dirs) {
    if (IsDir(d)) X509_STORE_load_path(store.get(), d.c_str());
  }
  ERR_clear_error();  // unreadable or partly broken bundles are not the server's fault
  return store;
}

// Verifies `leaf` (chain[0]) with the other certificates of `chain` as untrusted intermediates.
Status Verify(X509* leaf, const std::vector<std::string>& chain, const std::string& host,
              const TrustRoots& roots) {
  StackPtr intermediates(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    auto cert = ParseCertificate(chain[i]);
    if (cert) sk_X509_push(intermediates.get(), cert->release());
  }

  StorePtr store = LoadStore(roots);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates.get()) != 1) {
    return Fail("x509: verifier could not be set up: " + TakeOpenSslError());
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The subject's common name is not a host name; only the alternative names count.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // An IP literal is matched against IP address entries, anything else as a DNS name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  const int ok = X509_verify_cert(ctx.get());
  if (ok == 1) return {};
  Error err = VerifyError(ctx.get(), leaf, name);
  ERR_clear_error();
  return Fail(std::move(err));
}

}  // namespace

std::string Sha256Hex(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

TrustRoots SystemTrustRoots(const Getenv& getenv) {
  auto env = [&](const char* name) -> std::string {
    if (getenv) return getenv(name).value_or("");
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  TrustRoots roots;
  if (std::string file = env("SSL_CERT_FILE"); !file.empty()) {
    roots.files.push_back(file);
  } else {
    static const char* const kBundles[] = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later, CentOS
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/pki/tls/cacert.pem",                            // OpenELEC
        "/etc/ssl/cert.pem",                                  // Alpine
    };
    for (const char* f : kBundles) {
      if (IsFile(f)) {
        roots.files.emplace_back(f);
        break;
      }
    }
  }
  if (std::string dirs = env("SSL_CERT_DIR"); !dirs.empty()) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      if (end > start) roots.dirs.push_back(dirs.substr(start, end - start));
      start = end + 1;
    }
  } else {
    roots.dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
  }
  return roots;
}

Status VerifyChain(const std::vector<std::string>& derChain, const std::string& host,
                   const TrustRoots& roots) {
  if (derChain.empty()) return Fail("x509: no certificate");
  auto leaf = ParseCertificate(derChain.front());
  if (!leaf) return Fail(leaf.error());
  return Verify(leaf->get(), derChain, host, roots);
}

Status CheckCertificate(const std::string& der) {
  auto cert = ParseCertificate(der);
  if (!cert) return Fail(cert.error());
  return {};
}

Expected<Parties> PartiesOf(const std::string& der) {
  auto cert = ParseCertificate(der);
  if (!cert) return Fail(cert.error());
  return Parties{.subject = NameText(X509_get_subject_name(cert->get())),
                 .issuer = NameText(X509_get_issuer_name(cert->get()))};
}

}  // namespace zud::mqtt
