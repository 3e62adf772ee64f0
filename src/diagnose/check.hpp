#pragma once
// `zud-agent check`: walks the way from the configuration file to the broker, one step after
// the other, and tells for each what it found and, when it fails, why and what to do. Each
// step uses the transport's own pieces (resolver, proxy tunnels, TLS with the agent's peer
// check, the WebSocket stream, the MQTT codec), one address at a time, so that a failure is
// pinned to the step and the address where it happens.
//
// The login and the subscription are made with the agent's client id: the broker would end the
// running service's connection for it, so they are left out while the service is connected,
// unless asked for.

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "mqtt/resolver.hpp"
#include "mqtt/transport.hpp"
#include "mqtt/verify_chain.hpp"

namespace zud::diagnose {

using namespace std::chrono_literals;

enum class Result { Ok, Warn, Fail, Skip };

struct Step {
  std::string id;  // config, proxy, lookup, tcp, tunnel, tls, websocket, login, subscribe,
                   // service, spool, clock
  Result result = Result::Ok;
  std::string detail;  // what was found, or the cause of a failure
  std::string advice;  // what to do, for a failure or a warning
  std::chrono::milliseconds took{};
};

struct Options {
  std::string configPath = std::string(config::kConfigPath);
  std::string stateFile;  // empty: the service's (state::kFile)
  std::string spoolDir;   // empty: the service's (spool::kDefaultDir); its lock tells a service
  bool login = false;     // log in even while the service runs
  mqtt::Getenv getenv;    // empty: the process environment
  mqtt::ResolverConfig resolver;
  std::optional<mqtt::TrustRoots> roots;  // empty: the system's
  // The whole check ends by then, like enrollment's connection test.
  std::chrono::steady_clock::duration timeout = 20s;
  // One TCP connection, to one address.
  std::chrono::steady_clock::duration connectTimeout = 5s;
  // This host's clock; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

std::vector<Step> Run(const Options& options);

// The localised name of a step ("Name lookup" / "Namensauflösung").
std::string StepName(const std::string& id);
// One line per step: "[ ok ] Name lookup: ...", with " -> advice" after a failure or warning.
std::string Render(const std::vector<Step>& steps);
// {"ok":false,"steps":[{"step":"tcp","result":"fail","detail":"..","advice":"..","ms":12},..]}
std::string RenderJson(const std::vector<Step>& steps);

// `zud-agent check [--login] [--json]`: runs, prints, and returns 0 when no step failed, else 1
// (also for an unknown option, with the options it knows).
int Main(std::span<const std::string> args, std::ostream& out, Options options = {});

}  // namespace zud::diagnose
