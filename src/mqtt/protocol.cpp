// g++ 12 with ThreadSanitizer at -O1 reports a false -Wmaybe-uninitialized when an action is
// moved into the variant that holds it (every member of each action is initialised).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "mqtt/protocol.hpp"

#include <algorithm>
#include <utility>

#include "base/format.hpp"

namespace zud::mqtt {

namespace {

std::string refusalText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server Unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not Authorized";
    default:
      return Format("connection refused with return code %d", code);
  }
}

Error networkError(const Error& transport) {
  return Error("network Error : " + transport.text(), transport);
}

}  // namespace

std::string DurationText(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

Protocol::Protocol(ProtocolOptions options)
    : options_(std::move(options)),
      backoff_(BackoffTiming{.base = options_.reconnectBaseWait,
                             .max = options_.maxReconnectInterval,
                             .quickLossWindow = options_.quickLossWindow,
                             .connectTimeout = options_.connectTimeout}),
      announcedKeepAlive_(options_.keepAlive),
      connectToken_(std::make_shared<Token>()) {}

std::vector<Action> Protocol::TakeActions() {
  std::vector<Action> out;
  out.swap(actions_);
  return out;
}

void Protocol::complete(TokenPtr token, std::optional<Error> error) {
  emit(action::Complete{std::move(token), std::move(error)});
}

Protocol::Connection* Protocol::current(ConnId id) {
  return conn_ && conn_->id == id ? &*conn_ : nullptr;
}

std::optional<ConnId> Protocol::Open() const {
  if (conn_ && conn_->phase != Phase::kDialing) return conn_->id;
  return std::nullopt;
}

// ---- user requests ----------------------------------------------------------------------------

TokenPtr Protocol::Connect(TimePoint now) {
  if (state_ == State::kIdle) {
    state_ = State::kConnecting;
    startAttempt(level_, now);
  } else if (state_ == State::kFinished) {
    complete(connectToken_, Error("session disconnected"));
  }
  return connectToken_;
}

bool Protocol::accepting() const {
  if (stopping_) return false;
  switch (state_) {
    case State::kConnected:
    case State::kReconnecting:
      return true;
    case State::kConnecting:
      return options_.connectRetry;
    default:
      return false;
  }
}

void Protocol::Publish(PublicationPtr publication, const TokenPtr& replaces, TokenPtr token,
                       TimePoint now, std::optional<ConnId> onlyOn, bool refusable) {
  if (!accepting()) {
    complete(std::move(token), Error("not connected"));
    return;
  }
  if (onlyOn && (!conn_ || !conn_->announced || conn_->id != *onlyOn)) {
    // The start-up it belongs to is over: nothing of it goes out on another connection.
    complete(std::move(token), Error("connection lost"));
    return;
  }
  if (auto* kept = outbox_.FindByToken(replaces)) {
    if (kept->publication == publication) {
      // A retry of the same bytes: the copy on its way (or waiting for the next connection)
      // carries on, and its PUBACK now completes the retry.
      std::swap(kept->token, token);
      complete(std::move(token), Error("publication replaced by a newer one"));
      return;
    }
    // A newer publication in place of an older one: the older copy waiting for the writer goes
    // too, so that one replaced again and again while the link is stalled does not pile up.
    if (auto old = removeKept(replaces)) {
      settle(std::move(*old), Error("publication replaced by a newer one"));
    }
  } else if (replaces) {
    // A retry that comes after the copy it replaces has gone (its PUBACK handled just before)
    // must not send the result again: it ends as that copy did.
    auto gone = std::ranges::find_if(gone_, [&](const auto& g) {
      return g.first.lock() == replaces && g.second.lock() == publication;
    });
    if (gone != gone_.end()) {
      if (replaces->Done()) {
        complete(std::move(token), replaces->Err());
      } else {
        replaces->OnComplete([token](const std::optional<Error>& err) { token->Complete(err); });
      }
      return;
    }
  }
  if (publication->Qos() != 1) {
    complete(std::move(token),
             Error(publication->Qos() == 0 ? "publications at qos 0 are not supported"
                                           : "publications above qos 1 are not supported"));
    return;
  }
  const auto id = allocateId();
  if (!id) {
    complete(std::move(token), Error("no free packet identifier"));
    return;
  }
  auto& e = outbox_.Add(*id, std::move(publication), std::move(token), onlyOn, refusable);
  if (sendingKept()) queueStored(e);
  pump(now);
}

void Protocol::Withdraw(const TokenPtr& publication, TimePoint now) {
  auto old = removeKept(publication);
  if (!old) return;
  settle(std::move(*old), Error("publication withdrawn"));
  returnToKeepAlive(now);
  checkQuiesce(now);
}

std::optional<std::uint16_t> Protocol::allocateId() {
  for (int i = 0; i < 65535; ++i) {
    const std::uint16_t id = nextId_;
    nextId_ = nextId_ == 65535 ? 1 : nextId_ + 1;
    if (!outbox_.InUse(id)) {
      return id;
    }
  }
  return std::nullopt;
}

void Protocol::Acknowledge(ConnId conn, std::uint16_t packetId, TimePoint now) {
  // An acknowledgement belongs to the connection the message came on.
  Connection* c = current(conn);
  if (!c || c->phase != Phase::kUp) return;
  enqueue({.bytes = EncodePuback(packetId)});
  pump(now);
}

void Protocol::Disconnect(Clock::duration quiesce, TokenPtr done, TimePoint now) {
  if (stopping_) {
    complete(std::move(done));
    return;
  }
  stopping_ = true;
  ended_ = true;
  retryAt_.reset();
  if (conn_ && conn_->phase != Phase::kUp) {
    emit(action::Close{conn_->id});
    conn_.reset();
  }
  quiesce_ = Quiesce{.deadline = now + quiesce, .done = std::move(done)};
  checkQuiesce(now);
}

void Protocol::Shutdown(const Error& reason) {
  stopping_ = true;
  ended_ = true;
  retryAt_.reset();
  if (conn_) closeConnection();
  state_ = State::kFinished;
  failAll(reason);
  complete(connectToken_, reason);
  if (quiesce_) {
    complete(std::move(quiesce_->done));
    quiesce_.reset();
  }
}

// ---- connecting -------------------------------------------------------------------------------

void Protocol::startAttempt(ProtocolLevel level, TimePoint now) {
  conn_.emplace(Connection{.id = ++lastConn_,
                           .level = level,
                           .deadline = now + options_.connectTimeout,
                           .decoder = PacketDecoder(options_.maxInboundPacket)});
  emit(action::Dial{conn_->id, conn_->deadline});
}

void Protocol::Dialed(ConnId conn, const Status& result, TimePoint now) {
  Connection* c = current(conn);
  if (!c || c->phase != Phase::kDialing) {
    // An attempt given up while it was dialing.
    if (result) emit(action::Close{conn});
    return;
  }
  if (!result) {
    attemptFailed(networkError(result.error()), false, now);
    return;
  }
  c->phase = Phase::kConnecting;
  if (outbox_.Empty()) announcedKeepAlive_ = options_.keepAlive;
  c->keepAlive = std::min(announcedKeepAlive_, std::chrono::seconds(65535));
  ConnectPacket packet{.level = c->level,
                       .cleanSession = true,
                       .keepAlive = static_cast<std::uint16_t>(c->keepAlive.count()),
                       .clientId = options_.clientId,
                       .username = options_.username,
                       .password = options_.password};
  if (options_.will) {
    packet.will = ConnectWill{options_.will->topic, options_.will->payload, options_.will->qos,
                              options_.will->retained};
  }
  auto bytes = EncodeConnect(packet);
  if (!bytes) {
    // A local fault: another protocol level cannot help.
    attemptFailed(bytes.error(), false, now);
    return;
  }
  c->connectAt = now;
  enqueue({.bytes = std::move(*bytes), .kind = Kind::kConnect});
  pump(now);
}

// One attempt is MQTT 3.1.1 first and, until the session has once been connected, MQTT 3.1 at
// once on a fresh connection when the broker refuses or breaks the CONNECT. The error of a
// failed attempt is that of its last try.
void Protocol::attemptFailed(Error error, bool duringConnect, TimePoint now) {
  const ProtocolLevel tried = conn_->level;
  if (conn_->phase != Phase::kDialing) emit(action::Close{conn_->id});
  conn_.reset();
  if (stopping_) return;
  if (duringConnect && !everConnected_ && tried == ProtocolLevel::kMqtt311) {
    startAttempt(ProtocolLevel::kMqtt31, now);
    return;
  }
  emit(action::AttemptFailed{error});
  if (state_ == State::kConnecting) {
    if (!options_.connectRetry) {
      state_ = State::kFinished;
      ended_ = true;
      failAll(Error("not connected"));
      complete(connectToken_, std::move(error));
      return;
    }
    retryAt_ = now + options_.connectRetryInterval;
    return;
  }
  retryAt_ = now + backoff_.AfterFailedAttempt(now);
}

// The broker took the CONNECT. The start-up's subscriptions go first, so that a command sent
// in answer to "online" finds us listening; everything kept follows once they are granted.
// A broker may accept the CONNECT and close at the SUBSCRIBE for minutes (a cluster whose queue
// for us is on a node that is down): then every other connection sends what is kept first, so
// that results still get out, and the ones between still let a granted subscription prove that
// the broker closes on a result rather than on the subscription. Such a broker may route what
// comes ahead of the SUBSCRIBE but acknowledge it only once its queues have it: the SUBSCRIBE
// waits for those PUBACKs (or, when none comes, for a few round trips of the connection), so
// that closing at it does not make the next connections deliver them again.
void Protocol::connected(TimePoint now) {
  Connection& c = *conn_;
  const bool first = state_ == State::kConnecting;
  state_ = State::kConnected;
  everConnected_ = true;
  level_ = c.level;
  c.phase = Phase::kUp;
  c.lastSent = now;
  c.lastReceived = now;
  c.heardAt = now;
  c.nextCheck = now + options_.keepAliveCheck;
  outbox_.ForgetRetired();
  if (deafInARow_ % 2 == 1) sendKept();
  const bool ahead = c.sendsKept && !outbox_.Empty();
  for (const auto& f : options_.subscribeOnConnect) {
    const auto id = allocateId();
    auto bytes = id ? EncodeSubscribe(*id, f.topic, f.qos) : Fail("no free packet identifier");
    if (!bytes) {
      if (first) complete(connectToken_);
      refuseStartup(bytes.error(), now);
      return;
    }
    c.startSubs.insert(*id);
    (ahead ? c.heldSubs : c.out).push_back({.bytes = std::move(*bytes)});
  }
  if (!c.heldSubs.empty())
    c.aheadCheckAt = now + std::min(options_.writeProgressCheck, aheadWait(c));
  if (c.startSubs.empty()) announce();
  if (first) complete(connectToken_);
  pump(now);
}

// Without its subscription the host would be announced but deaf: the connection ends without
// DISCONNECT (the broker's will says "offline") and reconnection begins with the growing waits.
void Protocol::refuseStartup(const Error& reason, TimePoint now) {
  emit(action::SubscriptionFailed{reason});
  closeConnection();
  if (!stopping_) reconnectAfter(backoff_.AfterLoss(now), now);
}

// Unless they went first (see connected()), kept publications wait for the granted
// subscriptions: a broker that closes at the SUBSCRIBE then never has one on the connection,
// and one that closes during a copy has granted them, so that only the copy can be what it
// refuses.
void Protocol::announce() {
  conn_->announced = true;
  deafInARow_ = 0;
  if (!conn_->sendsKept) sendKept();
  emit(action::Connected{conn_->id});
}

bool Protocol::sendingKept() const { return conn_ && conn_->sendsKept; }

std::optional<Outbox::Entry> Protocol::removeKept(const TokenPtr& token) {
  const bool live = sendingKept();
  auto old = outbox_.Remove(token, live);
  if (old && live) {
    std::erase_if(conn_->out, [&](const Outbound& o) { return o.storedId == old->id; });
  }
  return old;
}

void Protocol::sendKept() {
  conn_->sendsKept = true;
  outbox_.ForEach([&](Outbox::Entry& e) { queueStored(e); });
}

// The wait runs from when the peer has taken every kept publication queued on the connection:
// writing a large one on a slow link is no sign of a broker that does not acknowledge.
void Protocol::releaseHeld(Connection& c, TimePoint now) {
  if (c.heldSubs.empty()) return;
  const auto kept = [](const Outbound& o) { return o.storedId != 0; };
  const bool queued = (c.writing && kept(*c.writing)) || std::ranges::any_of(c.out, kept);
  if (!c.aheadTakenAt && !queued && c.traffic.taken >= c.wholeEnd) c.aheadTakenAt = now;
  if (!outbox_.Empty() && !(c.aheadTakenAt && now >= *c.aheadTakenAt + aheadWait(c))) return;
  for (auto& o : c.heldSubs) c.out.push_back(std::move(o));
  c.heldSubs.clear();
}

Clock::duration Protocol::aheadWait(const Connection& c) const {
  return std::clamp<Clock::duration>(
      options_.keptAheadRounds * c.roundTrip, options_.keptAheadMinWait,
      std::max(options_.keptAheadMinWait, options_.keptAheadMaxWait));
}

// ---- the connection ---------------------------------------------------------------------------

void Protocol::enqueue(Outbound o) { conn_->out.push_back(std::move(o)); }

// A copy of a kept publication for the current connection. DUP only when one has left before.
void Protocol::queueStored(Outbox::Entry& e) {
  conn_->out.push_back(
      {.bytes = e.publication->Head(e.id, e.sentBefore), .body = e.publication, .storedId = e.id});
}

// Starts the next write when none is under way.
void Protocol::pump(TimePoint now) {
  if (conn_ && conn_->phase == Phase::kUp) releaseHeld(*conn_, now);
  if (!conn_ || conn_->phase == Phase::kDialing || conn_->writing || conn_->out.empty()) return;
  Connection& c = *conn_;
  const Outbound& next = c.out.front();
  if (c.phase == Phase::kUp && next.storedId != 0 && next.body &&
      next.body->Size() >= options_.pingAhead && !c.pingOutstanding &&
      now - c.heardAt >= options_.keepAliveCheck) {
    // The broker's keep-alive count runs from the last whole packet it got, which may be most
    // of a keep-alive ago: a PINGREQ first gives the large write the whole of it.
    c.pingOutstanding = true;
    c.pingSentAt.reset();
    c.out.push_front({.bytes = EncodePingreq(), .kind = Kind::kPing});
  }
  c.writing = std::move(c.out.front());
  c.out.pop_front();
  if (c.writing->storedId != 0) {
    if (auto* e = outbox_.Find(c.writing->storedId)) {
      e->sentBefore = true;
      e->sentOn = c.id;
      e->startedAt = c.traffic.sent;
      e->whole = false;
    }
  }
  const std::uint64_t size =
      c.writing->bytes.size() + (c.writing->body ? c.writing->body->Payload().size() : 0);
  if (!c.backlog || c.traffic.taken >= c.backlog->end) {
    c.backlog = Connection::Backlog{.since = now};
  }
  c.backlog->end = c.traffic.sent + size;
  // Until this write moves a byte, the link's last sign of life is what counts: a link that went
  // dark right after a write completed must not win a fresh stall limit with every new write.
  c.progressAt = std::max(c.lastSent, c.lastReceived);
  c.progressCheckAt = now + options_.writeProgressCheck;
  emit(action::Write{c.id, std::move(c.writing->bytes), c.writing->body});
}

void Protocol::WriteDone(ConnId conn, const Status& result, TimePoint now) {
  Connection* c = current(conn);
  if (!c || !c->writing) return;
  Outbound item = std::move(*c->writing);
  c->writing.reset();
  if (!result) {
    if (c->phase == Phase::kUp) {
      lost(result.error(), now);
    } else {
      attemptFailed(networkError(result.error()), true, now);
    }
    checkQuiesce(now);
    return;
  }
  c->lastSent = now;
  c->wholeEnd = c->traffic.sent;
  noteTaken(*c, now);
  if (item.storedId != 0) {
    if (auto* e = outbox_.Find(item.storedId); e && e->sentOn == c->id) e->whole = true;
  }
  if (item.kind == Kind::kConnect) c->connectAt = now;
  if (item.kind == Kind::kPing && c->pingOutstanding) {
    // The ping timeout counts from when the PINGREQ went out, not from when it was queued
    // behind a large publication on a slow link; what the socket still holds before it is
    // counted off as the peer takes it.
    c->pingSentAt = now;
    c->pingEnd = c->traffic.sent;
    c->pingLife = now;
  }
  if (item.kind == Kind::kDisconnect) {
    closeConnection();
    finish();
    return;
  }
  pump(now);
  returnToKeepAlive(now);
  checkQuiesce(now);
}

// The peer has taken everything up to the end of the last write done: the broker has a whole
// packet, and its keep-alive count starts again.
void Protocol::noteTaken(Connection& c, TimePoint now) {
  if (c.traffic.taken >= c.wholeEnd && c.heardEnd < c.wholeEnd) {
    c.heardAt = now;
    c.heardEnd = c.wholeEnd;
  }
}

void Protocol::Counters(ConnId conn, const Traffic& t, TimePoint now) {
  Connection* c = current(conn);
  if (!c) return;
  if (t.taken != c->traffic.taken) {
    c->takenMovedAt = now;
    if (c->writing) c->progressAt = now;
    // Bytes queued before the PINGREQ are still leaving: the broker cannot have answered yet.
    if (c->pingSentAt && t.taken < c->pingEnd) c->pingLife = now;
  }
  if (t.received != c->traffic.received) c->lastReceived = now;
  c->traffic = t;
  noteTaken(*c, now);
  if (c->phase == Phase::kUp) releaseHeld(*c, now);
  if (c->backlog && !c->backlog->probe && now - c->backlog->since >= options_.writeProgressCheck) {
    c->backlog->probe = std::pair(now, t.taken);
  }
}

void Protocol::Received(ConnId conn, std::string_view bytes, TimePoint now) {
  Received(conn, std::string(bytes), now);
}

void Protocol::Received(ConnId conn, std::string&& bytes, TimePoint now) {
  Connection* c = current(conn);
  if (!c || c->phase == Phase::kDialing) return;
  c->lastReceived = now;
  c->decoder.Feed(std::move(bytes));
  for (;;) {
    auto next = c->decoder.Next();
    if (!next) {
      if (c->phase == Phase::kUp) {
        lost(next.error(), now);
      } else {
        attemptFailed(networkError(next.error()), true, now);
      }
      break;
    }
    if (!*next) break;
    if (c->phase == Phase::kConnecting) {
      const auto* connack = std::get_if<ConnackPacket>(&**next);
      if (!connack) {
        attemptFailed(Error("network Error : broker sent another packet before CONNACK"), true,
                      now);
        break;
      }
      if (connack->returnCode != 0) {
        if (c->keepAlive > options_.keepAlive && !stopping_) {
          // MQTT 3.1.1 has no other answer for a keep-alive above the broker's largest than a
          // refusal ("identifier rejected"): back to the usual one at once, and for good.
          keepAliveCapped_ = true;
          announcedKeepAlive_ = options_.keepAlive;
          emit(action::Close{c->id});
          conn_.reset();
          startAttempt(level_, now);
          break;
        }
        attemptFailed(Error(refusalText(connack->returnCode)), true, now);
        break;
      }
      c->roundTrip = std::max<Clock::duration>(now - c->connectAt, Clock::duration::zero());
      connected(now);
      continue;
    }
    const ConnId id = c->id;
    if (auto handled = handle(std::move(**next), now); !handled) {
      if (current(id)) lost(handled.error(), now);
      break;
    }
    if (!current(id)) break;  // the packet ended the connection
  }
  pump(now);
  returnToKeepAlive(now);
  checkQuiesce(now);
}

// Once nothing kept is left, a connection that announced a longer keep-alive has outlived its
// reason: the broker would notice a dead agent that much later. It is ended without DISCONNECT,
// so the will holds throughout, and the next connection announces the usual keep-alive.
void Protocol::returnToKeepAlive(TimePoint now) {
  if (!conn_ || conn_->phase != Phase::kUp || stopping_) return;
  const Connection& c = *conn_;
  if (c.keepAlive <= options_.keepAlive || !outbox_.Empty() || c.writing || !c.out.empty() ||
      !c.heldSubs.empty()) {
    return;
  }
  announcedKeepAlive_ = options_.keepAlive;
  lost(Error("keep-alive " + DurationText(c.keepAlive) + " no longer needed: reconnecting with " +
             DurationText(options_.keepAlive)),
       now, EndedBy::kAgent);
}

Status Protocol::handle(InboundPacket packet, TimePoint now) {
  Connection& c = *conn_;
  if (auto* ack = std::get_if<PubackPacket>(&packet)) {
    if (auto e = outbox_.Acknowledge(ack->packetId)) settle(std::move(*e), std::nullopt);
    return {};
  }
  if (auto* ack = std::get_if<SubackPacket>(&packet)) {
    const bool refused = std::ranges::find(ack->returnCodes, 0x80) != ack->returnCodes.end();
    if (c.startSubs.erase(ack->packetId) != 0) {
      if (refused) {
        refuseStartup(Error("subscription refused by the broker"), now);
      } else if (c.startSubs.empty()) {
        announce();
      }
    }
    return {};
  }
  if (std::holds_alternative<PingrespPacket>(packet)) {
    c.pingOutstanding = false;
    c.pingSentAt.reset();
    return {};
  }
  if (auto* pub = std::get_if<PublishPacket>(&packet)) {
    if (pub->qos > 1) return Fail("broker sent a qos 2 publication");
    const std::uint16_t id = pub->qos == 1 ? pub->packetId : 0;
    emit(action::Deliver{c.id, id,
                         Message{.topic = std::move(pub->topic),
                                 .payload = std::move(pub->payload),
                                 .qos = pub->qos,
                                 .retained = pub->retained,
                                 .duplicate = pub->duplicate}});
    return {};
  }
  return Fail("broker sent an unexpected CONNACK");
}

void Protocol::Closed(ConnId conn, const Error& reason, TimePoint now) {
  Connection* c = current(conn);
  if (!c || c->phase == Phase::kDialing) return;
  if (c->phase == Phase::kUp) {
    lost(reason, now);
  } else {
    attemptFailed(networkError(reason), true, now);
  }
  checkQuiesce(now);
}

// The ping timeout runs from when the PINGREQ left, or from the last sign that the link still
// carries something: bytes read (of a large packet in progress too), or bytes queued before the
// PINGREQ taken by the peer.
TimePoint Protocol::pingDeadline(const Connection& c) const {
  return std::max({*c.pingSentAt, c.pingLife, c.lastReceived}) + options_.pingTimeout;
}

std::optional<std::chrono::seconds> Protocol::keepAliveNeeded(const Connection& c,
                                                              TimePoint now) const {
  if (keepAliveCapped_ || !c.backlog || !c.backlog->probe || c.traffic.taken >= c.backlog->end)
    return std::nullopt;
  const auto [probeAt, probeTaken] = *c.backlog->probe;
  if (now - probeAt < options_.rateProbe) return std::nullopt;
  // A link that has stopped moving is the stall rule's, not a slow one.
  if (now - c.takenMovedAt > 2 * options_.writeProgressCheck) return std::nullopt;
  const double rate = static_cast<double>(c.traffic.taken - probeTaken) /
                      std::chrono::duration<double>(now - probeAt).count();
  if (rate <= 0) return std::nullopt;  // not moving at all: the stall rule's case
  // The broker has seen no whole packet since the peer last took the end of one.
  const double elapsed = std::chrono::duration<double>(now - c.heardAt).count();
  const double total = elapsed + static_cast<double>(c.backlog->end - c.traffic.taken) / rate;
  if (total < 1.5 * static_cast<double>(c.keepAlive.count())) return std::nullopt;
  // Twice the time, for a link that slows down further (a busy host, a shared uplink): one
  // reconnection for the keep-alive, not one per dip of the rate. It lasts only until the
  // kept publications are through.
  const auto wanted = std::chrono::seconds(static_cast<std::int64_t>(total * 2 / 1.5) + 1);
  const auto capped = std::min(wanted, options_.maxKeepAlive);
  if (capped <= c.keepAlive) return std::nullopt;
  return capped;
}

void Protocol::Timer(TimePoint now) {
  if (retryAt_ && now >= *retryAt_) {
    retryAt_.reset();
    startAttempt(level_, now);
  }
  if (conn_ && conn_->phase == Phase::kDialing && now >= conn_->deadline + options_.dialGrace) {
    // The transport keeps the deadline itself; this only covers a dial that never answers.
    attemptFailed(Error("network Error : no connection within the connect timeout"), false, now);
  } else if (conn_ && conn_->phase == Phase::kConnecting && now >= conn_->deadline) {
    attemptFailed(Error("network Error : no connack within the connect timeout"), true, now);
  } else if (conn_ && conn_->phase == Phase::kUp) {
    Connection& c = *conn_;
    if (!c.heldSubs.empty() && !c.aheadTakenAt && now >= c.aheadCheckAt)
      c.aheadCheckAt = now + std::min(options_.writeProgressCheck, aheadWait(c));
    if (c.writing && now >= c.progressCheckAt)
      c.progressCheckAt = now + options_.writeProgressCheck;
    const Clock::duration keepAlive = options_.keepAlive;
    if (auto needed = keepAliveNeeded(c, now)) {
      const auto announced = c.keepAlive;
      announcedKeepAlive_ = *needed;
      lost(Error("link too slow for keep-alive " + DurationText(announced) +
                 ": reconnecting with " + DurationText(*needed)),
           now, EndedBy::kAgent);
    } else if (c.writing && now - c.progressAt >= stallLimit()) {
      // A write that moves no byte is a dead link even though nothing reports an error; the
      // ping cannot tell, as it waits behind that write.
      lost(Error("connection stalled: no byte written for " + DurationText(stallLimit())), now,
           EndedBy::kAgent);
    } else if (c.pingOutstanding && c.pingSentAt && now >= pingDeadline(c)) {
      lost(Error("pingresp not received, disconnecting"), now, EndedBy::kAgent);
    } else if (keepAlive.count() > 0 && now >= c.nextCheck) {
      c.nextCheck = now + options_.keepAliveCheck;
      if (!c.pingOutstanding &&
          (now - c.lastSent >= keepAlive || now - c.lastReceived >= keepAlive)) {
        c.pingOutstanding = true;
        c.pingSentAt.reset();
        enqueue({.bytes = EncodePingreq(), .kind = Kind::kPing});
      }
    }
  }
  pump(now);
  checkQuiesce(now);
}

std::optional<TimePoint> Protocol::NextWakeup() const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  if (retryAt_) consider(*retryAt_);
  if (conn_ && conn_->phase == Phase::kDialing) consider(conn_->deadline + options_.dialGrace);
  if (conn_ && conn_->phase == Phase::kConnecting) consider(conn_->deadline);
  if (conn_ && conn_->phase == Phase::kUp) {
    const Connection& c = *conn_;
    if (options_.keepAlive.count() > 0) consider(c.nextCheck);
    if (c.pingOutstanding && c.pingSentAt) consider(pingDeadline(c));
    if (c.writing) {
      consider(c.progressCheckAt);
      consider(c.progressAt + stallLimit());
    }
    if (!c.heldSubs.empty())
      consider(c.aheadTakenAt ? *c.aheadTakenAt + aheadWait(c) : c.aheadCheckAt);
  }
  if (quiesce_) {
    consider(quiesce_->disconnectDeadline ? *quiesce_->disconnectDeadline : quiesce_->deadline);
  }
  return next;
}

