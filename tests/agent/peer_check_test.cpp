// The peer check: a pinned fingerprint accepts any certificate it matches; otherwise the chain
// must verify against the trusted roots for the configured host, with the texts of the check.
#include "agent/peer_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/pki.hpp"
#include "support/process.hpp"

namespace zud::agent {
namespace {

using mqtt::Sha256Hex;
using mqtt::TrustRoots;

using test::Certificate;
using test::Validity;

constexpr std::string_view kPinPrefix =
    "zertifikat entspricht weder dem gepinnten fingerprint noch den systemroots: ";

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class VerifyPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new Certificate(test::MakeCA("Test Root"));
    inter_ = new Certificate(test::MakeIntermediate(*ca_, "Test Intermediate"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete inter_;
  }
  void SetUp() override { test::WriteFile(dir_ / "roots.pem", ca_->certPem); }

  TrustRoots Roots() const { return TrustRoots{{(dir_ / "roots.pem").string()}, {}}; }
  Status Check(const std::string& pin, const std::string& host,
               const std::vector<std::string>& chain) const {
    return PinnedOrTrusted(pin, host, Roots())(chain);
  }

  static Certificate* ca_;
  static Certificate* inter_;
  test::TempDir dir_;
};
Certificate* VerifyPeerTest::ca_ = nullptr;
Certificate* VerifyPeerTest::inter_ = nullptr;

TEST_F(VerifyPeerTest, NoCertificateIsRejected) {
  for (const char* pin : {"", "00"}) {
    auto st = Check(pin, "broker.test", {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "server hat kein zertifikat präsentiert");
  }
}

TEST_F(VerifyPeerTest, MatchingPinAcceptsAnyCertificateInEitherCase) {
  const Certificate certs[] = {
      test::MakeSelfSigned("broker.test"),
      test::MakeSelfSigned("broker.test", Validity::Expired),
      test::MakeSelfSigned("wrong.name"),
      test::MakeLeaf(*ca_, "other.test", Validity::NotYetValid),
  };
  for (const auto& cert : certs) {
    const std::string pin = cert.Fingerprint();
    ASSERT_EQ(pin.size(), 64u);
    EXPECT_EQ(pin, Sha256Hex(cert.der));
    EXPECT_TRUE(Check(pin, "broker.test", {cert.der}).has_value());
    EXPECT_TRUE(Check(Upper(pin), "broker.test", {cert.der}).has_value());
    // Also with the system roots, which know nothing of these certificates.
    EXPECT_TRUE(PinnedOrTrusted(Upper(pin), "broker.test")({cert.der}).has_value());
  }
}

TEST_F(VerifyPeerTest, PinMismatchOnUntrustedCertificateIsRejectedWithTheGermanWrapper) {
  auto self = test::MakeSelfSigned("broker.test");
  auto other = test::MakeSelfSigned("broker.test");
  auto st = Check(other.Fingerprint(), "broker.test", {self.der});
  ASSERT_FALSE(st.has_value());
  const std::string& text = st.error().text();
  EXPECT_TRUE(text.starts_with(kPinPrefix)) << text;
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(text.substr(kPinPrefix.size()), st.error().cause()->text());
  EXPECT_TRUE(
      st.error().cause()->text().starts_with("x509: certificate signed by unknown authority"))
      << st.error().cause()->text();
}

TEST_F(VerifyPeerTest, PinWithSeparatorsNeverMatches) {
  auto self = test::MakeSelfSigned("broker.test");
  std::string colons;
  const std::string pin = self.Fingerprint();
  for (size_t i = 0; i < pin.size(); i += 2) {
    if (i > 0) colons += ':';
    colons.append(pin, i, 2);
  }
  for (const std::string& p : {colons, " " + pin, pin + " "}) {
    auto st = Check(p, "broker.test", {self.der});
    ASSERT_FALSE(st.has_value()) << p;
    EXPECT_TRUE(st.error().text().starts_with(kPinPrefix));
  }
  // ...but a trusted certificate still passes.
  auto leaf = test::MakeLeaf(*ca_, "broker.test");
  EXPECT_TRUE(Check(colons, "broker.test", {leaf.der}).has_value());
}

TEST_F(VerifyPeerTest, PinMismatchOnTrustedChainIsAccepted) {
  auto leaf = test::MakeLeaf(*inter_, "broker.test");
  EXPECT_TRUE(Check(std::string(64, 'a'), "broker.test", {leaf.der, inter_->der}).has_value());
}

TEST_F(VerifyPeerTest, TrustedChainWithIntermediateAcceptedWithoutPin) {
  auto leaf = test::MakeLeaf(*inter_, "broker.test");
  EXPECT_TRUE(Check("", "broker.test", {leaf.der, inter_->der}).has_value());
  // Without the intermediate the chain does not reach the root.
  auto st = Check("", "broker.test", {leaf.der});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("x509: certificate signed by unknown authority"))
      << st.error().text();
  EXPECT_NE(st.error().text().find("CN=broker.test"), std::string::npos) << st.error().text();
}

TEST_F(VerifyPeerTest, UnparsableIntermediateIsSkipped) {
  auto leaf = test::MakeLeaf(*inter_, "broker.test");
  EXPECT_TRUE(
      Check("", "broker.test", {leaf.der, "not a certificate", inter_->der, ""}).has_value());
}

TEST_F(VerifyPeerTest, UnparsableLeafIsReportedAsParseError) {
  for (const char* pin : {"", "abcd"}) {
    auto st = Check(pin, "broker.test", {std::string("\x30\x03\x02\x01", 4)});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with("zertifikat parsen: x509: ")) << st.error().text();
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_TRUE(st.error().cause()->text().starts_with("x509: "));
  }
  // Trailing bytes after a certificate are not a certificate either.
  auto leaf = test::MakeLeaf(*ca_, "broker.test");
  auto st = Check("", "broker.test", {leaf.der + "x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "zertifikat parsen: x509: trailing data after certificate");
}

TEST_F(VerifyPeerTest, WrongHostIsRejectedWithTheVerifierText) {
  auto leaf = test::MakeLeaf(*ca_, "broker.test");
  auto st = Check("", "other.test", {leaf.der});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "x509: certificate is valid for broker.test, not other.test");
  EXPECT_EQ(st.error().cause(), nullptr);
  // With a pin that does not match, the same text inside the wrapper.
  auto pinned = Check(std::string(64, '0'), "other.test", {leaf.der});
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().text(),
            std::string(kPinPrefix) + "x509: certificate is valid for broker.test, not other.test");
}

TEST_F(VerifyPeerTest, SubdomainWildcardAndCaseOfHostName) {
  test::CertSpec req;
  req.commonName = "wild";
  req.dnsNames = {"*.zud.test"};
  auto leaf = test::MakeCertificate(req, ca_);
  EXPECT_TRUE(Check("", "broker.zud.test", {leaf.der}).has_value());
  EXPECT_TRUE(Check("", "BROKER.Zud.Test", {leaf.der}).has_value());
  EXPECT_FALSE(Check("", "a.broker.zud.test", {leaf.der}).has_value());
  EXPECT_FALSE(Check("", "zud.test", {leaf.der}).has_value());
}

TEST_F(VerifyPeerTest, CommonNameIsNotAHostName) {
  test::CertSpec req;
  req.commonName = "broker.test";  // and no alternative names at all
  auto leaf = test::MakeCertificate(req, ca_);
  auto st = Check("", "broker.test", {leaf.der});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "x509: certificate is not valid for any names, but wanted to match broker.test");
}

