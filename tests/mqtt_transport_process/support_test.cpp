// The shared process fixtures themselves: the broker comes up on its ports, messages pass
// through the command-line clients, a restart keeps the ports, logins are enforced.
#include <gtest/gtest.h>

#include "support/mosquitto.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

namespace zud::test {
namespace {

TEST(MosquittoFixture, PublishReachesSubscriberAcrossRestart) {
  Mosquitto broker;
  broker.Start();
  ASSERT_TRUE(WaitForPort("127.0.0.1", broker.wsPort(), 2s));
  {
    Subscriber sub(broker, {"t/#"});
    ASSERT_TRUE(sub.WaitReady());
    ASSERT_EQ(Publish(broker, "t/1", "a b\nc", {.qos = 1, .retain = true}).exitCode, 0);
    ASSERT_TRUE(sub.WaitFor(1, 5s));
    EXPECT_EQ(sub.Messages()[0].topic, "t/1");
    EXPECT_EQ(sub.Messages()[0].payload, "a b\nc");
    EXPECT_FALSE(sub.Messages()[0].retained);
  }
  const auto port = broker.wsPort();
  broker.Restart();
  EXPECT_EQ(broker.wsPort(), port);
  EXPECT_TRUE(WaitForPort("127.0.0.1", port, 2s));
}

TEST(MosquittoFixture, PasswordFileRejectsAnonymous) {
  MosquittoOptions o;
  o.users = {{"agent", "pw"}};
  Mosquitto broker(o);
  broker.Start();
  EXPECT_NE(Publish(broker, "t", "x", {.qos = 1}).exitCode, 0);
  EXPECT_EQ(Publish(broker, "t", "x", {.qos = 1}, Credentials{"agent", "pw"}).exitCode, 0);
  EXPECT_NE(Publish(broker, "t", "x", {.qos = 1}, Credentials{"agent", "bad"}).exitCode, 0);
}

TEST(MosquittoFixture, WssListenerServesTheChain) {
  TempDir dir;
  auto ca = MakeCA("Fixture Root");
  auto inter = MakeIntermediate(ca, "Fixture Intermediate");
  auto leaf = MakeLeaf(inter, "127.0.0.1");
  leaf.WriteFiles(dir / "srv.pem", dir / "srv.key", {&inter});
  WriteFile(dir / "ca.pem", ca.certPem);
  MosquittoOptions o;
  o.wss = TlsFiles{dir / "srv.pem", dir / "srv.key"};
  Mosquitto broker(o);
  broker.Start();
  auto r = RunCommand(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(broker.wssPort()),
       "-CAfile", (dir / "ca.pem").string(), "-verify_return_error", "-verify_ip", "127.0.0.1",
       "-brief"},
      10s);
  EXPECT_NE(r.output.find("Verification: OK"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace zud::test
