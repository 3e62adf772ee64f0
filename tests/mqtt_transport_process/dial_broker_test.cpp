// Dial against a real mosquitto: a raw MQTT CONNECT/CONNACK over ws and wss, the peer check
// end to end, and tunnels through tinyproxy (HTTP CONNECT) and microsocks (SOCKS5) to a broker
// in a network namespace, at an address that is not loopback; broker and proxy also by name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "agent/peer_check.hpp"
#include "mqtt/transport.hpp"
#include "support/dns.hpp"
#include "support/mosquitto.hpp"
#include "support/netns.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using StreamPtr = std::unique_ptr<PacketStream>;

template <class T>
T Await(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(aw),
                        [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  io.restart();
  io.run();
  return std::move(*out);
}

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// CONNECT, MQTT 3.1.1, clean session, keep-alive 30 s, client id "h5-transport".
const std::string kConnect("\x10\x18\x00\x04MQTT\x04\x02\x00\x1e\x00\x0ch5-transport", 26);
const std::string kConnack("\x20\x02\x00\x00", 4);

class BrokerDialTest : public ::testing::Test {
 protected:
  Expected<StreamPtr> DialTo(const std::string& broker, PeerCheck check = nullptr,
                             Getenv env = Env({})) {
    DialOptions o;
    o.broker = broker;
    o.deadline = std::chrono::steady_clock::now() + 10s;
    o.verifyPeer = std::move(check);
    o.getenv = std::move(env);
    o.resolver = resolver_;
    return Await(io_, Dial(std::move(o)));
  }

  // CONNECT in one binary message; the CONNACK must come back accepted.
  void ExpectMqttSession(PacketStream& stream) {
    ASSERT_TRUE(Await(io_, stream.Send(kConnect)).has_value());
    std::string in;
    while (in.size() < 4) {
      auto st = Await(io_, stream.Receive(in));
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    EXPECT_EQ(in, kConnack);
  }

  boost::asio::io_context io_;
  test::TempDir dir_;
  ResolverConfig resolver_;  // the host's own unless a test sets its name server
};

TEST_F(BrokerDialTest, WsConnectAndPublish) {
  test::Mosquitto broker;
  broker.Start();
  test::Subscriber sub(broker, {"h5/t"});
  ASSERT_TRUE(sub.WaitReady());
  auto stream = DialTo(broker.WsUrl());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ExpectMqttSession(**stream);
  // PUBLISH QoS 0 "h5/t" "hello" as one message.
  ASSERT_TRUE(
      Await(io_, (*stream)->Send(std::string("\x30\x0b\x00\x04h5/thello", 13))).has_value());
  ASSERT_TRUE(sub.WaitFor(1, 5s));
  EXPECT_EQ(sub.Messages()[0].payload, "hello");
  (*stream)->Close();
}

TEST_F(BrokerDialTest, WsToAnIpv6Literal) {
  test::Mosquitto broker;
  broker.Start();
  if (!test::WaitForPort("::1", broker.wsPort(), 2s)) GTEST_SKIP() << "no IPv6 loopback";
  auto stream = DialTo("ws://[::1]:" + std::to_string(broker.wsPort()) + "/mqtt");
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ExpectMqttSession(**stream);
  (*stream)->Close();
}

TEST_F(BrokerDialTest, BrokerGoneBreaksTheStream) {
  test::Mosquitto broker;
  broker.Start();
  auto stream = DialTo(broker.WsUrl());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ExpectMqttSession(**stream);
  broker.Kill();
  std::string in;
  auto st = Await(io_, (*stream)->Receive(in));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("websocket: read: ")) << st.error().text();
  auto again = DialTo(broker.WsUrl());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(broker.wsPort()) + ": connection refused");
}

