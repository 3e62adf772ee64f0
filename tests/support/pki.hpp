#pragma once
// Test certificates made with the OpenSSL API (EC P-256 keys, SHA-256 signatures):
//
//   auto ca = zud::test::MakeCA("Test Root");
//   auto inter = zud::test::MakeIntermediate(ca, "Test Intermediate");
//   auto leaf = zud::test::MakeLeaf(inter, "broker.test");     // SAN: DNS or IP by the text
//   auto self = zud::test::MakeSelfSigned("127.0.0.1");
//   auto old = zud::test::MakeLeaf(ca, "127.0.0.1", zud::test::Validity::Expired);
//   leaf.WriteFiles(dir / "leaf.pem", dir / "leaf.key", {&inter});  // chain after the leaf
//   std::string pin = leaf.Fingerprint();                        // SHA-256 of the DER, hex
//
// Key files are written with mode 0644 so that mosquitto can read them after dropping root.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zud::test {

enum class Validity { Current, Expired, NotYetValid };

struct Certificate {
  std::string certPem;
  std::string keyPem;
  std::string der;  // the certificate's DER bytes

  // SHA-256 of the DER bytes as 64 lower-case hex digits.
  std::string Fingerprint() const;
  // Writes the certificate (followed by `chain`) and the key as PEM files.
  void WriteFiles(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                  const std::vector<const Certificate*>& chain = {}) const;
};

struct CertSpec {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool isCA = false;
  Validity validity = Validity::Current;
  std::string extendedKeyUsage = "serverAuth";  // on leaves; empty: no such extension
};

// Signs with `issuer`'s key; issuer == nullptr makes it self-signed.
Certificate MakeCertificate(const CertSpec& req, const Certificate* issuer);

Certificate MakeCA(std::string_view name);
Certificate MakeIntermediate(const Certificate& issuer, std::string_view name);
// A server certificate for `host` (CN and SAN; an IP text gives an IP SAN).
Certificate MakeLeaf(const Certificate& issuer, std::string_view host,
                     Validity validity = Validity::Current);
Certificate MakeSelfSigned(std::string_view host, Validity validity = Validity::Current);

}  // namespace zud::test
