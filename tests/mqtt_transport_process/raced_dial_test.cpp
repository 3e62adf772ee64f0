// The raced dial on a host of its own: a network namespace whose loopback carries the addresses
// that the test's names resolve to. nftables drops every packet to some of them (a router that
// does not carry IPv6, a broker node switched off), others refuse or have no route, one serves.
// The test's thread works inside the namespace, so every socket of the dial is made there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>

#include "mqtt/dialer.hpp"
#include "mqtt/transport.hpp"
#include "mqtt_transport/fake_peer.hpp"
#include "support/dns.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::tcp;

const std::string kDropped6 = "2001:db8::1";
const std::string kServed6 = "2001:db8::2";
const std::string kUnrouted6 = "2001:db8:ffff::1";  // no route: fails at once
const std::string kDropped4 = "192.0.2.1";
const std::string kServed4 = "192.0.2.2";
const std::string kRefused4 = "192.0.2.3";

// "address outcome, ..." of each address tried, in order (without the port).
std::string Steps(const DialReport& report) {
  std::string out;
  for (const auto& s : report.steps) {
    std::string address = s.address.substr(0, s.address.rfind(':'));
    if (address.starts_with('[')) address = address.substr(1, address.size() - 2);
    out += (out.empty() ? "" : ", ") + address + " " + s.outcome;
  }
  return out;
}

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class RacedDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::IsRoot()) GTEST_SKIP() << "network namespaces need root";
    ns_.emplace();
    for (const auto& a : {kServed6, kServed4, kRefused4}) ns_->AddLoopbackAddress(a);
    ns_->AddDeadAddresses({kDropped6, kDropped4});
    inside_.emplace(ns_->name());
    // Each name's addresses in the order the name server gives them; the resolver's own order
    // (RFC 6724) keeps IPv6 of global scope before IPv4, and the order of IPv4 addresses.
    dns_.emplace(test::DnsOptions{.records = {
                                      {"v6-dropped.zud.test", {kServed4, kDropped6}},
                                      {"first-dropped.zud.test", {kDropped4, kServed4}},
                                      {"first-refused.zud.test", {kRefused4, kServed4}},
                                      {"dual.zud.test", {kServed4, kServed6}},
                                      {"all-dropped.zud.test", {kDropped4, kDropped6}},
                                      {"all-failing.zud.test", {kRefused4, kUnrouted6}},
                                      {"dropped-refused.zud.test", {kDropped4, kRefused4}},
                                  }});
    resolver_.servers = dns_->Server();
    // The executor's own descriptors (epoll, timers) come with its first socket: not counted.
    (void)Connect("first-refused.zud.test", 8883, 2s);
  }
  void TearDown() override {
    dns_.reset();
    inside_.reset();
    ns_.reset();
  }

  Expected<tcp::socket> Connect(const std::string& host, std::uint16_t port,
                                Clock::duration timeout, RaceOptions options = {},
                                DialReport* report = nullptr) {
    // Wrapped: a socket cannot be made before there is one to return.
    auto dial = [&]() -> boost::asio::awaitable<std::optional<Expected<tcp::socket>>> {
      co_return co_await ConnectRaced(host, port, Clock::now() + timeout, resolver_, options,
                                      report);
    };
    return *fake::Await(io_, dial());
  }

  Expected<std::unique_ptr<PacketStream>> DialVia(const std::string& proxy,
                                                  Clock::duration timeout) {
    DialOptions o;
    o.broker = "ws://broker.invalid/mqtt";
    o.deadline = Clock::now() + timeout;
    o.getenv = Env({{"HTTP_PROXY", proxy}});
    o.resolver = resolver_;
    return fake::Await(io_, Dial(std::move(o)));
  }

  std::optional<test::NetNamespace> ns_;
  std::optional<test::ThreadInNamespace> inside_;
  std::optional<test::DnsResponder> dns_;
  ResolverConfig resolver_;
  boost::asio::io_context io_;
};

