#include "mqtt/session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/task_thread.hpp"
#include "base/thread.hpp"
#include "mqtt/protocol.hpp"
#include "mqtt/topic.hpp"

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frames: it inlines the
// frame's operator new (aligned_alloc) into the ramp and then pairs it with the class's own
// operator delete, which frees the same memory correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zud::mqtt {

namespace asio = boost::asio;

namespace {

// The protocol's settings: the session's subscriptions are made on every connection.
ProtocolOptions protocolOptions(const Options& o) {
  ProtocolOptions p = o;
  for (const auto& s : o.subscriptions) p.subscribeOnConnect.push_back({s.topic, s.qos});
  return p;
}

// The live session: the protocol core, the io thread that carries out its actions (sockets,
// timer) and the handler thread, which runs the handlers with this object, one at a time in the
// order of the events. It is kept alive by the public handle and by its own threads, so that it
// can outlive a handle destroyed on one of those threads.
class Engine final : public Session {
 public:
  explicit Engine(Options options)
      : options_(std::move(options)), core_(protocolOptions(options_)) {}

  ~Engine() override {
    // Reached once the handle is gone and every thread has let go; a thread of our own may be
    // the one running this.
    JoinUnlessSelf(ioThread_);
  }

  void Start() {
    ioThread_ = std::thread(
        [self = std::static_pointer_cast<Engine>(shared_from_this())] { self->runIo(); });
  }

  // Ends the session for good (the handle is being destroyed). Waits for the session's threads
  // unless called on one of them.
  void Close() {
    {
      std::lock_guard lock(inboxMu_);
      if (closeRequested_) return;
      closeRequested_ = true;
    }
    asio::post(io_, [this] { shutdown(); });
    if (onIoThread() || lane_.OnOwnThread()) return;
    ioThread_.join();
    lane_.Join();
  }

  TokenPtr Connect() override {
    submit([this](TimePoint now) { core_.Connect(now); }, nullptr);
    return core_.ConnectToken();
  }

  void Disconnect(std::chrono::milliseconds quiesce) override {
    auto done = std::make_shared<Token>();
    submit([this, quiesce, done](TimePoint now) { core_.Disconnect(quiesce, done, now); }, done);
    if (!onIoThread()) done->Wait();
  }

  TokenPtr Publish(std::string topic, std::uint8_t qos, bool retained, std::string payload,
                   const TokenPtr& replaces, std::optional<ConnId> onlyOn) override {
    auto token = std::make_shared<Token>();
    if (refusedAtOnce(*token, ValidateTopicName(topic), qos)) return token;
    if (topic.size() + payload.size() + 4 > kMaxRemainingLength) {
      token->Complete(Error("publication is larger than MQTT allows"));
      return token;
    }
    // Encoded here, on the caller's thread, so that the io thread only moves bytes.
    auto publication = Publication::Make(topic, qos, retained, payload);
    if (!publication) {
      token->Complete(publication.error());
      return token;
    }
    submitPublication(std::move(*publication), replaces, token, onlyOn);
    return token;
  }

  TokenPtr Publish(PublicationPtr publication, const TokenPtr& replaces, bool refusable) override {
    auto token = std::make_shared<Token>();
    if (refusedAtOnce(*token, ValidateTopicName(publication->Topic()), publication->Qos())) {
      return token;
    }
    submitPublication(std::move(publication), replaces, token, std::nullopt, refusable);
    return token;
  }

  void Withdraw(const TokenPtr& publication) override {
    if (!publication) return;
    submit([this, publication](TimePoint now) { core_.Withdraw(publication, now); }, nullptr);
  }

 private:
  using Request = std::move_only_function<void(TimePoint)>;

  void submitPublication(PublicationPtr publication, const TokenPtr& replaces,
                         const TokenPtr& token, std::optional<ConnId> onlyOn,
                         bool refusable = true) {
    submit(
        [this, publication = std::move(publication), replaces, token, onlyOn,
         refusable](TimePoint now) mutable {
          core_.Publish(std::move(publication), replaces, token, now, onlyOn, refusable);
        },
        token);
  }

  bool onIoThread() const { return std::this_thread::get_id() == ioThread_.get_id(); }

  std::shared_ptr<Engine> self() { return std::static_pointer_cast<Engine>(shared_from_this()); }

  // Publications that can be refused without the session's state fail at once, on the caller's
  // thread.
  bool refusedAtOnce(Token& token, const Status& topicValid, std::uint8_t qos) {
    if (!topicValid) {
      token.Complete(topicValid.error());
    } else if (qos > 1) {
      token.Complete(Error("publications above qos 1 are not supported"));
    } else if (qos == 0) {
      // Everything the agent sends is kept until the broker acknowledges it.
      token.Complete(Error("publications at qos 0 are not supported"));
    } else if (ended_) {
      token.Complete(Error("not connected"));
    } else {
      return false;
    }
    return true;
  }

  // Hands a request to the io thread. Once the session is closed, `token` fails at once.
  void submit(Request request, const TokenPtr& token) {
    {
      std::lock_guard lock(inboxMu_);
      if (!inboxClosed_) {
        inbox_.emplace_back(std::move(request), token);
        if (inbox_.size() == 1) asio::post(io_, [this] { drainInbox(); });
        return;
      }
    }
    if (token) token->Complete(Error("session closed"));
  }

