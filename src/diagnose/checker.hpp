#pragma once
// What the steps of `check` share: the options, the check's deadline, the lines found so far,
// and what each step leaves to the next (the configuration, the route, the addresses that took
// a connection, the connection being built). One file per concern holds its steps; check.cpp
// runs them in the order of its table.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "diagnose/check.hpp"
#include "mqtt/broker_address.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/layers.hpp"
#include "mqtt/proxy.hpp"
#include "state/state_file.hpp"

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frames (see the session);
// every step is a coroutine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zud::diagnose {

using Clock = std::chrono::steady_clock;
using Endpoint = boost::asio::ip::tcp::endpoint;

// Whether the service runs, as far as this host can tell.
struct ServiceProbe {
  enum class Manager { None, Systemd, OpenRC };
  Manager manager = Manager::None;
  // The manager's word: "active", "inactive", "failed", ... (systemd), "started" or "stopped"
  // (OpenRC); empty when it gave none.
  std::string managerState;
  bool managerActive = false;
  std::int64_t lockHolder = 0;  // the process holding the spool's lock: a `zud-agent run`
  std::int64_t managerPid = 0;  // the manager's main process of the service
  // The state file of the service that runs, when it could be read and is its own.
  std::optional<state::Snapshot> state;
  std::string stateFile;
  std::string stateProblem;  // why there is no such state: the file's error, or a dead writer
  Clock::duration took{};

  bool Runs() const { return lockHolder > 0 || state.has_value() || managerActive; }
  // The process of the service: the lock's holder, the state file's writer or the manager's.
  std::int64_t Pid() const;
};

ServiceProbe ProbeService(const Options& o);

struct Checker {
  explicit Checker(const Options& options) : o(options), deadline(Clock::now() + options.timeout) {}

  void Add(std::string id, Result r, std::string detail, std::string advice,
           Clock::time_point started);
  void Skip(std::string id, std::string why);
  // The steps on the way to the broker are skipped from now on, with this reason.
  void Block(std::string why) { blocked = std::move(why); }
  Clock::time_point StepDeadline(Clock::duration limit) const;
  bool TimeUp() const { return Clock::now() >= deadline; }
  static std::string TimeUpText();
  // A TCP connection along the route: to the first address that took one, through the proxy's
  // tunnel when there is one. `tunnelStep`: report the tunnel as a step of its own.
  boost::asio::awaitable<std::optional<mqtt::Layers>> Open(bool tunnelStep);
  // The service, probed once.
  const ServiceProbe& Service();

  const Options& o;
  const Clock::time_point deadline;
  std::vector<Step> steps;
  std::string blocked;  // why the steps on the way to the broker are skipped

  std::optional<config::Config> cfg;
  config::BrokerLogin login;
  std::optional<mqtt::BrokerAddress> broker;
  std::optional<mqtt::Proxy> proxy;            // the route's proxy, when there is one
  std::vector<Endpoint> found;                 // the addresses looked up, in the service's order
  std::vector<Endpoint> connectable;           // those that took a TCP connection
  std::optional<mqtt::Layers> layers;          // the connection on its way to the broker
  std::unique_ptr<mqtt::PacketStream> stream;  // ... once it is a WebSocket
  std::optional<boost::asio::steady_timer> guard;  // ends the login's wait at its deadline
  mqtt::PacketDecoder decoder;
  bool expired = false;  // the login's time ran out
  std::optional<ServiceProbe> service;
};

using StepFunction = boost::asio::awaitable<void> (*)(Checker&);

// configuration.cpp
boost::asio::awaitable<void> CheckConfiguration(Checker& c);
// proxy.cpp
boost::asio::awaitable<void> CheckProxy(Checker& c);
// network.cpp
boost::asio::awaitable<void> CheckLookup(Checker& c);
boost::asio::awaitable<void> CheckTcp(Checker& c);
// connection.cpp
boost::asio::awaitable<void> CheckTunnel(Checker& c);
boost::asio::awaitable<void> CheckTls(Checker& c);
boost::asio::awaitable<void> CheckWebSocket(Checker& c);
// login.cpp
boost::asio::awaitable<void> CheckLogin(Checker& c);
boost::asio::awaitable<void> CheckSubscription(Checker& c);
boost::asio::awaitable<void> EndSession(Checker& c);
// service.cpp
boost::asio::awaitable<void> CheckService(Checker& c);
// spool.cpp
boost::asio::awaitable<void> CheckSpool(Checker& c);
// clock.cpp
boost::asio::awaitable<void> CheckClock(Checker& c);

// Shared texts.
std::string EndpointText(const Endpoint& e);
std::string Millis(Clock::duration d);
// "1d2h", "3h4m", "5m6s", "7s".
std::string Span(std::int64_t seconds);

}  // namespace zud::diagnose