// Ends a connection: the socket is closed. Kept publications stay for the next connection,
// except the start-up's own and one the broker keeps closing on.
void Protocol::closeConnection(EndedBy by) {
  Connection c = std::move(*conn_);
  conn_.reset();
  if (c.phase != Phase::kDialing) emit(action::Close{c.id});
  if (c.phase == Phase::kUp && !c.announced) ++deafInARow_;
  const bool counts = by == EndedBy::kBroker && c.announced;
  for (auto& d : outbox_.ConnectionEnded(c.id, counts, c.traffic.taken,
                                         std::max(options_.maxLossesInFlight, 1u))) {
    settle(std::move(d.entry),
           d.refused ? Error(std::string(kNotAccepted)) : Error("connection lost"));
  }
}

void Protocol::settle(Outbox::Entry entry, std::optional<Error> error) {
  std::erase_if(gone_, [](const auto& g) { return g.first.expired(); });
  if (gone_.size() >= 1024) gone_.erase(gone_.begin());
  gone_.emplace_back(entry.token, entry.publication);
  complete(std::move(entry.token), std::move(error));
}

// A connected session was lost: unless it is being disconnected, the loss is reported (when the
// connection had been announced) and reconnection begins.
void Protocol::lost(const Error& reason, TimePoint now, EndedBy by) {
  const bool announced = conn_ && conn_->announced;
  closeConnection(by);
  if (stopping_) return;
  if (announced || !options_.autoReconnect) emit(action::Lost{reason});
  // Losses that follow each other quickly wait longer before the first attempt.
  reconnectAfter(backoff_.AfterLoss(now), now);
}

