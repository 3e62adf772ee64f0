// Name lookup against an in-test name server on loopback: answers, search domains, literal
// addresses, error texts, the deadline, cancellation, and a lookup abandoned with its
// io_context.
#include "mqtt/resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "mqtt_transport/fake_peer.hpp"
#include "support/dns.hpp"
#include "support/process.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

std::vector<std::string> Texts(const Endpoints& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) {
    out.push_back(e.address().to_string() + " " + std::to_string(e.port()));
  }
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  ResolverConfig Config(const test::DnsResponder& dns) {
    test::WriteFile(dir_ / "resolv.conf", "search zud.test\noptions ndots:1\n");
    return {.resolvConf = (dir_ / "resolv.conf").string(), .servers = dns.Server()};
  }
  Expected<Endpoints> Lookup(const std::string& host, const ResolverConfig& config,
                             Clock::duration timeout = 5s) {
    return fake::Await(io_, Resolve(host, 8883, Clock::now() + timeout, config));
  }

  boost::asio::io_context io_;
  test::TempDir dir_;
};

TEST_F(ResolverTest, AnswersOfTheNameServer) {
  test::DnsResponder dns({.records = {{"broker.zud.test", {"10.1.2.3", "fd00::5"}},
                                      {"v4only.zud.test", {"10.9.9.9"}},
                                      {"v6only.zud.test", {"fd00::6"}},
                                      {"other.example", {"10.7.7.7"}}},
                          .failing = {"broken.zud.test"}});
  const auto config = Config(dns);
  struct Case {
    std::string host;
    std::vector<std::string> want;  // in any order: their order depends on the host's routes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"broker.zud.test", {"10.1.2.3 8883", "fd00::5 8883"}, ""},
      {"BROKER.zud.test.", {"10.1.2.3 8883", "fd00::5 8883"}, ""},
      {"broker", {"10.1.2.3 8883", "fd00::5 8883"}, ""},  // through the search domain
      {"v4only", {"10.9.9.9 8883"}, ""},
      {"v6only.zud.test", {"fd00::6 8883"}, ""},
      {"other.example", {"10.7.7.7 8883"}, ""},
      {"missing.zud.test", {}, "lookup missing.zud.test: no such host"},
      {"missing", {}, "lookup missing: no such host"},
      // c-ares takes a server that answers SERVFAIL for one it could not reach.
      {"broken.zud.test", {}, "lookup broken.zud.test: could not contact DNS servers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = Lookup(c.host, config);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_THAT(Texts(*got), UnorderedElementsAreArray(c.want));
  }
}

TEST_F(ResolverTest, AddressesAndLocalhostNeedNoNameServer) {
  test::DnsResponder dns({.records = {{"localhost", {"10.6.6.6"}}}});
  const auto config = Config(dns);
  auto v4 = Lookup("10.0.0.7", config);
  ASSERT_TRUE(v4.has_value());
  EXPECT_THAT(Texts(*v4), ElementsAre("10.0.0.7 8883"));
  auto v6 = Lookup("::1", config);
  ASSERT_TRUE(v6.has_value());
  EXPECT_THAT(Texts(*v6), ElementsAre("::1 8883"));
  // From /etc/hosts, or c-ares's loopback addresses where the file lacks it.
  auto local = Lookup("localhost", config);
  ASSERT_TRUE(local.has_value()) << local.error().text();
  ASSERT_FALSE(local->empty());
  for (const auto& e : *local) EXPECT_TRUE(e.address().is_loopback()) << e.address();
  EXPECT_THAT(dns.Queries(), IsEmpty());
}

TEST_F(ResolverTest, SilentNameServerEndsAtTheDeadline) {
  test::DnsResponder dns({.silent = true});
  const auto start = Clock::now();
  auto got = Lookup("broker.zud.test", Config(dns), 300ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "lookup broker.zud.test: i/o timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);  // c-ares alone would wait 5 s for its first try
  EXPECT_THAT(dns.Queries(), ::testing::Contains("broker.zud.test A"));
}

TEST_F(ResolverTest, UnreachableNameServer) {
  // Nothing listens on the port: the refusal ends the lookup at once.
  const std::string server = "127.0.0.1:" + std::to_string(test::FreePort());
  auto got = Lookup("broker.zud.test", {.servers = server}, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "lookup broker.zud.test: could not contact DNS servers");
}

TEST_F(ResolverTest, CancelledFromOutside) {
  test::DnsResponder dns({.silent = true});
  boost::asio::cancellation_signal cancel;
  std::optional<Expected<Endpoints>> got;
  boost::asio::co_spawn(io_, Resolve("broker.zud.test", 1883, Clock::now() + 1h, Config(dns)),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, Expected<Endpoints> r) {
                              got.emplace(std::move(r));
                            }));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        io_.run_for(10ms);
        return !dns.Queries().empty();
      },
      5s));
  cancel.emit(boost::asio::cancellation_type::terminal);
  io_.run_for(1s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().text(), "lookup broker.zud.test: operation was canceled");
}

TEST_F(ResolverTest, AbandonedWithItsIoContext) {
  test::DnsResponder dns({.silent = true});
  const auto config = Config(dns);
  const int before = test::OpenDescriptors();
  bool completed = false;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, Resolve("broker.zud.test", 1883, Clock::now() + 1h, config),
                          [&](std::exception_ptr, Expected<Endpoints>) { completed = true; });
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          io.run_for(10ms);
          return !dns.Queries().empty();
        },
        5s));
    EXPECT_GT(test::OpenDescriptors(), before);  // the query's socket
  }
  // The lookup ended with its io_context: no completion, no thread to join, no socket left.
  EXPECT_FALSE(completed);
  EXPECT_EQ(test::OpenDescriptors(), before);
}

}  // namespace
}  // namespace zud::mqtt