  // ---- on the io thread ----

  void runIo() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // Keep the io thread alive: a failing handler must not stop the session.
      }
    }
  }

  void drainInbox() {
    std::deque<std::pair<Request, TokenPtr>> requests;
    {
      std::lock_guard lock(inboxMu_);
      requests.swap(inbox_);
    }
    for (auto& [request, token] : requests) request(Clock::now());
    drive();
  }

  // Carries out what the core asked for, until it asks for nothing more. Every action is
  // carried out, whatever another one's callback does: a Dial lost to a throwing token callback
  // would end reconnection for good.
  void drive() {
    for (;;) {
      auto actions = core_.TakeActions();
      if (actions.empty()) break;
      for (auto& a : actions) {
        try {
          std::visit([this](auto& x) { carryOut(x); }, a);
        } catch (const std::exception& e) {
          log::Default()->Error("internal error in the mqtt session", {{"error", e.what()}});
        } catch (...) {
          log::Default()->Error("internal error in the mqtt session");
        }
      }
    }
    ended_ = core_.Ended();
    armTimer();
  }

  // Runs a handler on the handler thread, in order behind the ones posted before. QoS 0
  // messages beyond the limit are dropped.
  void onLane(TaskThread::Task task, bool droppable = false) {
    if (droppable && lane_.Waiting() >= options_.maxQueuedMessages) return;
    // Without a thread now, the task waits for the next post that brings one; it never runs
    // on the io thread.
    (void)lane_.Post([task = std::move(task)] {
      try {
        task();
      } catch (...) {
        // A handler's exception must not end the session; the handler owns its errors.
      }
    });
  }

  void carryOut(action::Dial& a) { spawn(dial(a.conn, a.deadline)); }

  void carryOut(action::Write& a) {
    auto it = links_.find(a.conn);
    if (it == links_.end()) return;
    spawn(write(a.conn, it->second, std::move(a.bytes), std::move(a.body)));
  }

  void carryOut(action::Close& a) {
    auto it = links_.find(a.conn);
    if (it == links_.end()) return;
    it->second->Close();
    links_.erase(it);
  }

  void carryOut(action::Deliver& a) {
    std::vector<MessageHandler> handlers;
    for (const auto& s : options_.subscriptions) {
      if (s.handler && TopicMatches(s.topic, a.message.topic)) handlers.push_back(s.handler);
    }
    const bool ack = a.message.qos == 1;
    if (handlers.empty()) {
      if (ack) core_.Acknowledge(a.conn, a.packetId, Clock::now());
      return;
    }
    onLane(
        [self = self(), handlers = std::move(handlers), msg = std::move(a.message), ack,
         conn = a.conn, id = a.packetId] {
          for (const auto& h : handlers) {
            try {
              h(*self, msg);
            } catch (...) {
              // The message counts as handled.
            }
          }
          // Acknowledged once the handlers have returned, on the connection it came on.
          if (ack) {
            self->submit(
                [s = self.get(), conn, id](TimePoint t) { s->core_.Acknowledge(conn, id, t); },
                nullptr);
          }
        },
        !ack);
  }

  void carryOut(action::Complete& a) { a.token->Complete(std::move(a.error)); }

  void carryOut(action::Connected& a) {
    if (options_.onAttempt) {
      auto it = links_.find(a.conn);
      AttemptResult result{.remote = it != links_.end() ? it->second->Remote() : std::string()};
      onLane([self = self(), result] { self->options_.onAttempt(result); });
    }
    if (!options_.onConnect) return;
    onLane([self = self(), conn = a.conn] { self->options_.onConnect(*self, conn); });
  }

  void carryOut(action::AttemptFailed& a) {
    if (!options_.onAttempt) return;
    onLane([self = self(), result = AttemptResult{.error = a.reason}] {
      self->options_.onAttempt(result);
    });
  }

  void carryOut(action::SubscriptionFailed& a) {
    if (!options_.onSubscriptionFailed) return;
    onLane(
        [self = self(), reason = a.reason] { self->options_.onSubscriptionFailed(*self, reason); });
  }

  void carryOut(action::Lost& a) {
    if (!options_.onConnectionLost) return;
    onLane([self = self(), reason = a.reason] { self->options_.onConnectionLost(*self, reason); });
  }

  // The core learns how far the current connection's traffic has got.
  void sampleCounters(TimePoint now) {
    if (auto conn = core_.Open()) {
      if (auto it = links_.find(*conn); it != links_.end()) {
        core_.Counters(*conn, it->second->Counters(), now);
      }
    }
  }

  // One timer serves every wait of the core.
  void armTimer() {
    const auto next = core_.NextWakeup();
    if (next == armedFor_) return;
    armedFor_ = next;
    if (!next) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(*next);
    timer_.async_wait([this, at = *next](const boost::system::error_code& ec) {
      if (ec || armedFor_ != at) return;
      armedFor_.reset();
      const auto t = Clock::now();
      sampleCounters(t);
      core_.Timer(t);
      drive();
    });
  }

  asio::awaitable<void> dial(ConnId conn, TimePoint deadline) {
    DialOptions o{.broker = options_.broker,
                  .verifyPeer = options_.verifyPeer,
                  .deadline = deadline,
                  .getenv = options_.getenv,
                  .maxMessageSize = options_.maxInboundPacket};
    Expected<std::unique_ptr<PacketStream>> dialed = Fail("no transport");
    if (options_.dialer) {
      dialed = co_await options_.dialer(std::move(o));
    } else {
      dialed = co_await Dial(std::move(o));
    }
    if (closing_) {
      if (dialed) (*dialed)->Close();
      co_return;
    }
    if (!dialed) {
      core_.Dialed(conn, Fail(dialed.error()), Clock::now());
      drive();
      co_return;
    }
    std::shared_ptr<PacketStream> stream = std::move(*dialed);
    links_.emplace(conn, stream);
    core_.Dialed(conn, {}, Clock::now());
    drive();
    if (links_.contains(conn)) spawn(read(conn, stream));
  }

  asio::awaitable<void> write(ConnId conn, std::shared_ptr<PacketStream> stream, std::string bytes,
                              PublicationPtr body) {
    const std::string_view payload = body ? body->Payload() : std::string_view();
    auto sent = co_await stream->Send(std::move(bytes), payload, std::move(body));
    if (closing_) co_return;
    const auto now = Clock::now();
    // The counts at the end of this write are where the next one starts from.
    core_.Counters(conn, stream->Counters(), now);
    core_.WriteDone(conn, sent, now);
    drive();
  }

  asio::awaitable<void> read(ConnId conn, std::shared_ptr<PacketStream> stream) {
    std::string chunk;
    for (;;) {
      chunk.clear();
      if (chunk.capacity() > (1u << 20)) std::string().swap(chunk);
      auto got = co_await stream->Receive(chunk);
      if (closing_ || !links_.contains(conn)) co_return;
      if (!got) {
        // How far the copies on their way got decides whether the end counts against them.
        const auto now = Clock::now();
        core_.Counters(conn, stream->Counters(), now);
        core_.Closed(conn, got.error(), now);
        drive();
        co_return;
      }
      core_.Received(conn, std::move(chunk), Clock::now());
      drive();
    }
  }

  // A task that fails unexpectedly ends the session's connection.
  void spawn(asio::awaitable<void> a) {
    asio::co_spawn(io_, std::move(a), [this](std::exception_ptr e) {
      if (!e || closing_) return;
      for (const auto& entry : links_) {
        core_.Closed(entry.first, Error("internal error in the mqtt session"), Clock::now());
      }
      drive();
    });
  }

  // Ends everything: tokens fail, sockets close, waiting handlers are dropped, the io thread
  // returns.
  void shutdown() {
    std::deque<std::pair<Request, TokenPtr>> unrun;
    {
      std::lock_guard lock(inboxMu_);
      inboxClosed_ = true;
      unrun.swap(inbox_);
    }
    for (auto& [request, token] : unrun) {
      if (token) token->Complete(Error("session closed"));
    }
    core_.Shutdown(Error("session closed"));
    drive();
    closing_ = true;
    for (auto& [conn, stream] : links_) stream->Close();
    links_.clear();
    timer_.cancel();
    lane_.Stop();
    work_.reset();
    io_.stop();
  }

  // Declared first: destroyed last, after everything that refers to it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  asio::steady_timer timer_{io_};
  std::optional<TimePoint> armedFor_;

  const Options options_;
  Protocol core_;
  std::map<ConnId, std::shared_ptr<PacketStream>> links_;
  bool closing_ = false;
  // Mirrors the core, for callers on other threads.
  std::atomic<bool> ended_{false};

  std::mutex inboxMu_;
  std::deque<std::pair<Request, TokenPtr>> inbox_;
  bool inboxClosed_ = false;
  bool closeRequested_ = false;

  TaskThread lane_;
  std::thread ioThread_;
};

// What callers hold: dropping the last reference ends the session.
class Handle final : public Session {
 public:
  explicit Handle(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~Handle() override { engine_->Close(); }

  TokenPtr Connect() override { return engine_->Connect(); }
  void Disconnect(std::chrono::milliseconds quiesce) override { engine_->Disconnect(quiesce); }
  TokenPtr Publish(std::string topic, std::uint8_t qos, bool retained, std::string payload,
                   const TokenPtr& replaces, std::optional<ConnId> onlyOn) override {
    return engine_->Publish(std::move(topic), qos, retained, std::move(payload), replaces, onlyOn);
  }
  TokenPtr Publish(PublicationPtr publication, const TokenPtr& replaces, bool refusable) override {
    return engine_->Publish(std::move(publication), replaces, refusable);
  }
  void Withdraw(const TokenPtr& publication) override { engine_->Withdraw(publication); }

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<Session> Session::Create(Options options) {
  auto engine = std::make_shared<Engine>(std::move(options));
  engine->Start();
  return std::make_shared<Handle>(std::move(engine));
}

}  // namespace zud::mqtt
