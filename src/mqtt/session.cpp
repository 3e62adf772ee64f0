#include "mqtt/session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/topic.hpp"

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frames: it inlines the
// frame's operator new (aligned_alloc) into the ramp and then pairs it with the class's own
// operator delete, which frees the same memory correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zud::mqtt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Broker address ----------------------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes URL percent-escapes; a malformed escape stays as written.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct BrokerAddress {
  std::string withoutUserInfo;  // what the transport connects to
  bool hasUserInfo = false;
  std::string user;
  std::optional<std::string> password;
};

// Splits the user information ("user[:password]@") off a ws:// or wss:// address.
BrokerAddress splitUserInfo(const std::string& url) {
  BrokerAddress out{url};
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return out;
  const auto authorityStart = schemeEnd + 3;
  auto authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  const std::string_view authority =
      std::string_view(url).substr(authorityStart, authorityEnd - authorityStart);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view userInfo = authority.substr(0, at);
  out.hasUserInfo = true;
  const auto colon = userInfo.find(':');
  out.user = percentDecode(userInfo.substr(0, colon));
  if (colon != std::string_view::npos) out.password = percentDecode(userInfo.substr(colon + 1));
  out.withoutUserInfo = url.substr(0, authorityStart) + url.substr(authorityStart + at + 1);
  return out;
}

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

