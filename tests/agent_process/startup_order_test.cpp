// The start-up of each connection as the broker sees it: the agent subscribes first, announces
// the host only once the broker granted the subscription, and sends kept publications after the
// SUBSCRIBE, never marking as a duplicate what it had not sent before.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent_process/harness.hpp"
#include "agent_process/scripted.hpp"

namespace zud::agent::process {
namespace {

namespace fake = mqtt::fake;

std::size_t CountOn(const std::vector<ClientPacket>& packets, const std::string& topic) {
  return static_cast<std::size_t>(std::count_if(packets.begin(), packets.end(),
                                                [&](auto& p) { return IsPublishOn(p, topic); }));
}

// A broker that refuses the subscription: the host is not announced on that connection, which
// the agent ends (without DISCONNECT, so the will says "offline"), and it connects again.
TEST(StartupOrder, RefusedSubscriptionIsNotAnnouncedAndTheAgentConnectsAgain) {
  ScriptedBroker broker([](int index, BrokerConnection& b) {
    b.Accept();
    b.Send(fake::Connack());
    b.Serve(index == 0 ? 0x80 : 0x01);
  });
  AgentProcess agent(ServerUrl(broker.port()));
  agent.Start();
  const bool again = broker.WaitPackets(
      [](const Connections& all) { return all.size() >= 2 && CountOn(all[1], kStatus) > 0; }, 30s);
  const auto refused = broker.Packets(0);
  EXPECT_EQ(CountOn(refused, kStatus), 0u) << "announced without a subscription";
  EXPECT_EQ(CountOn(refused, kInv), 0u);
  ASSERT_TRUE(again) << broker.Accepted() << " connections\n" << agent.Output();
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused.back().type, 14) << "ended with DISCONNECT: the will is not published";
}

// The first connection delivers a command and is dropped; the second is answered only once the
// command's result waits in the agent's store, and is dropped after the SUBSCRIBE, before the
// SUBACK; the third is served. After the first loss the SUBSCRIBE comes before any publication,
// and nothing kept goes out before the SUBACK; after a connection dropped at its subscription the
// next sends what is kept first, then subscribes. "online" comes once and only after a granted
// SUBACK, and a publication marked DUP was sent before without being acknowledged.
TEST(StartupOrder, AfterAConnectionDroppedAtItsSubscriptionTheNextSendsWhatIsKeptFirst) {
  std::optional<AgentProcess> agent;
  ScriptedBroker broker([&](int index, BrokerConnection& b) {
    if (index == 1) {
      // Not even the handshake until the result was made (and kept) while disconnected.
      agent->WaitLogLine("level=INFO msg=\"command finished\" id=kept exit=0 truncated=false", 20s);
    }
    b.Accept();
    b.Send(fake::Connack());
    if (index == 0) {
      b.Send(fake::Suback(NextSubscribe(b).packetId, 0x01));
      b.Send(fake::Publish(kCmd, R"({"id":"kept","cmd":"sleep 1; echo kept"})", 1));
      // Everything the agent publishes is acknowledged, so that nothing of this connection is
      // left to be sent again; hung up once the command is acknowledged and the host announced.
      bool commandAcked = false, announced = false;
      while (!commandAcked || !announced) {
        const auto p = b.Next();
        if (p.type == kPublish && p.qos == 1) b.Send(fake::Puback(p.packetId));
        commandAcked = commandAcked || (p.type == 4 && p.packetId == 1);
        announced = announced || IsPublishOn(p, kInv);
      }
      return b.HangUp();
    }
    if (index == 1) {
      NextSubscribe(b);
      return b.HangUp();
    }
    b.Serve();
  });
  agent.emplace(ServerUrl(broker.port()));
  agent->Start();

  const bool served = broker.WaitPackets(
      [](const Connections& all) {
        return all.size() >= 3 && CountOn(all[2], kStatus) > 0 && FinalResultsSent(all).size() >= 1;
      },
      40s);
  const auto all = broker.AllPackets();
  ASSERT_TRUE(served) << all.size() << " connections\n" << agent->Output();
  const auto firstOf = [](const std::vector<ClientPacket>& packets, auto is) {
    return std::ranges::find_if(packets, is) - packets.begin();
  };
  const auto isSubscribe = [](const ClientPacket& p) { return p.type == 8; };
  const auto isPublication = [](const ClientPacket& p) { return p.type == kPublish; };
  const auto isResult = [](const ClientPacket& p) { return IsPublishOn(p, kRes); };
  const auto isStatus = [](const ClientPacket& p) { return IsPublishOn(p, kStatus); };
  EXPECT_LT(firstOf(all[1], isSubscribe), std::ssize(all[1]));
  EXPECT_EQ(firstOf(all[1], isPublication), std::ssize(all[1]))
      << "a publication on a connection whose subscription was never granted";
  EXPECT_LT(firstOf(all[2], isResult), firstOf(all[2], isSubscribe))
      << "the kept result did not go first after a connection dropped at its subscription";
  EXPECT_LT(firstOf(all[2], isSubscribe), firstOf(all[2], isStatus));
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto& packets = all[i];
    for (const auto& p : packets) {
      if (p.type != kPublish || !p.dup) continue;
      bool sentBefore = false;
      for (std::size_t j = 1; j < i; ++j) {
        sentBefore = sentBefore || std::ranges::any_of(all[j], [&](auto& q) {
                       return q.type == kPublish && q.topic == p.topic && q.payload == p.payload;
                     });
      }
      EXPECT_TRUE(sentBefore) << "connection " << i << ": marked DUP, never sent: " << p.topic
                              << " " << p.payload;
    }
  }
  EXPECT_EQ(CountOn(all[2], kStatus), 1u) << "a stale \"online\" was sent again";
  EXPECT_EQ(CountOn(all[1], kStatus), 0u) << "\"online\" without a SUBACK";
  EXPECT_EQ(FinalResultsSent(all)[0], R"({"id":"kept","output":"kept\n","exit_code":0})");
}

}  // namespace
}  // namespace zud::agent::process
