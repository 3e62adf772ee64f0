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
    // The connection a copy was last written on, until it is acknowledged; the sent count at
    // which that copy began, and whether it was handed to the socket in full.
    ConnId sentOn = 0;
    std::uint64_t startedAt = 0;
    bool whole = false;
    // Losses in a row: connections that the broker ended while a whole copy awaited its
    // PUBACK. A copy that got further than any before starts the count again.
    unsigned losses = 0;
    std::uint64_t furthest = 0;  // bytes of one copy the peer took, at most
    // False: never dropped for its losses (it waits like any other for its PUBACK).
    bool refusable = true;
    // Kept only for this connection (a connection's start-up announcement), if set.
    std::optional<ConnId> boundTo;
  };

  Entry& Add(std::uint16_t id, PublicationPtr publication, TokenPtr token,
             std::optional<ConnId> boundTo, bool refusable);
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

  // Connection `conn` ended with `taken` bytes taken by the peer. Entries bound to it go. When
  // `counts` (the broker ended a connection that was up), the first whole copy awaiting its
  // PUBACK, of which the peer took some bytes, is a loss (those behind it waited for it), and an
  // entry with `limit` losses in a row goes too (the broker will not take it).
  // A copy that got further than any before, by a quarter of its size, starts the count again.
  // Both kinds come back, `refused` telling which.
  struct Dropped {
    Entry entry;
    bool refused = false;
  };
  std::vector<Dropped> ConnectionEnded(ConnId conn, bool counts, std::uint64_t taken,
                                       unsigned limit);
  std::vector<Entry> TakeAll();

 private:
  std::map<std::uint64_t, Entry> entries_;  // by publication order
  std::unordered_map<std::uint16_t, std::uint64_t> byId_;
  std::unordered_set<std::uint16_t> retired_;
  std::uint64_t nextSeq_ = 0;
};

}  // namespace zud::mqtt
