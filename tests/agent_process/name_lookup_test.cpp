// The real executable on a host of its own: a network namespace with mosquitto and a name
// server on 127.0.0.1:53, and a private /etc with the test's resolv.conf and hosts. The broker
// is reached by name through the name server (with a search domain) and through /etc/hosts; a
// name server that never answers ends the enrollment's connection test by its 20 s; a hostile
// OPENSSL_CONF does not break wss; a name whose IPv6 address or first node drops every packet
// still brings the agent online, and the enrollment's connection test through.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_process/harness.hpp"
#include "support/dns.hpp"
#include "support/netns.hpp"
#include "support/pki.hpp"

namespace zud::agent::process {
namespace {

using Clock = std::chrono::steady_clock;

// A token for agent-1 with a secret ("zuda1." and URL-safe Base64 of {"u":...,"k":...}).
const std::string kToken = "zuda1.eyJ1IjogImFnZW50LTEiLCAiayI6ICJzM2NyZXQifQ";

class NameLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::IsRoot()) GTEST_SKIP() << "network and mount namespaces need root";
    ns_ = std::make_unique<test::NetNamespace>();
    test::WriteFile(dir_ / "resolv.conf", "nameserver 127.0.0.1\nsearch zud.test\n");
    test::WriteFile(dir_ / "hosts",
                    "127.0.0.1 localhost\n" + ns_->innerAddress() + " hosts-only.example\n");
  }

  void StartBroker(test::MosquittoOptions o = {}) {
    o.bindAddress = ns_->innerAddress();
    o.commandPrefix = ns_->ExecPrefix();
    broker_ = std::make_unique<test::Mosquitto>(o);
    broker_->Start();
  }

  void StartDns(test::DnsOptions o) {
    o.address = "127.0.0.1";
    o.port = 53;
    o.netns = ns_->name();
    dns_ = std::make_unique<test::DnsResponder>(std::move(o));
  }

  // The agent inside the namespace, with /etc/zud-agent/agent.json for `url` (and the pin),
  // and the test's resolv.conf and hosts in its private /etc. env: assignments for `env`.
  // setup: shell commands run first in the agent's private mount namespace.
  std::vector<std::string> AgentCommand(const std::string& url, const std::string& pin,
                                        const std::vector<std::string>& agentArgs,
                                        const std::vector<std::string>& env = {},
                                        const std::string& setup = "") {
    std::string config = "{\n  \"url\": \"" + url + "\",\n  \"agent_id\": \"" + kAgentId +
                         "\",\n  \"secret\": \"s3cret\"";
    if (!pin.empty()) config += ",\n  \"cert_fingerprint\": \"" + pin + "\"";
    test::WriteFile(dir_ / "agent.json", config + "\n}\n", 0600);
    std::vector<std::string> argv = ns_->ExecPrefix();
    // The private /etc is an overlay (or a tmpfs of links to the real entries): the files are
    // removed before they are written so that nothing is written through to the host's.
    argv.insert(argv.end(),
                {std::string(ZUD_SOURCE_DIR) + "/scripts/with-agent-config.sh",
                 (dir_ / "agent.json").string(), "sh", "-c",
                 setup + "rm -f /etc/resolv.conf /etc/hosts && cp \"$1\" /etc/resolv.conf && "
                         "cp \"$2\" /etc/hosts && shift 2 && exec \"$@\"",
                 "sh", (dir_ / "resolv.conf").string(), (dir_ / "hosts").string(), "env"});
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(AgentBinary());
    argv.insert(argv.end(), agentArgs.begin(), agentArgs.end());
    return argv;
  }

  // Runs `zud-agent run` until the server saw "online" (and, with `command`, the result of that
  // command, which must contain `answer`), then kills it.
  void ExpectOnline(const std::string& url, const std::string& pin = "",
                    const std::vector<std::string>& env = {}, const std::string& command = "",
                    const std::string& answer = "") {
    test::Subscriber server(*broker_, {kStatus, kRes});
    ASSERT_TRUE(server.WaitReady());
    test::ChildProcess agent(AgentCommand(url, pin, {"run"}, env), dir_ / "agent.out");
    auto seen = [&](const std::string& topic, auto match) {
      for (const auto& m : server.Messages()) {
        if (m.topic == topic && match(m)) return true;
      }
      return false;
    };
    // Published now, not kept from an earlier run ("offline", retained, after a kill).
    const bool online = test::WaitUntil(
        [&] {
          return seen(kStatus, [](const auto& m) { return m.payload == "online" && !m.retained; });
        },
        20s);
    bool answered = true;
    if (online && !command.empty()) {
      auto sent = test::Publish(*broker_, kCmd, command, {.qos = 1});
      EXPECT_EQ(sent.exitCode, 0) << sent.output;
      answered = test::WaitUntil(
          [&] {
            return seen(kRes, [&](const auto& m) {
              return m.payload.find(answer) != std::string::npos &&
                     m.payload.find("\"progress\":true") == std::string::npos;
            });
          },
          20s);
    }
    agent.Kill();
    ASSERT_TRUE(online) << test::ReadFile(dir_ / "agent.out");
    EXPECT_TRUE(answered) << test::ReadFile(dir_ / "agent.out");
    EXPECT_NE(test::ReadFile(dir_ / "agent.out").find("msg=\"connected to zud server\""),
              std::string::npos);
  }

  test::TempDir dir_;
  std::unique_ptr<test::NetNamespace> ns_;
  std::unique_ptr<test::Mosquitto> broker_;
  std::unique_ptr<test::DnsResponder> dns_;
};