void Protocol::reconnectAfter(Clock::duration wait, TimePoint now) {
  if (!options_.autoReconnect) {
    state_ = State::kFinished;
    ended_ = true;
    failAll(Error("connection lost"));
    return;
  }
  state_ = State::kReconnecting;
  if (wait == Clock::duration::zero()) {
    startAttempt(level_, now);
  } else {
    retryAt_ = now + wait;
  }
}

void Protocol::failAll(const Error& err) {
  for (auto& e : outbox_.TakeAll()) settle(std::move(e), err);
}

// ---- disconnecting ----------------------------------------------------------------------------

// Whether packets are still on their way or unacknowledged on the current connection.
bool Protocol::busy() const {
  return conn_ && conn_->phase == Phase::kUp &&
         (!conn_->out.empty() || conn_->writing || !outbox_.Empty());
}

void Protocol::checkQuiesce(TimePoint now) {
  if (!quiesce_) return;
  const bool up = conn_ && conn_->phase == Phase::kUp;
  if (!quiesce_->disconnectDeadline) {
    if (up && busy() && now < quiesce_->deadline) return;
    if (!up) {
      finish();
      return;
    }
    // DISCONNECT makes the broker drop the last will. It gets a second to be written.
    enqueue({.bytes = EncodeDisconnect(), .kind = Kind::kDisconnect});
    quiesce_->disconnectDeadline = now + 1s;
    pump(now);
    return;
  }
  if (up && now < *quiesce_->disconnectDeadline) return;
  if (conn_) closeConnection();
  finish();
}

void Protocol::finish() {
  retryAt_.reset();
  state_ = State::kFinished;
  failAll(Error("session disconnected"));
  complete(connectToken_, Error("session disconnected"));
  if (quiesce_) {
    complete(std::move(quiesce_->done));
    quiesce_.reset();
  }
}

}  // namespace zud::mqtt
