#include "diagnose/check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "diagnose/checker.hpp"
#include "i18n/i18n.hpp"
#include "mqtt/net_error.hpp"
#include "mqtt/url_parts.hpp"

namespace zud::diagnose {

namespace asio = boost::asio;

namespace {

// What a step on the way to the broker does once an earlier one has blocked the way.
enum class WhenBlocked {
  Runs,    // runs all the same
  Skip,    // a skip line with the reason
  Silent,  // no line
};

struct StepEntry {
  const char* id;  // of its lines; an entry without one writes none
  WhenBlocked whenBlocked;
  StepFunction run;
};

// The steps, in the order of their lines.
constexpr StepEntry kSteps[] = {
    {"config", WhenBlocked::Runs, CheckConfiguration},
    {"proxy", WhenBlocked::Skip, CheckProxy},
    {"lookup", WhenBlocked::Skip, CheckLookup},
    {"tcp", WhenBlocked::Skip, CheckTcp},
    {"tunnel", WhenBlocked::Silent, CheckTunnel},
    {"tls", WhenBlocked::Skip, CheckTls},
    {"websocket", WhenBlocked::Skip, CheckWebSocket},
    {"login", WhenBlocked::Skip, CheckLogin},
    {"subscribe", WhenBlocked::Skip, CheckSubscription},
    {nullptr, WhenBlocked::Runs, EndSession},
    {"service", WhenBlocked::Runs, CheckService},
    {"spool", WhenBlocked::Runs, CheckSpool},
    {"clock", WhenBlocked::Runs, CheckClock},
};

asio::awaitable<void> runSteps(Checker& c) {
  for (const StepEntry& step : kSteps) {
    if (!c.blocked.empty() && step.whenBlocked != WhenBlocked::Runs) {
      if (step.whenBlocked == WhenBlocked::Skip) c.Skip(step.id, c.blocked);
      continue;
    }
    co_await step.run(c);
  }
}

}  // namespace

void Checker::Add(std::string id, Result r, std::string detail, std::string advice,
                  Clock::time_point started) {
  steps.push_back(
      {.id = std::move(id),
       .result = r,
       .detail = std::move(detail),
       .advice = std::move(advice),
       .took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)});
}

void Checker::Skip(std::string id, std::string why) {
  Add(std::move(id), Result::Skip, std::move(why), "", Clock::now());
}

Clock::time_point Checker::StepDeadline(Clock::duration limit) const {
  return std::min(deadline, Clock::now() + limit);
}

std::string Checker::TimeUpText() {
  return i18n::TUtf8("not tried: the check's time is up", "nicht versucht: die Zeit ist um");
}

const ServiceProbe& Checker::Service() {
  if (!service) service = ProbeService(o);
  return *service;
}

asio::awaitable<std::optional<mqtt::Layers>> Checker::Open(bool tunnelStep) {
  mqtt::Layers tcp(co_await asio::this_coro::executor);
  auto ec = co_await tcp.Connect(connectable.front(), StepDeadline(o.connectTimeout));
  if (ec) {
    if (tunnelStep) {
      Add("tunnel", Result::Fail, EndpointText(connectable.front()) + ": " + mqtt::NetErrorText(ec),
          "", Clock::now());
    }
    co_return std::nullopt;
  }
  // Each step after the connection has as long as the connection had.
  tcp.ExpiresAt(StepDeadline(o.connectTimeout));
  if (!proxy) co_return std::optional<mqtt::Layers>(std::move(tcp));
  const auto started = Clock::now();
  using mqtt::detail::HostPort;
  Status tunnel = co_await tcp.Tunnel(*proxy, broker->host, broker->port);
  if (!tunnel) {
    if (tunnelStep) {
      Add("tunnel", Result::Fail, tunnel.error().text(),
          i18n::TfUtf8("the proxy does not open the way to %s: allow it there (or check the "
                       "proxy's credentials), or put the host in NO_PROXY if it is reachable "
                       "directly",
                       "der Proxy öffnet den Weg zu %s nicht: ihn dort erlauben (oder die "
                       "Zugangsdaten des Proxys prüfen), oder den Host in NO_PROXY aufnehmen, "
                       "wenn er direkt erreichbar ist",
                       HostPort(broker->host, broker->port)),
          started);
    }
    co_return std::nullopt;
  }
  if (tunnelStep) {
    Add("tunnel", Result::Ok,
        i18n::TfUtf8("%s opened the way to %s", "%s hat den Weg zu %s geöffnet", proxy->Endpoint(),
                     HostPort(broker->host, broker->port)),
        "", started);
  }
  co_return std::optional<mqtt::Layers>(std::move(tcp));
}

std::string EndpointText(const Endpoint& e) {
  return mqtt::detail::HostPort(e.address().to_string(), e.port());
}

std::string Millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

std::string Span(std::int64_t seconds) {
  const std::int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60,
                     s = seconds % 60;
  if (d > 0) return std::to_string(d) + "d" + std::to_string(h) + "h";
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

std::vector<Step> Run(const Options& options) {
  asio::io_context io;
  Checker checker(options);
  std::exception_ptr failure;
  asio::co_spawn(io, runSteps(checker), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    std::string what = "?";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    checker.steps.push_back({.id = "internal", .result = Result::Fail, .detail = what});
  }
  return std::move(checker.steps);
}

}  // namespace zud::diagnose
