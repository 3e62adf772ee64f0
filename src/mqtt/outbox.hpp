#pragma once
// The QoS 1 publications kept until their PUBACK: re-sent on every new connection in the order
// they were published, each under its packet identifier. Part of the session's policy, apart
// from the connection's state machine (protocol.hpp). Not thread-safe: the protocol owns it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mqtt/codec.hpp"
#include "mqtt/token.hpp"

namespace zud::mqtt {

// One network connection, from its dial on.
using ConnId = std::uint64_t;

class Outbox {
 public:
  struct Entry {
    std::uint16_t id = 0;
    PublicationPtr publication;
    TokenPtr token;
    // Set once a copy has begun to leave: later copies carry DUP.
    bool sentBefore = false;
    // The connection a copy was last written on, until it is acknowledged.
    ConnId sentOn = 0;
    // Connections that ended while a copy was being written or awaited its PUBACK.
    unsigned lostInFlight = 0;
    // Kept only for this connection (a connection's start-up announcement), if set.
    std::optional<ConnId> boundTo;
  };

  Entry& Add(std::uint16_t id, PublicationPtr publication, TokenPtr token,
             std::optional<ConnId> boundTo);
  Entry* Find(std::uint16_t id);
  Entry* FindByToken(const TokenPtr& token);
  // Removes the entry (its id stays out of use while `retire` until its PUBACK is seen).
  std::optional<Entry> Remove(const TokenPtr& token, bool retire);
  // A PUBACK: the entry acknowledged, or nothing (an id retired earlier is free again).
  std::optional<Entry> Acknowledge(std::uint16_t id);

  bool InUse(std::uint16_t id) const { return byId_.contains(id) || retired_.contains(id); }
  void ForgetRetired() { retired_.clear(); }
  bool Empty() const { return entries_.empty(); }
  // In publication order.
  void ForEach(const std::function<void(Entry&)>& fn);

  // Connection `conn` ended: entries bound to it go, and so does an entry that has now been in
  // flight on `limit` connections that ended (the broker will not take it). Both come back,
  // `refused` telling which.
  struct Dropped {
    Entry entry;
    bool refused = false;
  };
  std::vector<Dropped> ConnectionEnded(ConnId conn, unsigned limit);
  std::vector<Entry> TakeAll();

 private:
  std::map<std::uint64_t, Entry> entries_;  // by publication order
  std::unordered_map<std::uint16_t, std::uint64_t> byId_;
  std::unordered_set<std::uint16_t> retired_;
  std::uint64_t nextSeq_ = 0;
};

}  // namespace zud::mqtt