TEST_F(VerifyPeerTest, IpLiteralHosts) {
  auto v4 = test::MakeLeaf(*ca_, "10.0.0.5");
  EXPECT_TRUE(Check("", "10.0.0.5", {v4.der}).has_value());
  auto st = Check("", "10.0.0.6", {v4.der});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "x509: certificate is valid for 10.0.0.5, not 10.0.0.6");
  auto v6 = test::MakeLeaf(*ca_, "fd00::5");
  EXPECT_TRUE(Check("", "[fd00::5]", {v6.der}).has_value());
  EXPECT_TRUE(Check("", "fd00::5", {v6.der}).has_value());
  EXPECT_FALSE(Check("", "[fd00::6]", {v6.der}).has_value());
  // A DNS name that looks like the address is no address entry.
  test::CertSpec req;
  req.commonName = "x";
  req.dnsNames = {"10.0.0.5"};
  auto named = test::MakeCertificate(req, ca_);
  EXPECT_FALSE(Check("", "10.0.0.5", {named.der}).has_value());
}

TEST_F(VerifyPeerTest, ExpiredAndNotYetValidAreRejected) {
  for (auto validity : {Validity::Expired, Validity::NotYetValid}) {
    auto leaf = test::MakeLeaf(*ca_, "broker.test", validity);
    auto st = Check("", "broker.test", {leaf.der});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with("x509: certificate has expired or is not yet valid"))
        << st.error().text();
  }
}

TEST_F(VerifyPeerTest, ClientOnlyCertificateIsNoServerCertificate) {
  test::CertSpec req;
  req.commonName = "broker.test";
  req.dnsNames = {"broker.test"};
  req.extendedKeyUsage = "clientAuth";
  auto st = Check("", "broker.test", {test::MakeCertificate(req, ca_).der});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("x509: unsuitable certificate purpose"))
      << st.error().text();
  // Without the extension every purpose is allowed.
  req.extendedKeyUsage = "";
  EXPECT_TRUE(Check("", "broker.test", {test::MakeCertificate(req, ca_).der}).has_value());
}

TEST_F(VerifyPeerTest, SystemRootsDoNotTrustATestCA) {
  auto leaf = test::MakeLeaf(*inter_, "broker.test");
  auto st = PinnedOrTrusted("", "broker.test")({leaf.der, inter_->der});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("x509: certificate signed by unknown authority"));
}

}  // namespace
}  // namespace zud::agent
