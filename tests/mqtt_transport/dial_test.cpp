// Dial and the packet stream against in-process peers: the exact handshake request, binary
// messages both ways, frames and responses that must fail the stream, the deadline, and the
// HTTP CONNECT and SOCKS5 tunnels byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <map>

#include "base/format.hpp"
#include "fake_peer.hpp"
#include "mqtt/transport.hpp"
#include "support/dns.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using fake::Peer;
using fake::tcp;
using StreamPtr = std::unique_ptr<PacketStream>;

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

PeerCheck AcceptAny() {
  return [](const std::vector<std::string>&) -> Status { return {}; };
}

class DialTest : public ::testing::Test {
 protected:
  Expected<StreamPtr> DialTo(std::string broker, Getenv env = Env({}),
                             std::chrono::milliseconds timeout = 10s, std::size_t max = 1 << 20,
                             PeerCheck check = AcceptAny()) {
    DialOptions o;
    o.broker = std::move(broker);
    o.deadline = std::chrono::steady_clock::now() + timeout;
    o.getenv = std::move(env);
    o.maxMessageSize = max;
    o.verifyPeer = std::move(check);
    o.resolver = resolver_;
    return fake::Await(io_, Dial(std::move(o)));
  }
  Status Send(PacketStream& s, std::string m) { return fake::Await(io_, s.Send(std::move(m))); }
  Status Receive(PacketStream& s, std::string& into) { return fake::Await(io_, s.Receive(into)); }

  static std::string WithoutKey(std::string head) {
    const std::string key = fake::HeaderValue(head, "Sec-WebSocket-Key");
    if (!key.empty()) head.replace(head.find(key), key.size(), "KEY");
    return head;
  }

  boost::asio::io_context io_;
  ResolverConfig resolver_;  // the host's own unless a test sets its name server
};

std::string Url(const char* scheme, std::uint16_t port, const char* path = "/mqtt") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

TEST_F(DialTest, HandshakeRequestAndBinaryMessagesBothWays) {
  std::string head;
  fake::Frame fromClient;
  Peer peer([&](tcp::socket& s) {
    head = fake::ReadHead(s);
    fake::Upgrade(s, head);
    fromClient = fake::ReadFrame(s);
    fake::WriteFrame(s, 2, std::string("\x20\x02\x00\x00", 4));
    // One message in two frames: still one Receive.
    fake::WriteFrame(s, 2, "frag", false);
    fake::WriteFrame(s, 0, "ment", true);
    fake::WaitForClose(s);
  });
  auto stream = DialTo("ws://user:secret@127.0.0.1:" + std::to_string(peer.port()) + "/mqtt");
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(WithoutKey(head),
            "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                "\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
                "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Protocol: mqtt\r\n\r\n");
  EXPECT_EQ(fake::HeaderValue(head, "Sec-WebSocket-Key").size(), 24u);

  const std::string connect("\x10\x0c\x00\x04MQTT\x04\x02\x00\x1e\x00\x00", 14);
  // The count of bytes that left includes the handshake request and each frame's header and
  // mask.
  const auto before = (*stream)->Counters().sent;
  EXPECT_GT(before, 150u);
  ASSERT_TRUE(Send(**stream, connect).has_value());
  EXPECT_EQ((*stream)->Counters().sent - before, 14u + 2 + 4);
  std::string in = "kept:";
  ASSERT_TRUE(Receive(**stream, in).has_value());
  EXPECT_EQ(in, std::string("kept:\x20\x02\x00\x00", 9));
  in.clear();
  ASSERT_TRUE(Receive(**stream, in).has_value());
  EXPECT_EQ(in, "fragment");
  (*stream)->Close();

  EXPECT_TRUE(fromClient.fin);
  EXPECT_EQ(fromClient.opcode, 2);
  EXPECT_TRUE(fromClient.masked);
  EXPECT_EQ(fromClient.payload, connect);
}

TEST_F(DialTest, PathAndQueryAreRequested) {
  std::string head;
  Peer peer([&](tcp::socket& s) {
    head = fake::ReadHead(s);
    fake::Upgrade(s, head);
    fake::WaitForClose(s);
  });
  auto stream = DialTo(Url("ws", peer.port(), "/broker/mqtt?x=1"));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  (*stream)->Close();
  EXPECT_TRUE(head.starts_with("GET /broker/mqtt?x=1 HTTP/1.1\r\n")) << head;
}