// Wakes the one coroutine of the io thread that waits on it. A Notify with nobody waiting is
// not remembered, so a waiter checks its condition before it waits.
class Signal {
 public:
  explicit Signal(asio::io_context& io) : timer_(io) {}
  asio::awaitable<void> WaitUntil(Clock::time_point t) {
    timer_.expires_at(t);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One packet waiting for the writer; `done` learns how sending it went.
struct Outbound {
  std::string bytes;
  std::function<void(const Status&)> done;
  std::uint16_t storedId = 0;  // a kept QoS 1 publication's packet id, else 0
};

// One established connection with its reader, writer and keep-alive.
struct Connection {
  Connection(asio::io_context& io, std::uint64_t g, std::shared_ptr<PacketStream> s,
             PacketDecoder d)
      : gen(g), stream(std::move(s)), decoder(std::move(d)), writerWake(io), keepAliveWake(io) {}

  const std::uint64_t gen;
  const std::shared_ptr<PacketStream> stream;
  PacketDecoder decoder;
  std::deque<Outbound> out;
  Signal writerWake;
  Signal keepAliveWake;
  bool alive = true;
  Clock::time_point lastSent = Clock::now();
  Clock::time_point lastReceived = Clock::now();
  bool pingOutstanding = false;
  std::optional<Clock::time_point> pingSentAt;  // when the PINGREQ went to the transport
};

// A QoS 1 publication kept until its PUBACK.
struct Stored {
  std::uint16_t id;
  std::string encoded;  // without DUP
  TokenPtr token;
};

// Completes a token with an error when the operation carrying it is dropped unrun.
struct CompleteOnDrop {
  TokenPtr token;
  explicit CompleteOnDrop(TokenPtr t) : token(std::move(t)) {}
  CompleteOnDrop(CompleteOnDrop&& o) noexcept : token(std::move(o.token)) {}
  CompleteOnDrop(const CompleteOnDrop&) = delete;
  ~CompleteOnDrop() {
    if (token) token->Complete(Error("session closed"));
  }
  TokenPtr release() { return std::move(token); }
};

// Runs a handler in a thread of its own. False when no thread could be started.
bool startTask(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // A handler's exception must not end the process; the handler owns its error handling.
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

enum class State { kIdle, kConnecting, kConnected, kReconnecting, kFinished };

struct AttemptFailure {
  Error error;
  bool duringConnect;  // refused or broken in the CONNECT exchange (not in dialing)
};

class SessionImpl final : public Session {
 public:
  explicit SessionImpl(Options options)
      : options_(std::move(options)),
        address_(splitUserInfo(options_.broker)),
        quiesceWake_(io_),
        connectToken_(std::make_shared<Token>()) {
    username_ = options_.username;
    password_ = options_.password;
    if (address_.hasUserInfo) {
      username_ = address_.user;
      if (address_.password) password_ = *address_.password;
    }
    thread_ = std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // Keep the io thread alive: a failing handler must not stop the session.
        }
      }
    });
  }

  ~SessionImpl() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    failAll(Error("session closed"));
    connectToken_->Complete(Error("session closed"));
  }

  TokenPtr Connect() override {
    asio::post(io_, [this] { startConnect(); });
    return connectToken_;
  }

  void Disconnect(std::chrono::milliseconds quiesce) override {
    auto done = std::make_shared<Token>();
    asio::co_spawn(io_, disconnect(quiesce, done), asio::detached);
    if (std::this_thread::get_id() != thread_.get_id()) done->Wait();
  }

  TokenPtr Subscribe(std::string topic, std::uint8_t qos, MessageHandler handler) override {
    auto token = std::make_shared<Token>();
    if (refusedAtOnce(*token, ValidateTopicFilter(topic), qos, "subscriptions")) return token;
    asio::post(io_, [this, topic = std::move(topic), qos, handler = std::move(handler),
                     guard = CompleteOnDrop(token)]() mutable {
      doSubscribe(std::move(topic), qos, std::move(handler), guard.release());
    });
    return token;
  }

  TokenPtr Publish(std::string topic, std::uint8_t qos, bool retained, std::string payload,
                   const TokenPtr& replaces) override {
    auto token = std::make_shared<Token>();
    if (refusedAtOnce(*token, ValidateTopicName(topic), qos, "publications")) return token;
    if (topic.size() + payload.size() + 4 > kMaxRemainingLength) {
      token->Complete(Error("publication is larger than MQTT allows"));
      return token;
    }
    asio::post(io_, [this, topic = std::move(topic), qos, retained, payload = std::move(payload),
                     replaces, guard = CompleteOnDrop(token)]() mutable {
      doPublish(std::move(topic), qos, retained, std::move(payload), replaces, guard.release());
    });
    return token;
  }

 private:
  // Null while the session is being destroyed.
  std::shared_ptr<SessionImpl> self_() {
    return std::static_pointer_cast<SessionImpl>(weak_from_this().lock());
  }

  // Requests that can be refused without the session's state fail at once, on the caller's
  // thread; `what` names the kind of request in the QoS error.
  bool refusedAtOnce(Token& token, const Status& topicValid, std::uint8_t qos,
                     std::string_view what) {
    if (!topicValid) {
      token.Complete(topicValid.error());
    } else if (qos > 1) {
      token.Complete(Error(std::string(what) + " above qos 1 are not supported"));
    } else if (ended_) {
      token.Complete(Error("not connected"));
    } else {
      return false;
    }
    return true;
  }

  // ---- operations, on the io thread ----

  void startConnect() {
    if (state_ == State::kIdle) {
      state_ = State::kConnecting;
      spawnDetached(firstConnect());
    } else if (state_ == State::kFinished) {
      connectToken_->Complete(Error("session disconnected"));
    }
  }

  bool accepting() const {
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

  void doPublish(std::string topic, std::uint8_t qos, bool retained, std::string payload,
                 const TokenPtr& replaces, TokenPtr token) {
    if (!accepting()) {
      token->Complete(Error("not connected"));
      return;
    }
    if (replaces) dropStored(replaces);
    PublishPacket p{
        .topic = std::move(topic), .payload = std::move(payload), .qos = qos, .retained = retained};
    if (qos == 0) {
      auto bytes = EncodePublish(p);
      if (!bytes) {
        token->Complete(bytes.error());
        return;
      }
      auto done = [token](const Status& s) {
        token->Complete(s ? std::nullopt : std::optional<Error>(s.error()));
      };
      if (conn_) {
        enqueue(*conn_, std::move(*bytes), std::move(done));
      } else {
        pendingQos0_.push_back({std::move(*bytes), std::move(done)});
      }
      return;
    }
    const auto id = allocateId();
    if (!id) {
      token->Complete(Error("no free packet identifier"));
      return;
    }
    p.packetId = *id;
    auto bytes = EncodePublish(p);
    if (!bytes) {
      token->Complete(bytes.error());
      return;
    }
    const auto seq = nextSeq_++;
    if (conn_) enqueue(*conn_, *bytes, nullptr, *id);
    store_.emplace(seq, Stored{*id, std::move(*bytes), std::move(token)});
    storeById_.emplace(*id, seq);
  }

  // Forgets the kept copy of a publication that a newer one replaces.
  void dropStored(const TokenPtr& replaced) {
    for (auto it = store_.begin(); it != store_.end(); ++it) {
      if (it->second.token != replaced) continue;
      if (conn_) {
        // A copy still waiting for the writer is dropped too, so that a publication replaced
        // again and again while the link is stalled does not pile up in the queue.
        std::erase_if(conn_->out, [&](const Outbound& o) { return o.storedId == it->second.id; });
        // Its PUBACK may still come on this connection: keep the id out of use until then.
        retiredIds_.insert(it->second.id);
      }
      storeById_.erase(it->second.id);
      auto token = std::move(it->second.token);
      store_.erase(it);
      token->Complete(Error("publication replaced by a newer one"));
      quiesceWake_.Notify();
      return;
    }
  }

  void doSubscribe(std::string topic, std::uint8_t qos, MessageHandler handler, TokenPtr token) {
    auto route = std::find_if(routes_.begin(), routes_.end(),
                              [&](const auto& r) { return r.first == topic; });
    if (route != routes_.end()) {
      route->second = std::move(handler);
    } else {
      routes_.emplace_back(topic, std::move(handler));
    }
    if (!conn_ || stopping_) {
      token->Complete(Error("not connected"));
      return;
    }
    const auto id = allocateId();
    if (!id) {
      token->Complete(Error("no free packet identifier"));
      return;
    }
    auto bytes = EncodeSubscribe(*id, topic, qos);
    if (!bytes) {
      token->Complete(bytes.error());
      return;
    }
    pendingSubs_.emplace(*id, std::move(token));
    enqueue(*conn_, std::move(*bytes), nullptr);
  }

  std::optional<std::uint16_t> allocateId() {
    for (int i = 0; i < 65535; ++i) {
      const std::uint16_t id = nextId_;
      nextId_ = nextId_ == 65535 ? 1 : nextId_ + 1;
      if (!storeById_.contains(id) && !pendingSubs_.contains(id) && !retiredIds_.contains(id)) {
        return id;
      }
    }
    return std::nullopt;
  }

  // ---- connecting ----

  asio::awaitable<void> firstConnect() {
    for (;;) {
      auto conn = co_await attempt();
      if (stopping_) {
        if (conn) (*conn)->stream->Close();
        co_return;
      }
      if (conn) {
        connected(*conn);
        connectToken_->Complete();
        co_return;
      }
      if (!options_.connectRetry) {
        state_ = State::kFinished;
        ended_ = true;
        failAll(Error("not connected"));
        connectToken_->Complete(conn.error());
        co_return;
      }
      if (!co_await sleepFor(options_.connectRetryInterval)) co_return;
    }
  }

  asio::awaitable<void> reconnect() {
    const auto base = options_.reconnectBaseWait;
    const auto longest = options_.maxReconnectInterval;
    // Losses that follow each other quickly wait longer before the first attempt.
    auto now = Clock::now();
    Clock::duration wait{0};
    if (prevLossAt_ && now - *prevLossAt_ <= prevLossWait_ + options_.quickLossWindow) {
      wait = prevLossWait_ == Clock::duration::zero() ? base : std::min(2 * prevLossWait_, longest);
    }
    prevLossAt_ = now;
    prevLossWait_ = wait;
    if (wait > Clock::duration::zero() && !co_await sleepFor(wait)) co_return;
    while (!stopping_) {
      auto conn = co_await attempt();
      if (stopping_) {
        if (conn) (*conn)->stream->Close();
        co_return;
      }
      if (conn) {
        connected(*conn);
        co_return;
      }
      // Failed attempts back off by doubling; a long quiet spell starts over.
      now = Clock::now();
      if (!prevFailAt_ || now - *prevFailAt_ > prevFailWait_ + 2 * options_.connectTimeout) {
        wait = base;
      } else {
        wait = std::min(2 * prevFailWait_, longest);
      }
      prevFailAt_ = now;
      prevFailWait_ = wait;
      if (!co_await sleepFor(wait)) co_return;
    }
  }

  // One connection attempt: MQTT 3.1.1 first and, until the session has once been connected,
  // MQTT 3.1 at once on a fresh connection when the broker refuses or breaks the CONNECT.
  asio::awaitable<Expected<std::shared_ptr<Connection>>> attempt() {
    auto first = co_await tryOnce(level_);
    if (first) co_return *first;
    if (everConnected_ || level_ != ProtocolLevel::kMqtt311 || !first.error().duringConnect ||
        stopping_) {
      co_return Fail(first.error().error);
    }
    auto second = co_await tryOnce(ProtocolLevel::kMqtt31);
    if (!second) co_return Fail(second.error().error);
    level_ = ProtocolLevel::kMqtt31;
    co_return *second;
  }

  asio::awaitable<std::expected<std::shared_ptr<Connection>, AttemptFailure>> tryOnce(
      ProtocolLevel level) {
    using Result = std::expected<std::shared_ptr<Connection>, AttemptFailure>;
    const auto deadline = Clock::now() + options_.connectTimeout;
    DialOptions dial{.broker = address_.withoutUserInfo,
                     .verifyPeer = options_.verifyPeer,
                     .deadline = deadline,
                     .getenv = options_.getenv,
                     .maxMessageSize = options_.maxInboundPacket};
    Expected<std::unique_ptr<PacketStream>> dialed = Fail("no transport");
    if (options_.dialer) {
      dialed = co_await options_.dialer(std::move(dial));
    } else {
      dialed = co_await Dial(std::move(dial));
    }
    if (!dialed) co_return Result(std::unexpect, networkError(dialed.error()), false);
    std::shared_ptr<PacketStream> stream = std::move(*dialed);
    if (stopping_) {
      stream->Close();
      co_return Result(std::unexpect, Error("session disconnected"), false);
    }
    attemptStream_ = stream;

    // The CONNACK must come by the attempt's deadline: past it the stream is closed.
    auto watchdog = std::make_shared<asio::steady_timer>(io_, deadline);
    auto timedOut = std::make_shared<bool>(false);
    asio::co_spawn(io_, closeAtDeadline(watchdog, timedOut, stream), asio::detached);
    auto fail = [&](Error e) {
      watchdog->cancel();
      stream->Close();
      attemptStream_.reset();
      if (*timedOut) e = Error("network Error : no connack within the connect timeout");
      return Result(std::unexpect, std::move(e), true);
    };

    ConnectPacket packet{.level = level,
                         .cleanSession = true,
                         .keepAlive = static_cast<std::uint16_t>(
                             std::min<std::int64_t>(options_.keepAlive.count(), 65535)),
                         .clientId = options_.clientId,
                         .username = username_,
                         .password = password_};
    if (options_.will) {
      packet.will = ConnectWill{options_.will->topic, options_.will->payload, options_.will->qos,
                                options_.will->retained};
    }
    auto bytes = EncodeConnect(packet);
    if (!bytes) {
      auto r = fail(bytes.error());
      r.error().duringConnect = false;  // a local fault; another protocol level cannot help
      co_return r;
    }
    if (auto sent = co_await stream->Send(std::move(*bytes)); !sent) {
      co_return fail(networkError(sent.error()));
    }
    PacketDecoder decoder(options_.maxInboundPacket);
    std::string chunk;
    std::optional<ConnackPacket> connack;
    while (!connack) {
      auto next = decoder.Next();
      if (!next) co_return fail(networkError(next.error()));
      if (*next) {
        if (!std::holds_alternative<ConnackPacket>(**next)) {
          co_return fail(Error("network Error : broker sent another packet before CONNACK"));
        }
        connack = std::get<ConnackPacket>(**next);
        break;
      }
      chunk.clear();
      if (auto got = co_await stream->Receive(chunk); !got) {
        co_return fail(networkError(got.error()));
      }
      decoder.Feed(chunk);
    }
    if (*timedOut || stopping_) co_return fail(Error("network Error : connection closed"));
    if (connack->returnCode != 0) co_return fail(Error(refusalText(connack->returnCode)));
    watchdog->cancel();
    attemptStream_.reset();
    co_return std::make_shared<Connection>(io_, ++gen_, std::move(stream), std::move(decoder));
  }

  static asio::awaitable<void> closeAtDeadline(std::shared_ptr<asio::steady_timer> watchdog,
                                               std::shared_ptr<bool> timedOut,
                                               std::shared_ptr<PacketStream> stream) {
    boost::system::error_code ec;
    co_await watchdog->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      *timedOut = true;
      stream->Close();
    }
  }

  void connected(const std::shared_ptr<Connection>& c) {
    state_ = State::kConnected;
    everConnected_ = true;
    conn_ = c;
    retiredIds_.clear();
    // Everything not yet acknowledged goes out again, in the order it was published.
    for (const auto& [seq, s] : store_) {
      std::string bytes = s.encoded;
      bytes[0] = static_cast<char>(static_cast<std::uint8_t>(bytes[0]) | kPublishDupFlag);
      c->out.push_back({std::move(bytes), nullptr, s.id});
    }
    while (!pendingQos0_.empty()) {
      c->out.push_back(std::move(pendingQos0_.front()));
      pendingQos0_.pop_front();
    }
    spawnForConnection(c, writeLoop(c));
    spawnForConnection(c, readLoop(c));
    if (options_.keepAlive.count() > 0) spawnForConnection(c, keepAliveLoop(c));
    if (auto self = self_(); self && options_.onConnect) {
      startTask([self] { self->options_.onConnect(*self); });
    }
  }

  // ---- the connection's tasks ----

  void enqueue(Connection& c, std::string bytes, std::function<void(const Status&)> done,
               std::uint16_t storedId = 0) {
    c.out.push_back({std::move(bytes), std::move(done), storedId});
    c.writerWake.Notify();
  }

  asio::awaitable<void> writeLoop(std::shared_ptr<Connection> c) {
    while (c->alive) {
      if (c->out.empty()) {
        quiesceWake_.Notify();
        co_await c->writerWake.WaitUntil(Clock::time_point::max());
        continue;
      }
      Outbound item = std::move(c->out.front());
      c->out.pop_front();
      auto sent = co_await c->stream->Send(std::move(item.bytes));
      if (sent) c->lastSent = Clock::now();
      if (item.done) item.done(sent);
      if (!sent) {
        lost(c, sent.error());
        co_return;
      }
    }
  }

  asio::awaitable<void> readLoop(std::shared_ptr<Connection> c) {
    std::string chunk;
    while (c->alive) {
      for (;;) {
        auto next = c->decoder.Next();
        if (!next) {
          lost(c, next.error());
          co_return;
        }
        if (!*next) break;
        if (auto handled = handle(c, std::move(**next)); !handled) {
          lost(c, handled.error());
          co_return;
        }
        if (!c->alive) co_return;
      }
      chunk.clear();
      if (chunk.capacity() > (1u << 20)) std::string().swap(chunk);
      auto got = co_await c->stream->Receive(chunk);
      if (!c->alive) co_return;
      if (!got) {
        lost(c, got.error());
        co_return;
      }
      c->lastReceived = Clock::now();
      c->decoder.Feed(chunk);
    }
  }

  asio::awaitable<void> keepAliveLoop(std::shared_ptr<Connection> c) {
    const Clock::duration keepAlive = options_.keepAlive;
    while (c->alive) {
      auto wake = Clock::now() + options_.keepAliveCheck;
      if (c->pingOutstanding && c->pingSentAt) {
        wake = std::min(wake, *c->pingSentAt + options_.pingTimeout);
      }
      co_await c->keepAliveWake.WaitUntil(wake);
      if (!c->alive) co_return;
      const auto now = Clock::now();
      if (c->pingOutstanding) {
        if (c->pingSentAt && now - *c->pingSentAt >= options_.pingTimeout) {
          lost(c, Error("pingresp not received, disconnecting"));
          co_return;
        }
        continue;
      }
      if (now - c->lastSent >= keepAlive || now - c->lastReceived >= keepAlive) {
        c->pingOutstanding = true;
        c->pingSentAt.reset();
        // The ping timeout counts from when the PINGREQ went out, not from when it was queued
        // behind a large publication on a slow link.
        Connection* raw = c.get();
        enqueue(*c, EncodePingreq(), [raw](const Status& s) {
          if (s && raw->pingOutstanding) {
            raw->pingSentAt = Clock::now();
            raw->keepAliveWake.Notify();
          }
        });
      }
    }
  }

  Status handle(const std::shared_ptr<Connection>& c, InboundPacket packet) {
    if (auto* ack = std::get_if<PubackPacket>(&packet)) {
      if (auto it = storeById_.find(ack->packetId); it != storeById_.end()) {
        auto node = store_.find(it->second);
        auto token = std::move(node->second.token);
        store_.erase(node);
        storeById_.erase(it);
        token->Complete();
        quiesceWake_.Notify();
      } else {
        retiredIds_.erase(ack->packetId);
      }
      return {};
    }
    if (auto* ack = std::get_if<SubackPacket>(&packet)) {
      if (auto it = pendingSubs_.find(ack->packetId); it != pendingSubs_.end()) {
        auto token = std::move(it->second);
        pendingSubs_.erase(it);
        const bool refused = std::ranges::find(ack->returnCodes, 0x80) != ack->returnCodes.end();
        token->Complete(refused ? std::optional<Error>(Error("subscription refused by the broker"))
                                : std::nullopt);
        quiesceWake_.Notify();
      }
      return {};
    }
    if (std::holds_alternative<PingrespPacket>(packet)) {
      c->pingOutstanding = false;
      c->pingSentAt.reset();
      return {};
    }
    if (auto* pub = std::get_if<PublishPacket>(&packet)) {
      if (pub->qos > 1) return Fail("broker sent a qos 2 publication");
      dispatch(*c, std::move(*pub));
      return {};
    }
    return Fail("broker sent an unexpected CONNACK");
  }

  // Hands an inbound message to its handlers in a task of its own; a QoS 1 message is
  // acknowledged once they have returned.
  void dispatch(Connection& c, PublishPacket pub) {
    std::vector<MessageHandler> handlers;
    for (const auto& [filter, handler] : routes_) {
      if (handler && TopicMatches(filter, pub.topic)) handlers.push_back(handler);
    }
    const bool ack = pub.qos == 1;
    const auto id = pub.packetId;
    const auto gen = c.gen;
    auto self = self_();
    if (handlers.empty() || !self) {
      if (ack) enqueue(c, EncodePuback(id), nullptr);
      return;
    }
    Message msg{.topic = std::move(pub.topic),
                .payload = std::move(pub.payload),
                .qos = pub.qos,
                .retained = pub.retained,
                .duplicate = pub.duplicate};
    auto task = [self, handlers = std::move(handlers), msg = std::move(msg), ack, id, gen] {
      for (const auto& h : handlers) {
        try {
          h(*self, msg);
        } catch (...) {
          // The message counts as handled.
        }
      }
      if (ack) {
        SessionImpl* s = self.get();
        asio::post(s->io_, [s, id, gen] { s->acknowledge(id, gen); });
      }
    };
    if (!startTask(task)) task();
  }

  void acknowledge(std::uint16_t id, std::uint64_t gen) {
    // An acknowledgement belongs to the connection the message came on.
    if (conn_ && conn_->gen == gen && conn_->alive) enqueue(*conn_, EncodePuback(id), nullptr);
  }

  // Ends a connection: the socket is closed and, unless the session is being disconnected,
  // the loss is reported and reconnection begins.
  void lost(const std::shared_ptr<Connection>& c, const Error& reason) {
    if (!c->alive) return;
    teardown(c, reason);
    if (stopping_) return;
    state_ = options_.autoReconnect ? State::kReconnecting : State::kFinished;
    if (auto self = self_(); self && options_.onConnectionLost) {
      startTask([self, reason] { self->options_.onConnectionLost(*self, reason); });
    }
    if (options_.autoReconnect) {
      spawnDetached(reconnect());
    } else {
      ended_ = true;
      failAll(Error("connection lost"));
    }
  }

  void teardown(const std::shared_ptr<Connection>& c, const Error& reason) {
    c->alive = false;
    c->stream->Close();
    c->writerWake.Notify();
    c->keepAliveWake.Notify();
    auto out = std::move(c->out);
    c->out.clear();
    for (auto& o : out) {
      if (o.done) o.done(Fail(reason));
    }
    if (conn_ == c) conn_.reset();
    auto subs = std::move(pendingSubs_);
    pendingSubs_.clear();
    for (auto& [id, token] : subs) token->Complete(Error("connection lost"));
    quiesceWake_.Notify();
  }

  void failAll(const Error& err) {
    auto store = std::move(store_);
    store_.clear();
    storeById_.clear();
    for (auto& [seq, s] : store) s.token->Complete(err);
    auto qos0 = std::move(pendingQos0_);
    pendingQos0_.clear();
    for (auto& o : qos0) o.done(Fail(err));
    auto subs = std::move(pendingSubs_);
    pendingSubs_.clear();
    for (auto& [id, token] : subs) token->Complete(err);
  }

  // Whether packets are still on their way or unacknowledged on the current connection.
  bool busy() const {
    return conn_ && (!conn_->out.empty() || !store_.empty() || !pendingSubs_.empty());
  }

  asio::awaitable<void> disconnect(std::chrono::milliseconds quiesce, TokenPtr done) {
    if (stopping_) {
      done->Complete();
      co_return;
    }
    stopping_ = true;
    ended_ = true;
    const auto deadline = Clock::now() + quiesce;
    while (busy() && Clock::now() < deadline) co_await quiesceWake_.WaitUntil(deadline);
    if (auto c = conn_) {
      // DISCONNECT makes the broker drop the last will.
      auto written = std::make_shared<bool>(false);
      enqueue(*c, EncodeDisconnect(), [this, written](const Status&) {
        *written = true;
        quiesceWake_.Notify();
      });
      const auto writeDeadline = Clock::now() + std::chrono::seconds(1);
      while (!*written && c->alive && Clock::now() < writeDeadline) {
        co_await quiesceWake_.WaitUntil(writeDeadline);
      }
      teardown(c, Error("session disconnected"));
    }
    for (auto* t : sleepers_) t->cancel();
    if (attemptStream_) attemptStream_->Close();
    state_ = State::kFinished;
    failAll(Error("session disconnected"));
    connectToken_->Complete(Error("session disconnected"));
    done->Complete();
  }

  // Sleeps unless the session is being disconnected; false when it is.
  asio::awaitable<bool> sleepFor(Clock::duration d) {
    if (stopping_) co_return false;
    asio::steady_timer timer(io_, d);
    sleepers_.insert(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sleepers_.erase(&timer);
    co_return !stopping_;
  }

  void spawnDetached(asio::awaitable<void> a) {
    asio::co_spawn(io_, std::move(a), [](std::exception_ptr) {});
  }

  // A connection task that fails unexpectedly ends the connection.
  void spawnForConnection(const std::shared_ptr<Connection>& c, asio::awaitable<void> a) {
    asio::co_spawn(io_, std::move(a), [this, c](std::exception_ptr e) {
      if (e) lost(c, Error("internal error in the mqtt session"));
    });
  }

  // Declared first: destroyed last, after everything that refers to it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};

  const Options options_;
  const BrokerAddress address_;
  std::string username_;
  std::string password_;

  State state_ = State::kIdle;
  bool stopping_ = false;
  // Set for good once the session can no longer send: lets callers fail without a round trip.
  std::atomic<bool> ended_{false};
  bool everConnected_ = false;
  ProtocolLevel level_ = ProtocolLevel::kMqtt311;
  std::uint64_t gen_ = 0;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<PacketStream> attemptStream_;
  Signal quiesceWake_;
  std::set<asio::steady_timer*> sleepers_;

  // Reconnection waits.
  std::optional<Clock::time_point> prevLossAt_;
  Clock::duration prevLossWait_{};
  std::optional<Clock::time_point> prevFailAt_;
  Clock::duration prevFailWait_{};

  std::uint16_t nextId_ = 1;
  std::map<std::uint64_t, Stored> store_;  // by publication order
  std::unordered_map<std::uint16_t, std::uint64_t> storeById_;
  std::uint64_t nextSeq_ = 0;
  std::unordered_set<std::uint16_t> retiredIds_;
  std::unordered_map<std::uint16_t, TokenPtr> pendingSubs_;
  std::deque<Outbound> pendingQos0_;
  std::vector<std::pair<std::string, MessageHandler>> routes_;

  const TokenPtr connectToken_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Session> Session::Create(Options options) {
  return std::make_shared<SessionImpl>(std::move(options));
}

}  // namespace zud::mqtt
