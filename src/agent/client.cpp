// The broker session: its settings, the service loop, the connection test and the two handlers
// the MQTT client calls.

#include "agent/client.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "agent/peer_check.hpp"
#include "base/format.hpp"
#include "base/redact.hpp"
#include "base/startup_pages.hpp"

namespace zud::agent {

std::shared_ptr<Client> NewClient(config::Config cfg, std::shared_ptr<const log::Logger> logger,
                                  std::string version, Options options) {
  if (!logger) logger = log::Default();
  std::shared_ptr<exec::Runner> runner = exec::NewRunner(options.runner);
  return std::make_shared<Client>(std::move(cfg), std::move(runner), std::move(logger),
                                  std::move(version), std::move(options));
}

Client::Client(config::Config cfg, std::shared_ptr<exec::Runner> runner,
               std::shared_ptr<const log::Logger> logger, std::string version, Options options)
    : cfg_(std::move(cfg)),
      runner_(std::move(runner)),
      log_(std::move(logger)),
      version_(std::move(version)),
      options_(std::move(options)),
      timers_(options_.timers ? options_.timers : NewTimerThread()) {}

Expected<mqtt::Options> Client::clientOptions(bool serving) {
  auto broker = cfg_.BrokerURL();
  if (!broker) return Fail(broker.error());

  config::BrokerLogin login = config::SplitUserInfo(*broker);
  mqtt::Options o;
  o.broker = std::move(login.address);
  o.clientId = cfg_.AgentID;
  o.username = login.user.value_or(cfg_.AgentID);
  o.password = login.password.value_or(cfg_.Secret);
  o.will = mqtt::Will{.topic = wire::TopicStatus(cfg_.AgentID),
                      .payload = std::string(wire::kStatusOffline),
                      .qos = 1,
                      .retained = true};
  if (o.broker.starts_with("wss://")) {
    o.verifyPeer = PinnedOrTrusted(cfg_.CertFingerprint, cfg_.ServerHost());
  }
  // Defaults of mqtt::Options already hold the session's timing: keep-alive 30 s, ping timeout
  // 10 s, connect timeout 30 s, first-connection retry every 10 s, reconnection up to 120 s.

  // The handlers hold the client weakly: the stored session belongs to the client, and a
  // strong reference back would keep both alive for ever.
  std::weak_ptr<Client> weak = weak_from_this();
  mqtt::MessageHandler handler;
  if (serving) {
    handler = [weak](mqtt::Session&, const mqtt::Message& m) {
      if (auto self = weak.lock()) self->handleCommand(m.payload);
    };
  } else {
    // The connection test's session is closed again at once and is not the one results go
    // through: a command reaching it is noted and left for the service to receive.
    handler = [weak](mqtt::Session&, const mqtt::Message& m) {
      if (auto self = weak.lock()) self->ignoreCommand(m.payload);
    };
  }
  // Subscribed first on every connection, before "online": a command sent in answer to
  // "online" finds us listening.
  o.subscriptions.push_back(
      {.topic = wire::TopicCmd(cfg_.AgentID), .qos = kQoS, .handler = std::move(handler)});
  o.onConnect = [weak, shown = HidePassword(*broker)](mqtt::Session& session, mqtt::ConnId conn) {
    auto self = weak.lock();
    if (!self) return;
    self->log_->Info("connected to zud server", {{"broker", shown}});
    self->onConnect(session, conn);
  };
  o.onConnectionLost = [weak](mqtt::Session&, const Error& reason) {
    auto self = weak.lock();
    if (!self) return;
    self->log_->Warn("connection lost - reconnecting", {{"error", reason}});
    if (self->state_) self->state_->Failed(reason.text());
  };
  o.onSubscriptionFailed = [weak](mqtt::Session&, const Error& reason) {
    auto self = weak.lock();
    if (!self) return;
    self->log_->Warn("subscription failed - reconnecting", {{"error", reason}});
    if (self->state_) self->state_->Failed(reason.text());
  };
  return o;
}

Status Client::Run() {
  auto opts = clientOptions(true);
  if (!opts) return Fail(opts.error());
  // Taken before connecting: a second agent with the same id would push this one off the
  // broker.
  auto spool =
      spool::Spool::Open(options_.spool ? *options_.spool : spool::Options{}, cfg_.AgentID, log_);
  if (!spool) return Fail(spool.error());
  spool_ = std::move(*spool);
  // Once the spool's lock is ours: a second `run` that is turned away leaves the file alone.
  if (!options_.stateDir.empty()) {
    state_ = std::make_shared<state::Recorder>(options_.stateDir, version_,
                                               HidePassword(*cfg_.BrokerURL()));
    state_->Start();
    opts->onAttempt = [state = state_](const mqtt::AttemptResult& attempt) {
      if (attempt.error) {
        state->Failed(attempt.error->text());
      } else {
        state->Connected(attempt.remote);
      }
    };
  }
  std::vector<Handed> handed;
  if (spool_->Keeps()) handed = TakeHandoff(spoolDir(), *log_);
  std::vector<Restored> restored = restore(handed);

  const auto& make = options_.newSession ? options_.newSession : mqtt::Session::Create;
  // Stored before connecting: every later publication goes through this one session.
  mqtt_ = make(std::move(*opts));
  // They arrived before anything the new connection brings.
  requeue(std::move(handed));
  if (!options_.restart.executable.empty()) {
    std::weak_ptr<Client> weak = weak_from_this();
    auto watching = WatchSignals(
        [weak] {
          if (auto self = weak.lock()) self->RequestRestart();
        },
        [weak] {
          if (auto self = weak.lock()) self->SaveRunningOutput();
        });
    if (!watching) log_->Warn("restart on SIGHUP unavailable", {{"error", watching.error()}});
  }
  auto token = mqtt_->Connect();
  token->Wait();
  if (auto err = token->Err()) return Fail(Errorf("verbindung zum zud-server: %w", *err));
  deliverRestored(std::move(restored));
  // Start-up is over: the code it ran (configuration, TLS handshake, library set-up) need not
  // stay mapped while the service idles.
  ReleaseStartupPages();

  // The session now lives on its own tasks; the service ends when the process is ended.
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  never.wait(lock, [] { return false; });
  return {};
}

Status Client::TestConnection(std::chrono::steady_clock::duration timeout) {
  auto opts = clientOptions(false);
  if (!opts) return Fail(opts.error());
  opts->connectRetry = false;
  opts->autoReconnect = false;
  opts->connectTimeout = timeout;
  const auto& make = options_.newSession ? options_.newSession : mqtt::Session::Create;
  auto session = make(std::move(*opts));
  auto token = session->Connect();
  // When the time runs out the session is dropped on return; its teardown abandons the attempt.
  if (!token->WaitFor(timeout)) return Fail("zeitüberschreitung beim verbindungstest");
  if (auto err = token->Err()) return Fail(*err);
  // An orderly DISCONNECT: the broker drops the last will, so the test leaves no "offline".
  session->Disconnect(std::chrono::milliseconds(250));
  return {};
}

}  // namespace zud::agent