TEST_F(NameLookupTest, BrokerFoundThroughNameServerAndHostsFile) {
  StartBroker();
  StartDns({.records = {{"broker.zud.test", {ns_->innerAddress()}}}});
  const std::string port = ":" + std::to_string(broker_->wsPort());
  {
    SCOPED_TRACE("name server, search domain");
    ExpectOnline("http://broker" + port);
    EXPECT_NE(dns_->Queries().size(), 0u);
  }
  {
    SCOPED_TRACE("/etc/hosts");
    const auto asked = dns_->Queries().size();
    ExpectOnline("http://hosts-only.example" + port);
    EXPECT_EQ(dns_->Queries().size(), asked);  // the file answered, not the name server
  }
}

TEST_F(NameLookupTest, DroppedIPv6OrDeadFirstNodeDoNotKeepTheAgentOffline) {
  ns_->AddDeadAddresses({"2001:db8::1", "192.0.2.1"});
  StartBroker();
  // The resolver puts IPv6 of global scope before IPv4 and keeps the order of IPv4 addresses:
  // the dropped address comes first for both names.
  StartDns({.records = {{"dual.zud.test", {ns_->innerAddress(), "2001:db8::1"}},
                        {"nodes.zud.test", {"192.0.2.1", ns_->innerAddress()}}}});
  const std::string port = ":" + std::to_string(broker_->wsPort());
  for (const std::string name : {"dual", "nodes"}) {
    SCOPED_TRACE(name);
    ExpectOnline("http://" + name + ".zud.test" + port, "", {},
                 R"({"id":"c-)" + name + R"(","cmd":"echo answered from )" + name + "\"}",
                 "answered from " + name);
  }
  // The enrollment's connection test; the steps after it find no service manager and write
  // the executable to a /usr/local/bin of the namespace's own.
  auto r = test::RunCommand(
      AgentCommand("http://127.0.0.1:1", "", {"enroll", "http://dual.zud.test" + port, kToken},
                   {"PATH=/nonexistent", "LC_ALL=C"}, "mount -t tmpfs zud-bin /usr/local/bin && "),
      60s);
  // The connection's log line may come between the two console lines.
  const auto testing =
      r.output.find("Testing connection to http://dual.zud.test" + port + " ...\n");
  ASSERT_NE(testing, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nConnection and authentication succeeded.\n", testing),
            std::string::npos)
      << r.output;
}