// The TLS matrix: which certificate the broker shows, which pin the agent has, and what the
// peer check makes of it, with the test CA as the only trusted root.
TEST_F(BrokerDialTest, WssPeerCheckMatrix) {
  auto ca = test::MakeCA("Broker Root");
  auto inter = test::MakeIntermediate(ca, "Broker Intermediate");
  test::WriteFile(dir_ / "roots.pem", ca.certPem);
  const TrustRoots roots{{(dir_ / "roots.pem").string()}, {}};

  struct Case {
    const char* name;
    test::Certificate leaf;
    bool withIntermediate;
    std::string host;  // the host the agent dials and checks
    bool pinLeaf;      // pin the leaf's fingerprint (upper case)
    std::string want;  // "" accepted, else the start of the error text
  };
  const std::string wrap =
      "zertifikat entspricht weder dem gepinnten fingerprint noch den systemroots: ";
  std::vector<Case> cases;
  cases.push_back(
      {"trusted chain", test::MakeLeaf(inter, "localhost"), true, "localhost", false, ""});
  cases.push_back({"trusted chain by address", test::MakeLeaf(inter, "127.0.0.1"), true,
                   "127.0.0.1", false, ""});
  cases.push_back(
      {"self-signed pinned", test::MakeSelfSigned("localhost"), false, "localhost", true, ""});
  cases.push_back({"expired pinned", test::MakeSelfSigned("localhost", test::Validity::Expired),
                   false, "localhost", true, ""});
  cases.push_back(
      {"misnamed pinned", test::MakeLeaf(ca, "elsewhere.test"), false, "localhost", true, ""});
  cases.push_back({"self-signed", test::MakeSelfSigned("localhost"), false, "localhost", false,
                   "x509: certificate signed by unknown authority"});
  cases.push_back({"missing intermediate", test::MakeLeaf(inter, "localhost"), false, "localhost",
                   false, "x509: certificate signed by unknown authority"});
  cases.push_back({"misnamed", test::MakeLeaf(ca, "elsewhere.test"), false, "localhost", false,
                   "x509: certificate is valid for elsewhere.test, not localhost"});
  cases.push_back({"expired", test::MakeLeaf(ca, "localhost", test::Validity::Expired), false,
                   "localhost", false, "x509: certificate has expired or is not yet valid"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leaf.WriteFiles(dir_ / "srv.pem", dir_ / "srv.key",
                      c.withIntermediate ? std::vector<const test::Certificate*>{&inter}
                                         : std::vector<const test::Certificate*>{});
    test::MosquittoOptions o;
    o.wss = test::TlsFiles{dir_ / "srv.pem", dir_ / "srv.key"};
    test::Mosquitto broker(o);
    broker.Start();
    std::string pin = c.pinLeaf ? c.leaf.Fingerprint() : std::string(64, 'f');
    for (char& ch : pin) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    auto stream = DialTo(broker.WssUrl(c.host), agent::PinnedOrTrusted(pin, c.host, roots));
    if (c.want.empty()) {
      ASSERT_TRUE(stream.has_value()) << stream.error().text();
      ExpectMqttSession(**stream);
      (*stream)->Close();
    } else {
      ASSERT_FALSE(stream.has_value());
      EXPECT_TRUE(stream.error().text().starts_with(wrap + c.want)) << stream.error().text();
      // Without a pin the verifier's own text, unwrapped.
      auto unpinned = DialTo(broker.WssUrl(c.host), agent::PinnedOrTrusted("", c.host, roots));
      ASSERT_FALSE(unpinned.has_value());
      EXPECT_TRUE(unpinned.error().text().starts_with(c.want)) << unpinned.error().text();
    }
  }
}

TEST_F(BrokerDialTest, WssAgainstPlainListenerFailsInTls) {
  test::Mosquitto broker;
  broker.Start();
  auto stream = DialTo("wss://127.0.0.1:" + std::to_string(broker.wsPort()) + "/mqtt",
                       agent::PinnedOrTrusted("", "127.0.0.1"));
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(stream.error().text().starts_with("tls: handshake 127.0.0.1:"))
      << stream.error().text();
}

// tinyproxy on loopback; its configuration file and log in `dir`.
test::ChildProcess StartTinyproxy(const test::TempDir& dir, std::uint16_t port,
                                  const std::string& login) {
  std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\n" +
                     "LogLevel Connect\nLogFile \"" + (dir / "tinyproxy.log").string() + "\"\n" +
                     "MaxClients 20\n";
  if (!login.empty()) conf += "BasicAuth " + login + "\n";
  if (test::IsRoot()) conf += "User root\nGroup root\n";
  test::WriteFile(dir / "tinyproxy.conf", conf);
  test::ChildProcess p({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()},
                       dir / "tinyproxy.out");
  if (!test::WaitForPort("127.0.0.1", port, 10s))
    throw std::runtime_error("tinyproxy did not start");
  return p;
}

test::ChildProcess StartMicrosocks(const test::TempDir& dir, std::uint16_t port,
                                   const std::string& user, const std::string& password) {
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  test::ChildProcess p(argv, dir / "microsocks.out");
  if (!test::WaitForPort("127.0.0.1", port, 10s))
    throw std::runtime_error("microsocks did not start");
  return p;
}

class ProxyDialTest : public BrokerDialTest {
 protected:
  void SetUp() override {
    if (!test::IsRoot()) GTEST_SKIP() << "network namespaces need root";
    ns_ = std::make_unique<test::NetNamespace>();
    test::MosquittoOptions o;
    o.bindAddress = ns_->innerAddress();
    o.commandPrefix = ns_->ExecPrefix();
    broker_ = std::make_unique<test::Mosquitto>(o);
    broker_->Start();
  }
  void TearDown() override {
    broker_.reset();
    ns_.reset();
  }
  std::unique_ptr<test::NetNamespace> ns_;
  std::unique_ptr<test::Mosquitto> broker_;
};

TEST_F(ProxyDialTest, HttpConnectThroughTinyproxy) {
  for (const std::string login : {"", "agent topsecret"}) {
    SCOPED_TRACE(login);
    test::TempDir dir;
    const auto port = test::FreePort();
    auto proxy = StartTinyproxy(dir, port, login);
    const std::string cred = login.empty() ? "" : "agent:topsecret@";
    auto stream =
        DialTo(broker_->WsUrl(), nullptr,
               Env({{"HTTP_PROXY", "http://" + cred + "127.0.0.1:" + std::to_string(port)}}));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ExpectMqttSession(**stream);
    (*stream)->Close();
    // The tunnel went through the proxy, to the broker's address.
    EXPECT_NE(test::ReadFile(dir / "tinyproxy.log").find(ns_->innerAddress()), std::string::npos)
        << test::ReadFile(dir / "tinyproxy.log");
    if (!login.empty()) {
      auto refused =
          DialTo(broker_->WsUrl(), nullptr,
                 Env({{"http_proxy", "http://agent:wrong@127.0.0.1:" + std::to_string(port)}}));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().text(), "proxyconnect tcp 127.0.0.1:" + std::to_string(port) +
                                            ": proxy refused the tunnel: 401 Unauthorized");
    }
  }
}

