#pragma once
// For tests of the real agent against the scripted broker: what the agent published, read
// from the packets the broker recorded.

#include <string>
#include <vector>

#include "agent_process/harness.hpp"
#include "mqtt_transport/scripted_broker.hpp"

namespace zud::agent::process {

using mqtt::fake::BrokerConnection;
using mqtt::fake::ClientPacket;
using mqtt::fake::ScriptedBroker;
using Connections = std::vector<std::vector<ClientPacket>>;

inline constexpr int kPublish = 3;
inline constexpr int kSubscribe = 8;

inline bool IsPublishOn(const ClientPacket& p, const std::string& topic) {
  return p.type == kPublish && p.topic == topic;
}

// The final results published on all connections, in order (a copy sent twice counts twice).
inline std::vector<std::string> FinalResultsSent(const Connections& all) {
  std::vector<std::string> out;
  for (const auto& connection : all) {
    for (const auto& p : connection) {
      if (IsPublishOn(p, kRes) && !IsProgress(p.payload)) out.push_back(p.payload);
    }
  }
  return out;
}

// Reads the client's packets until its SUBSCRIBE, which it returns.
inline ClientPacket NextSubscribe(BrokerConnection& b) {
  for (;;) {
    auto p = b.Next();
    if (p.type == kSubscribe) return p;
  }
}

}  // namespace zud::agent::process
