#include "support/pki.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "support/process.hpp"

namespace zud::test {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

bool IsIp(std::string_view host) {
  unsigned char buf[16];
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

std::string Certificate::Fingerprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

void Certificate::WriteFiles(const std::filesystem::path& certFile,
                             const std::filesystem::path& keyFile,
                             const std::vector<const Certificate*>& chain) const {
  std::string pem = certPem;
  for (const Certificate* c : chain) pem += c->certPem;
  WriteFile(certFile, pem, 0644);
  WriteFile(keyFile, keyPem, 0644);
}

Certificate MakeCertificate(const CertSpec& req, const Certificate* issuer) {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");

  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  constexpr long kDay = 24 * 3600;
  switch (req.validity) {
    case Validity::Current:
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365 * kDay);
      break;
    case Validity::Expired:
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30 * kDay);
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), -kDay);
      break;
    case Validity::NotYetValid:
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 10 * kDay);
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * kDay);
      break;
  }
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ZUD Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(req.commonName.c_str()), -1, -1,
                             0);

  // The issuer certificate and key: our own for a self-signed certificate.
  CertPtr issuerCert;
  KeyPtr issuerKey;
  if (issuer != nullptr) {
    BioPtr cb(BIO_new_mem_buf(issuer->certPem.data(), int(issuer->certPem.size())));
    issuerCert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    BioPtr kb(BIO_new_mem_buf(issuer->keyPem.data(), int(issuer->keyPem.size())));
    issuerKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    Check(issuerCert && issuerKey, "issuer");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509* signer = issuerCert ? issuerCert.get() : cert.get();

  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuerCert) AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (req.isCA) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (!req.extendedKeyUsage.empty()) {
      AddExt(cert.get(), signer, NID_ext_key_usage, req.extendedKeyUsage);
    }
  }
  std::string san;
  auto addName = [&san](std::string_view kind, const std::string& value) {
    if (!san.empty()) san += ',';
    san.append(kind).append(value);
  };
  for (const auto& d : req.dnsNames) addName("DNS:", d);
  for (const auto& ip : req.ipAddresses) addName("IP:", ip);
  if (!san.empty()) AddExt(cert.get(), signer, NID_subject_alt_name, san);

  Check(X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "sign");

  Certificate out;
  BioPtr pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(pem.get(), cert.get());
  out.certPem = BioText(pem.get());
  BioPtr keyPem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = BioText(keyPem.get());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  Check(n > 0, "der");
  out.der.assign(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

Certificate MakeCA(std::string_view name) {
  CertSpec req;
  req.commonName = name;
  req.isCA = true;
  return MakeCertificate(req, nullptr);
}

Certificate MakeIntermediate(const Certificate& issuer, std::string_view name) {
  CertSpec req;
  req.commonName = name;
  req.isCA = true;
  return MakeCertificate(req, &issuer);
}

namespace {
CertSpec LeafSpec(std::string_view host, Validity validity) {
  CertSpec req;
  req.commonName = host;
  if (IsIp(host)) {
    req.ipAddresses.emplace_back(host);
  } else {
    req.dnsNames.emplace_back(host);
  }
  req.validity = validity;
  return req;
}
}  // namespace

Certificate MakeLeaf(const Certificate& issuer, std::string_view host, Validity validity) {
  return MakeCertificate(LeafSpec(host, validity), &issuer);
}

Certificate MakeSelfSigned(std::string_view host, Validity validity) {
  return MakeCertificate(LeafSpec(host, validity), nullptr);
}

}  // namespace zud::test