TEST_F(RacedDialTest, AnAddressThatDropsOrFailsDoesNotHoldUpTheNext) {
  // Served on both families at one port; the other addresses have that port too.
  boost::asio::io_context listenIo;
  tcp::acceptor served4(listenIo, {boost::asio::ip::make_address(kServed4), 0});
  const std::uint16_t port = served4.local_endpoint().port();
  tcp::acceptor served6(listenIo, {boost::asio::ip::make_address(kServed6), port});
  struct Case {
    std::string name;
    RaceOptions options;
    std::string want;  // the addresses tried
  };
  // A step longer than the deadline: only a failure can start the next address in time.
  const RaceOptions failureOnly{.step = 60s};
  const std::vector<Case> cases = {
      {"v6-dropped", {}, kDropped6 + " operation was canceled, " + kServed4 + " connected"},
      {"first-dropped", {}, kDropped4 + " operation was canceled, " + kServed4 + " connected"},
      {"first-refused", failureOnly, kRefused4 + " connection refused, " + kServed4 + " connected"},
      {"dual", {}, kServed6 + " connected"},
  };
  const int before = test::OpenDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialReport report;
    auto socket = Connect(c.name + ".zud.test", port, 3s, c.options, &report);
    ASSERT_TRUE(socket.has_value()) << socket.error().text() << " after " << Steps(report);
    EXPECT_EQ(Steps(report), c.want);
    EXPECT_EQ(socket->remote_endpoint(), tcp::endpoint(socket->remote_endpoint().address(), port));
    EXPECT_TRUE(c.want.ends_with(socket->remote_endpoint().address().to_string() + " connected"));
    socket->close();
  }
  // Every loser was closed, the dropped ones included.
  EXPECT_EQ(test::OpenDescriptors(), before);
}

TEST_F(RacedDialTest, WhenEveryAddressFailsTheFirstOnesErrorEndsTheAttempt) {
  const std::uint16_t port = 8883;
  struct Case {
    std::string host;
    Clock::duration timeout;
    std::string want;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"all-dropped.zud.test", 600ms, "dial tcp all-dropped.zud.test:8883: i/o timeout",
       kDropped6 + " i/o timeout, " + kDropped4 + " i/o timeout"},
      {"all-failing.zud.test", 10s, "dial tcp all-failing.zud.test:8883: connection refused",
       kRefused4 + " connection refused, " + kUnrouted6 + " network is unreachable"},
      {"dropped-refused.zud.test", 600ms, "dial tcp dropped-refused.zud.test:8883: i/o timeout",
       kDropped4 + " i/o timeout, " + kRefused4 + " connection refused"},
      // One address: the text it has always had.
      {kRefused4, 10s, "dial tcp 192.0.2.3:8883: connection refused",
       kRefused4 + " connection refused"},
      {kDropped4, 600ms, "dial tcp 192.0.2.1:8883: i/o timeout", kDropped4 + " i/o timeout"},
  };
  const int before = test::OpenDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    DialReport report;
    const auto start = Clock::now();
    auto socket = Connect(c.host, port, c.timeout, {}, &report);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().text(), c.want);
    EXPECT_EQ(Steps(report), c.report);
    // Within the attempt's deadline, never past it by more than a loaded machine's delay.
    EXPECT_LT(took, c.timeout + 2s);
  }
  EXPECT_EQ(test::OpenDescriptors(), before);
}

TEST_F(RacedDialTest, TheProxysAddressesAreRacedToo) {
  for (const std::string name : {"v6-dropped", "first-dropped", "first-refused"}) {
    SCOPED_TRACE(name);
    std::string connect;
    fake::Peer proxy(
        [&](tcp::socket& s) {
          connect = fake::ReadHead(s);
          boost::asio::write(
              s, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
          fake::Upgrade(s, fake::ReadHead(s));
          fake::WaitForClose(s);
        },
        kServed4);
    // The served address is not the first the proxy's name gives.
    auto stream = DialVia("http://" + name + ".zud.test:" + std::to_string(proxy.port()), 3s);
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    (*stream)->Close();
    EXPECT_TRUE(connect.starts_with("CONNECT broker.invalid:80 HTTP/1.1\r\n")) << connect;
  }
  const std::string port = std::to_string(test::FreePort());
  auto http = DialVia("http://all-dropped.zud.test:" + port, 600ms);
  ASSERT_FALSE(http.has_value());
  EXPECT_EQ(http.error().text(),
            "proxyconnect tcp: dial tcp all-dropped.zud.test:" + port + ": i/o timeout");
  auto socks = DialVia("socks5://all-failing.zud.test:" + port, 10s);
  ASSERT_FALSE(socks.has_value());
  EXPECT_EQ(socks.error().text(), "socks connect tcp all-failing.zud.test:" + port +
                                      "->broker.invalid:80: dial tcp all-failing.zud.test:" + port +
                                      ": connection refused");
}

}  // namespace
}  // namespace zud::mqtt