TEST_F(NameLookupTest, SilentNameServerEndsEnrollmentByItsTimeout) {
  StartDns({.silent = true});
  const auto start = Clock::now();
  auto r = test::RunCommand(
      AgentCommand("http://127.0.0.1:1", "", {"enroll", "http://silent.zud.test:1883", kToken}),
      60s);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  // Whichever of the test's timeout and the attempt's deadline (both 20 s) is noticed first.
  const bool timedOut =
      r.output.find("verbindungstest fehlgeschlagen: zeitüberschreitung beim verbindungstest") !=
          std::string::npos ||
      r.output.find(
          "verbindungstest fehlgeschlagen: network Error : dial tcp: lookup "
          "silent.zud.test: i/o timeout") != std::string::npos;
  EXPECT_TRUE(timedOut) << r.output;
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 25s);  // the namespace wrappers' start included; c-ares alone would try 75 s
  EXPECT_NE(dns_->Queries().size(), 0u);
}

TEST_F(NameLookupTest, WssUnharmedByHostileOpensslConf) {
  // An openssl.cnf as a RHEL host in FIPS mode has it: the crypto policy and the FIPS provider's
  // section come from .include files, only the base and FIPS providers are configured (the
  // FIPS module is another build's and not even there), and the policy uses keys of the
  // vendor's own OpenSSL. Any OpenSSL that reads it has no algorithms left.
  const std::string policy = (dir_ / "opensslcnf.config").string();
  const std::string fipsLocal = (dir_ / "fips_local.cnf").string();
  test::WriteFile(policy,
                  R"(CipherString = @SECLEVEL=2:kEECDH:kRSA:kEDH:-aDSS:-3DES:!DES:!RC4:!eNULL
TLS.MinProtocol = TLSv1.2
TLS.MaxProtocol = TLSv1.3
DTLS.MinProtocol = DTLSv1.2
DTLS.MaxProtocol = DTLSv1.2
Groups = X25519:secp256r1:X448:secp521r1:secp384r1:ffdhe2048
)");
  test::WriteFile(fipsLocal, R"([fips_sect]
module = /usr/lib64/ossl-modules/fips.so
tls1-prf-ems-check = 1
activate = 1
)");
  test::WriteFile(dir_ / "openssl.cnf", "openssl_conf = openssl_init\n.include " + fipsLocal + R"(
[openssl_init]
providers = provider_sect
ssl_conf = ssl_module
alg_section = evp_properties
[ssl_module]
system_default = crypto_policy
[crypto_policy]
.include = )" + policy + R"(
[evp_properties]
default_properties = fips=yes
rh-allow-sha1-signatures = yes
[provider_sect]
fips = fips_sect
base = base_sect
[base_sect]
activate = 1
)");
  const std::string hostile = "OPENSSL_CONF=" + (dir_ / "openssl.cnf").string();
  auto own = test::RunCommand({"env", hostile, "openssl", "dgst", "-sha256", "/dev/null"});
  ASSERT_NE(own.exitCode, 0) << "the file should break the system's own OpenSSL: " << own.output;

  auto ca = test::MakeCA("Hostile Conf Root");
  auto leaf = test::MakeLeaf(ca, "broker.zud.test");
  leaf.WriteFiles(dir_ / "srv.pem", dir_ / "srv.key");
  StartBroker({.wss = test::TlsFiles{dir_ / "srv.pem", dir_ / "srv.key"}});
  StartDns({.records = {{"broker.zud.test", {ns_->innerAddress()}}}});
  ExpectOnline("https://broker.zud.test:" + std::to_string(broker_->wssPort()), leaf.Fingerprint(),
               {hostile});
}

}  // namespace
}  // namespace zud::agent::process
