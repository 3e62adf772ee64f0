#include "mqtt/outbox.hpp"

#include <algorithm>
#include <utility>

namespace zud::mqtt {

Outbox::Entry& Outbox::Add(std::uint16_t id, PublicationPtr publication, TokenPtr token,
                           std::optional<ConnId> boundTo, bool refusable) {
  const auto seq = nextSeq_++;
  byId_.emplace(id, seq);
  auto [it, inserted] = entries_.emplace(seq, Entry{.id = id,
                                                    .publication = std::move(publication),
                                                    .token = std::move(token),
                                                    .refusable = refusable,
                                                    .boundTo = boundTo});
  return it->second;
}

Outbox::Entry* Outbox::Find(std::uint16_t id) {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &entries_.at(it->second);
}

Outbox::Entry* Outbox::FindByToken(const TokenPtr& token) {
  if (!token) return nullptr;
  for (auto& [seq, e] : entries_) {
    if (e.token == token) return &e;
  }
  return nullptr;
}

std::optional<Outbox::Entry> Outbox::Remove(const TokenPtr& token, bool retire) {
  if (!token) return std::nullopt;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.token != token) continue;
    Entry e = std::move(it->second);
    entries_.erase(it);
    byId_.erase(e.id);
    if (retire) retired_.insert(e.id);
    return e;
  }
  return std::nullopt;
}

std::optional<Outbox::Entry> Outbox::Acknowledge(std::uint16_t id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    retired_.erase(id);
    return std::nullopt;
  }
  auto node = entries_.find(it->second);
  Entry e = std::move(node->second);
  entries_.erase(node);
  byId_.erase(it);
  return e;
}

void Outbox::ForEach(const std::function<void(Entry&)>& fn) {
  for (auto& [seq, e] : entries_) fn(e);
}

std::vector<Outbox::Dropped> Outbox::ConnectionEnded(ConnId conn, bool counts, std::uint64_t taken,
                                                     unsigned limit) {
  std::vector<Dropped> dropped;
  bool blamed = false;  // only the first whole copy: those behind it waited for it
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    bool refused = false;
    if (e.sentOn == conn) {
      const std::uint64_t size = e.publication->Size();
      const std::uint64_t got = taken > e.startedAt ? std::min(taken - e.startedAt, size) : 0;
      if (got > e.furthest + size / 4) e.losses = 0;
      e.furthest = std::max(e.furthest, got);
      if (counts && e.whole && !blamed) {
        blamed = true;
        if (e.refusable && got > 0) refused = ++e.losses >= limit;
      }
      e.sentOn = 0;
      e.whole = false;
    }
    if (refused || e.boundTo == conn) {
      byId_.erase(e.id);
      dropped.push_back({std::move(e), refused});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

std::vector<Outbox::Entry> Outbox::TakeAll() {
  std::vector<Entry> all;
  for (auto& [seq, e] : entries_) all.push_back(std::move(e));
  entries_.clear();
  byId_.clear();
  return all;
}

}  // namespace zud::mqtt