TEST_F(ProxyDialTest, Socks5ThroughMicrosocks) {
  for (const bool withLogin : {false, true}) {
    SCOPED_TRACE(withLogin);
    test::TempDir dir;
    const auto port = test::FreePort();
    auto proxy = StartMicrosocks(dir, port, withLogin ? "agent" : "", "topsecret");
    const std::string p = std::to_string(port);
    const std::string cred = withLogin ? "agent:topsecret@" : "";
    auto stream = DialTo(broker_->WsUrl(), nullptr,
                         Env({{"HTTP_PROXY", "socks5://" + cred + "127.0.0.1:" + p}}));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ExpectMqttSession(**stream);
    (*stream)->Close();
    if (withLogin) {
      auto refused = DialTo(broker_->WsUrl(), nullptr,
                            Env({{"HTTP_PROXY", "socks5://agent:wrong@127.0.0.1:" + p}}));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().text().find("wrong"), std::string::npos);
      EXPECT_TRUE(refused.error().text().starts_with("socks connect tcp 127.0.0.1:" + p + "->"))
          << refused.error().text();
    }
  }
}

TEST_F(ProxyDialTest, BrokerAndProxyByName) {
  test::DnsResponder dns(
      {.records = {{"broker.zud.test", {ns_->innerAddress()}}, {"proxy.zud.test", {"127.0.0.1"}}}});
  resolver_.servers = dns.Server();
  auto direct = DialTo(broker_->WsUrl("broker.zud.test"));
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  ExpectMqttSession(**direct);
  (*direct)->Close();

  const auto port = test::FreePort();
  auto proxy = StartTinyproxy(dir_, port, "");
  auto tunneled = DialTo(broker_->WsUrl(), nullptr,
                         Env({{"HTTP_PROXY", "http://proxy.zud.test:" + std::to_string(port)}}));
  ASSERT_TRUE(tunneled.has_value()) << tunneled.error().text();
  ExpectMqttSession(**tunneled);
  (*tunneled)->Close();
  EXPECT_THAT(dns.Queries(), ::testing::IsSupersetOf({"broker.zud.test A", "proxy.zud.test A"}));
}

TEST_F(ProxyDialTest, NoProxyBypassesTheProxy) {
  // The proxy address leads nowhere: only a direct connection can succeed.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::FreePort());
  auto viaProxy = DialTo(broker_->WsUrl(), nullptr, Env({{"HTTP_PROXY", dead}}));
  ASSERT_FALSE(viaProxy.has_value());
  EXPECT_TRUE(viaProxy.error().text().starts_with("proxyconnect tcp: dial tcp 127.0.0.1:"));
  for (const std::string& entry :
       std::vector<std::string>{ns_->innerAddress(), "10.231.0.0/16", "*"}) {
    SCOPED_TRACE(entry);
    auto direct = DialTo(broker_->WsUrl(), nullptr,
                         Env({{"HTTP_PROXY", dead}, {"no_proxy", "example.com," + entry}}));
    ASSERT_TRUE(direct.has_value()) << direct.error().text();
    ExpectMqttSession(**direct);
    (*direct)->Close();
  }
}

}  // namespace
}  // namespace zud::mqtt
