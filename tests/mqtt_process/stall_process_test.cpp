// A link that stops carrying the agent's bytes in the middle of a large publication, and never
// closes: the session must notice, reconnect and deliver the publication on the new connection.
#include <gtest/gtest.h>

#include "mqtt/session.hpp"
#include "support/forwarder.hpp"
#include "support/mosquitto.hpp"
#include "support/process.hpp"
#include "support/session_events.hpp"

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using test::Mosquitto;

TEST(SessionStall, StalledLinkDuringALargePublicationIsLostAndThePublicationDelivered) {
  Mosquitto broker;
  broker.Start();
  test::Forwarder forwarder(broker.wsPort(), {.freezeFirstAfterUp = 1 << 20});

  Options o =
      test::AgentSessionOptions("ws://127.0.0.1:" + std::to_string(forwarder.port()) + "/mqtt");
  // Keep-alive 2 s and ping timeout 1 s: no byte written for 3 s counts as a dead link.
  o.keepAlive = 2s;
  o.pingTimeout = 1s;
  o.keepAliveCheck = 100ms;
  o.writeProgressCheck = 100ms;
  test::SessionEvents events;
  events.Attach(o);
  auto s = Session::Create(o);
  ASSERT_TRUE(s->Connect()->WaitFor(10s));

  // 24 MiB: far more than the socket buffers between us and the frozen forwarder hold.
  auto t = s->Publish("zud/a/agent-1/res", 1, false, std::string(24 << 20, 'r'));
  ASSERT_TRUE(events.Wait(20s, [](int, const auto& losses) { return !losses.empty(); }))
      << "never noticed";
  const auto lost = events.Losses();
  EXPECT_EQ(lost[0].reason, "connection stalled: no byte written for 3s");
  ASSERT_TRUE(forwarder.Frozen());
  // The write stalls once the buffers are full, a little after the forwarder froze.
  const auto noticedAfter = lost[0].at - forwarder.FrozenAt();
  EXPECT_GE(noticedAfter, 3s);
  EXPECT_LT(noticedAfter, 8s);
  // The new connection carries the publication again, and the broker acknowledges it.
  ASSERT_TRUE(t->WaitFor(30s));
  EXPECT_FALSE(t->Err()) << t->Err()->text();
  EXPECT_EQ(events.Connects(), 2);
  const auto losses = events.Losses();
  EXPECT_EQ(losses.size(), 1u) << losses.back().reason;
  s->Disconnect(250ms);
}

}  // namespace
}  // namespace zud::mqtt