struct FailCase {
  const char* name;
  std::function<void(tcp::socket&)> script;
  std::string want;  // exact error text; "^..." for a prefix
};

void ExpectText(const std::string& got, const std::string& want) {
  if (want.starts_with("^")) {
    EXPECT_TRUE(got.starts_with(want.substr(1))) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

TEST_F(DialTest, HandshakeFailures) {
  const FailCase cases[] = {
      {"declined",
       [](tcp::socket& s) {
         fake::ReadHead(s);
         boost::asio::write(s, boost::asio::buffer(std::string(
                                   "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")));
         fake::WaitForClose(s);
       },
       "websocket: bad handshake: HTTP 404 Not Found"},
      {"wrong accept key",
       [](tcp::socket& s) {
         fake::ReadHead(s);
         boost::asio::write(s, boost::asio::buffer(std::string(
                                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                                   "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
         fake::WaitForClose(s);
       },
       "^websocket: bad handshake: "},
      {"other subprotocol",
       [](tcp::socket& s) {
         auto head = fake::ReadHead(s);
         fake::Upgrade(s, head, "Sec-WebSocket-Protocol: chat\r\n");
         fake::WaitForClose(s);
       },
       "websocket: server chose subprotocol \"chat\" instead of \"mqtt\""},
      {"not http",
       [](tcp::socket& s) {
         fake::ReadHead(s);
         boost::asio::write(s, boost::asio::buffer(std::string("\x20\x02\x00\x00\r\n\r\n", 8)));
         fake::WaitForClose(s);
       },
       "^websocket: bad handshake: "},
      {"closed", [](tcp::socket& s) { fake::ReadHead(s); }, "^websocket: bad handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.script);
    auto stream = DialTo(Url("ws", peer.port()));
    ASSERT_FALSE(stream.has_value());
    ExpectText(stream.error().text(), c.want);
  }
}

TEST_F(DialTest, MessagesThatFailTheStream) {
  const FailCase cases[] = {
      {"text frame", [](tcp::socket& s) { fake::WriteFrame(s, 1, "{}"); },
       "websocket: unexpected text message"},
      {"close frame",
       [](tcp::socket& s) {
         fake::WriteFrame(s, 8, std::string("\x03\xe8", 2) + "bye");
         // The client answers with its close frame and waits for us to end the connection.
         fake::ReadFrame(s);
         s.close();
       },
       "websocket: close 1000 bye"},
      {"oversized", [](tcp::socket& s) { fake::WriteFrame(s, 2, std::string(17, 'x')); },
       "websocket: message larger than 16 bytes"},
      {"connection dropped", [](tcp::socket& s) { s.close(); }, "websocket: read: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](tcp::socket& s) {
      fake::Upgrade(s, fake::ReadHead(s));
      fake::WriteFrame(s, 2, "ok");
      c.script(s);
      if (s.is_open()) fake::WaitForClose(s);
    });
    auto stream = DialTo(Url("ws", peer.port()), Env({}), 10s, 16);
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    std::string in;
    ASSERT_TRUE(Receive(**stream, in).has_value());
    EXPECT_EQ(in, "ok");
    in = "before";
    auto st = Receive(**stream, in);
    ASSERT_FALSE(st.has_value());
    ExpectText(st.error().text(), c.want);
    EXPECT_EQ(in, "before");
    (*stream)->Close();
  }
}

TEST_F(DialTest, DeadlineCoversAStalledHandshake) {
  Peer peer([](tcp::socket& s) {
    fake::ReadHead(s);
    fake::WaitForClose(s);  // never answers
  });
  const auto start = std::chrono::steady_clock::now();
  auto stream = DialTo(Url("ws", peer.port()), Env({}), 300ms);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(),
            "websocket 127.0.0.1:" + std::to_string(peer.port()) + ": i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DialTest, UnsetDeadlineMeansNone) {
  Peer peer([](tcp::socket& s) {
    fake::Upgrade(s, fake::ReadHead(s));
    fake::WaitForClose(s);
  });
  DialOptions o;
  o.broker = Url("ws", peer.port());
  auto stream = fake::Await(io_, Dial(std::move(o)));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  (*stream)->Close();
}

TEST_F(DialTest, RefusedConnection) {
  const auto port = test::FreePort();
  auto stream = DialTo(Url("ws", port));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST_F(DialTest, BrokerAndProxyNamesAreLookedUp) {
  test::DnsResponder dns(
      {.records = {{"broker.zud.test", {"127.0.0.1"}}, {"proxy.zud.test", {"127.0.0.1"}}}});
  resolver_.servers = dns.Server();
  {
    Peer peer([](tcp::socket& s) {
      fake::Upgrade(s, fake::ReadHead(s));
      fake::WaitForClose(s);
    });
    auto stream = DialTo("ws://broker.zud.test:" + std::to_string(peer.port()) + "/mqtt");
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    (*stream)->Close();
  }
  // The proxy's name is looked up here; the broker's is the proxy's to resolve.
  std::string head;
  {
    Peer proxy([&](tcp::socket& s) {
      head = fake::ReadHead(s);
      fake::WaitForClose(s);
    });
    auto stream = DialTo(
        "ws://broker.invalid/mqtt",
        Env({{"HTTP_PROXY", "http://proxy.zud.test:" + std::to_string(proxy.port())}}), 300ms);
    ASSERT_FALSE(stream.has_value());
  }
  EXPECT_TRUE(head.starts_with("CONNECT broker.invalid:80 HTTP/1.1\r\n")) << head;
  EXPECT_THAT(dns.Queries(), ::testing::Not(::testing::Contains(::testing::HasSubstr("invalid"))));
}

TEST_F(DialTest, LookupFailures) {
  test::DnsResponder dns({.records = {{"broker.zud.test", {"127.0.0.1"}}}});
  test::DnsResponder silent({.silent = true});
  const std::string proxy = "http://missing.zud.test:3128";
  struct Case {
    std::string server;
    std::string broker;
    std::string proxy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dns.Server(), "ws://missing.zud.test/mqtt", "",
       "dial tcp: lookup missing.zud.test: no such host"},
      {dns.Server(), "wss://broker.zud.test/mqtt", proxy,
       "proxyconnect tcp: dial tcp: lookup missing.zud.test: no such host"},
      {silent.Server(), "ws://broker.zud.test:1883/mqtt", "",
       "dial tcp: lookup broker.zud.test: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker + " " + c.proxy);
    resolver_.servers = c.server;
    const auto start = std::chrono::steady_clock::now();
    auto stream =
        DialTo(c.broker,
               Env(c.proxy.empty() ? std::map<std::string, std::string>{}
                                   : std::map<std::string, std::string>{{"HTTPS_PROXY", c.proxy}}),
               300ms);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST_F(DialTest, UnusableBrokerAddresses) {
  EXPECT_EQ(DialTo("mqtt://127.0.0.1:1883").error().text(),
            "nicht unterstütztes schema \"mqtt\" der broker-adresse");
  EXPECT_EQ(DialTo("ws://u:topsecret@[x").error().text(),
            "ungültige broker-adresse \"ws://u:xxxxx@[x\"");
  // A scheme and one character that cannot begin a path: the URL parser's assertion fires.
  EXPECT_EQ(DialTo("ws:#").error().text(), "ungültige broker-adresse \"ws:#\"");
  EXPECT_EQ(DialTo("ws:\x10").error().text(), "ungültige broker-adresse \"ws:\\x10\"");
}

TEST_F(DialTest, LoopbackIsNeverProxied) {
  Peer peer([](tcp::socket& s) {
    fake::Upgrade(s, fake::ReadHead(s));
    fake::WaitForClose(s);
  });
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::FreePort());
  auto stream = DialTo(Url("ws", peer.port()), Env({{"HTTP_PROXY", dead}}));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  (*stream)->Close();
}

// A fake proxy that checks the CONNECT request, answers, and then plays the broker.
TEST_F(DialTest, HttpConnectTunnelWithBasicAuth) {
  std::string request, upgrade;
  Peer proxy([&](tcp::socket& s) {
    request = fake::ReadHead(s);
    boost::asio::write(s, boost::asio::buffer(std::string(
                              "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n")));
    upgrade = fake::ReadHead(s);
    fake::Upgrade(s, upgrade);
    fake::WriteFrame(s, 2, fake::ReadFrame(s).payload + "!");
    fake::WaitForClose(s);
  });
  const std::string proxyUrl = "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port());
  auto stream = DialTo("ws://broker.invalid:1883/mqtt", Env({{"HTTP_PROXY", proxyUrl}}));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE(Send(**stream, "ping").has_value());
  std::string in;
  ASSERT_TRUE(Receive(**stream, in).has_value());
  EXPECT_EQ(in, "ping!");
  (*stream)->Close();
  EXPECT_EQ(request,
            "CONNECT broker.invalid:1883 HTTP/1.1\r\nHost: broker.invalid:1883\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYSBzcw==\r\n\r\n");
  EXPECT_TRUE(upgrade.starts_with("GET /mqtt HTTP/1.1\r\nHost: broker.invalid:1883\r\n"))
      << upgrade;
}

TEST_F(DialTest, HttpConnectFailures) {
  const FailCase cases[] = {
      {"refused",
       [](tcp::socket& s) {
         fake::ReadHead(s);
         boost::asio::write(
             s, boost::asio::buffer(std::string(
                    "HTTP/1.1 407 Proxy Authentication Required\r\n"
                    "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n")));
         fake::WaitForClose(s);
       },
       "proxyconnect tcp 127.0.0.1:PORT: proxy refused the tunnel: 407 Proxy Authentication "
       "Required"},
      {"garbage",
       [](tcp::socket& s) {
         fake::ReadHead(s);
         boost::asio::write(s, boost::asio::buffer(std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n")));
         fake::WaitForClose(s);
       },
       "^proxyconnect tcp 127.0.0.1:PORT: malformed response from proxy: "},
      {"hang up", [](tcp::socket& s) { fake::ReadHead(s); },
       "proxyconnect tcp 127.0.0.1:PORT: proxy closed the connection without a response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer proxy(c.script);
    const std::string port = std::to_string(proxy.port());
    auto stream = DialTo("wss://broker.invalid/mqtt",
                         Env({{"HTTPS_PROXY", "http://agent:topsecret@127.0.0.1:" + port}}));
    ASSERT_FALSE(stream.has_value());
    std::string want = c.want;
    want.replace(want.find("PORT"), 4, port);
    ExpectText(stream.error().text(), want);
    EXPECT_EQ(stream.error().text().find("topsecret"), std::string::npos);
  }
}

TEST_F(DialTest, Socks5WithLoginAndDomainName) {
  std::string greeting, login, request, upgrade;
  Peer proxy([&](tcp::socket& s) {
    greeting = fake::ReadBytes(s, 4);
    boost::asio::write(s, boost::asio::buffer(std::string("\x05\x02", 2)));
    login = fake::ReadBytes(s, 1 + 1 + 4 + 1 + 6);
    boost::asio::write(s, boost::asio::buffer(std::string("\x01\x00", 2)));
    request = fake::ReadBytes(s, 4 + 1 + 14 + 2);
    boost::asio::write(s, boost::asio::buffer(std::string("\x05\x00\x00\x03\x04host\x12\x34", 11)));
    upgrade = fake::ReadHead(s);
    fake::Upgrade(s, upgrade);
    fake::WaitForClose(s);
  });
  auto stream = DialTo(
      "ws://broker.invalid:1883/mqtt",
      Env({{"http_proxy", "socks5://user:secret@127.0.0.1:" + std::to_string(proxy.port())}}));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  (*stream)->Close();
  EXPECT_EQ(greeting, std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(login, std::string("\x01\x04user\x06secret", 13));
  EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x0e"
                                 "broker.invalid\x07\x5b",
                                 21));
  EXPECT_TRUE(upgrade.starts_with("GET /mqtt HTTP/1.1\r\nHost: broker.invalid:1883\r\n"));
}

TEST_F(DialTest, Socks5WithoutLoginToAnAddress) {
  std::string greeting, request;
  Peer proxy([&](tcp::socket& s) {
    greeting = fake::ReadBytes(s, 3);
    boost::asio::write(s, boost::asio::buffer(std::string("\x05\x00", 2)));
    request = fake::ReadBytes(s, 4 + 4 + 2);
    boost::asio::write(
        s, boost::asio::buffer(std::string("\x05\x00\x00\x01\x0a\x09\x08\x07\x01\xbb", 10)));
    fake::Upgrade(s, fake::ReadHead(s));
    fake::WaitForClose(s);
  });
  auto stream = DialTo("ws://10.9.8.7/mqtt",
                       Env({{"HTTP_PROXY", "socks5://127.0.0.1:" + std::to_string(proxy.port())}}));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  (*stream)->Close();
  EXPECT_EQ(greeting, std::string("\x05\x01\x00", 3));
  EXPECT_EQ(request, std::string("\x05\x01\x00\x01\x0a\x09\x08\x07\x00\x50", 10));
}

TEST_F(DialTest, Socks5Failures) {
  const FailCase cases[] = {
      {"login refused",
       [](tcp::socket& s) {
         fake::ReadBytes(s, 4);
         boost::asio::write(s, boost::asio::buffer(std::string("\x05\x02", 2)));
         fake::ReadBytes(s, 2 + 5 + 1 + 9);
         boost::asio::write(s, boost::asio::buffer(std::string("\x01\x01", 2)));
         fake::WaitForClose(s);
       },
       "socks connect tcp 127.0.0.1:PORT->broker.invalid:443: socks5: username/password "
       "authentication failed"},
      {"no method",
       [](tcp::socket& s) {
         fake::ReadBytes(s, 4);
         boost::asio::write(s, boost::asio::buffer(std::string("\x05\xff", 2)));
         fake::WaitForClose(s);
       },
       "socks connect tcp 127.0.0.1:PORT->broker.invalid:443: socks5: no acceptable "
       "authentication methods"},
      {"garbage",
       [](tcp::socket& s) {
         fake::ReadBytes(s, 4);
         boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n")));
         fake::WaitForClose(s);
       },
       "socks connect tcp 127.0.0.1:PORT->broker.invalid:443: socks5: unexpected protocol "
       "version 72"},
      {"target refused",
       [](tcp::socket& s) {
         fake::ReadBytes(s, 4);
         boost::asio::write(s, boost::asio::buffer(std::string("\x05\x02", 2)));
         fake::ReadBytes(s, 2 + 5 + 1 + 9);
         boost::asio::write(s, boost::asio::buffer(std::string("\x01\x00", 2)));
         fake::ReadBytes(s, 4 + 1 + 14 + 2);
         boost::asio::write(s,
                            boost::asio::buffer(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)));
         fake::WaitForClose(s);
       },
       "socks connect tcp 127.0.0.1:PORT->broker.invalid:443: socks5: connection refused"},
      {"hang up", [](tcp::socket& s) { fake::ReadBytes(s, 4); },
       "socks connect tcp 127.0.0.1:PORT->broker.invalid:443: proxy closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer proxy(c.script);
    const std::string port = std::to_string(proxy.port());
    auto stream = DialTo("wss://broker.invalid/mqtt",
                         Env({{"HTTPS_PROXY", "socks5://agent:topsecret@127.0.0.1:" + port}}));
    ASSERT_FALSE(stream.has_value());
    std::string want = c.want;
    want.replace(want.find("PORT"), 4, port);
    ExpectText(stream.error().text(), want);
    EXPECT_EQ(stream.error().text().find("topsecret"), std::string::npos);
  }
}

TEST_F(DialTest, ProxyNotReachable) {
  const std::string port = std::to_string(test::FreePort());
  auto stream = DialTo("ws://broker.invalid/mqtt",
                       Env({{"HTTP_PROXY", "http://agent:topsecret@127.0.0.1:" + port}}));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(),
            "proxyconnect tcp: dial tcp 127.0.0.1:" + port + ": connection refused");
}

// A TLS server on a fake peer: records the server name the client asked for.
struct TlsServer {
  explicit TlsServer(const test::Certificate& leaf, const test::Certificate* inter = nullptr,
                     bool oldProtocolOnly = false)
      : ctx(boost::asio::ssl::context::tls_server) {
    std::string chain = leaf.certPem + (inter ? inter->certPem : "");
    ctx.use_certificate_chain(boost::asio::buffer(chain));
    ctx.use_private_key(boost::asio::buffer(leaf.keyPem), boost::asio::ssl::context::pem);
    if (oldProtocolOnly) {
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_1_VERSION);
    }
    SSL_CTX_set_tlsext_servername_callback(ctx.native_handle(), &TlsServer::OnName);
    SSL_CTX_set_tlsext_servername_arg(ctx.native_handle(), this);
  }
  static int OnName(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    static_cast<TlsServer*>(arg)->serverName = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }
  // Handshake, upgrade, echo one message.
  void Serve(tcp::socket& s) {
    boost::asio::ssl::stream<tcp::socket&> tls(s, ctx);
    tls.handshake(boost::asio::ssl::stream_base::server);
    fake::Upgrade(tls, fake::ReadHead(tls));
    fake::WriteFrame(tls, 2, fake::ReadFrame(tls).payload);
    fake::WaitForClose(tls);
  }
  boost::asio::ssl::context ctx;
  std::string serverName = "(none)";
};

TEST_F(DialTest, TlsHandsThePresentedChainToThePeerCheck) {
  auto ca = test::MakeCA("Root");
  auto inter = test::MakeIntermediate(ca, "Intermediate");
  auto leaf = test::MakeLeaf(inter, "localhost");
  TlsServer server(leaf, &inter);
  Peer peer([&](tcp::socket& s) { server.Serve(s); });
  std::vector<std::string> seen;
  auto stream = DialTo("wss://localhost:" + std::to_string(peer.port()) + "/mqtt", Env({}), 10s,
                       1 << 20, [&](const std::vector<std::string>& chain) -> Status {
                         seen = chain;
                         return {};
                       });
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  const auto before = (*stream)->Counters().sent;
  ASSERT_TRUE(Send(**stream, "over tls").has_value());
  // Counted below TLS: the record's own overhead is in it.
  EXPECT_GT((*stream)->Counters().sent - before, 8u + 2 + 4 + 20);
  std::string in;
  ASSERT_TRUE(Receive(**stream, in).has_value());
  EXPECT_EQ(in, "over tls");
  (*stream)->Close();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], leaf.der);
  EXPECT_EQ(seen[1], inter.der);
  EXPECT_EQ(server.serverName, "localhost");
}

TEST_F(DialTest, TlsRejectionCarriesTheCheckText) {
  auto leaf = test::MakeSelfSigned("127.0.0.1");
  TlsServer server(leaf);
  Peer peer([&](tcp::socket& s) { server.Serve(s); });
  auto stream = DialTo(Url("wss", peer.port()), Env({}), 10s, 1 << 20,
                       [](const std::vector<std::string>&) -> Status {
                         return Fail(Errorf("zertifikat entspricht nicht: %w", Error("inner")));
                       });
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(), "zertifikat entspricht nicht: inner");
  ASSERT_NE(stream.error().cause(), nullptr);
  EXPECT_EQ(stream.error().cause()->text(), "inner");
  // No server name indication for an address.
  EXPECT_EQ(server.serverName, "");
}

TEST_F(DialTest, TlsBelowVersion12IsRefused) {
  auto leaf = test::MakeSelfSigned("127.0.0.1");
  TlsServer server(leaf, nullptr, true);
  Peer peer([&](tcp::socket& s) { server.Serve(s); });
  bool checked = false;
  auto stream = DialTo(Url("wss", peer.port()), Env({}), 10s, 1 << 20,
                       [&](const std::vector<std::string>&) -> Status {
                         checked = true;
                         return {};
                       });
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(stream.error().text().starts_with(
      "tls: handshake 127.0.0.1:" + std::to_string(peer.port()) + ": "))
      << stream.error().text();
  EXPECT_FALSE(checked);
}

TEST_F(DialTest, WssWithoutPeerCheckIsRefused) {
  auto stream = DialTo(Url("wss", 1), Env({}), 10s, 1 << 20, nullptr);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(), "tls: keine prüfung des servers eingerichtet");
}

TEST_F(DialTest, DeadlineCoversStalledProxiesAndTls) {
  auto silent = [](tcp::socket& s) { fake::WaitForClose(s); };
  struct Case {
    const char* name;
    std::string broker;
    std::map<std::string, std::string> env;
    std::string want;  // PORT: the peer's port
  };
  const Case cases[] = {
      {"http proxy",
       "ws://broker.invalid/mqtt",
       {{"HTTP_PROXY", "http://127.0.0.1:PORT"}},
       "proxyconnect tcp: i/o timeout"},
      {"socks5 proxy",
       "ws://broker.invalid/mqtt",
       {{"HTTP_PROXY", "socks5://127.0.0.1:PORT"}},
       "socks connect tcp 127.0.0.1:PORT->broker.invalid:80: i/o timeout"},
      {"tls", "wss://127.0.0.1:PORT/mqtt", {}, "tls: handshake 127.0.0.1:PORT: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(silent);
    const std::string port = std::to_string(peer.port());
    auto fill = [&](std::string text) {
      for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT")) {
        text.replace(at, 4, port);
      }
      return text;
    };
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = fill(v);
    const auto start = std::chrono::steady_clock::now();
    auto stream = DialTo(fill(c.broker), Env(env), 300ms, 1 << 20,
                         [](const std::vector<std::string>&) -> Status { return {}; });
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), fill(c.want));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace zud::mqtt
