#include "mqtt/dialer.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "mqtt/net_error.hpp"
#include "mqtt/url_parts.hpp"

namespace zud::mqtt {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// What the race's sockets report, kept until the race's coroutine takes it. Completion
// handlers hold it weakly: a race abandoned with its io_context leaves nothing to call back.
struct Arena {
  explicit Arena(const asio::any_io_executor& ex) : wake(ex) {}
  struct Event {
    std::size_t index;
    error_code ec;
  };
  asio::steady_timer wake;  // the race's timer; cancelled early when an event comes in
  std::vector<std::optional<tcp::socket>> sockets;
  std::deque<Event> events;
};

std::chrono::milliseconds Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

asio::awaitable<Expected<tcp::socket>> ConnectRaced(std::string host, std::uint16_t port,
                                                    Clock::time_point deadline,
                                                    ResolverConfig resolver, RaceOptions options,
                                                    DialReport* report) {
  const std::string where = "dial tcp " + detail::HostPort(host, port) + ": ";
  auto resolved = co_await Resolve(host, port, deadline, std::move(resolver));
  if (!resolved) co_return Fail(Error("dial tcp: " + resolved.error().text()));
  const auto addresses = OrderAddresses(*resolved);

  auto ex = co_await asio::this_coro::executor;
  auto arena = std::make_shared<Arena>(ex);
  arena->sockets.resize(addresses.size());
  DialRace race(addresses.size(), deadline, options);
  std::deque<DialRace::Action> todo;
  auto take = [&](std::vector<DialRace::Action> actions) {
    for (auto& a : actions) todo.push_back(std::move(a));
  };
  auto close = [&](std::size_t i) {
    auto& s = arena->sockets[i];
    if (!s) return;
    error_code ignored;
    s->close(ignored);  // a pending connect completes with operation_aborted
    s.reset();
  };

  std::optional<std::size_t> winner;
  std::optional<std::string> lost;
  auto timerAt = deadline;
  take(race.Begin(Clock::now()));
  while (true) {
    while (!todo.empty()) {
      DialRace::Action action = std::move(todo.front());
      todo.pop_front();
      if (auto* start = std::get_if<DialRace::StartAttempt>(&action)) {
        const std::size_t i = start->index;
        auto& s = arena->sockets[i].emplace(ex);
        error_code ec;
        s.open(addresses[i].protocol(), ec);
        if (ec) {
          arena->events.push_back({i, ec});
          continue;
        }
        s.async_connect(addresses[i], [weak = std::weak_ptr<Arena>(arena), i](error_code ec) {
          auto a = weak.lock();
          if (!a) return;
          a->events.push_back({i, ec});
          a->wake.cancel();
        });
      } else if (auto* closing = std::get_if<DialRace::CloseAttempt>(&action)) {
        close(closing->index);
      } else if (auto* arm = std::get_if<DialRace::ArmTimer>(&action)) {
        timerAt = arm->at;
      } else if (auto* won = std::get_if<DialRace::Won>(&action)) {
        winner = won->index;
      } else if (auto* gone = std::get_if<DialRace::Lost>(&action)) {
        lost = gone->error;
      }
    }
    if (winner || lost) break;
    if (!arena->events.empty()) {
      const Arena::Event e = arena->events.front();
      arena->events.pop_front();
      if (e.ec == asio::error::operation_aborted) continue;  // closed by us
      if (e.ec) {
        close(e.index);
        take(race.Failed(e.index, NetErrorText(e.ec), Clock::now()));
      } else {
        take(race.Connected(e.index, Clock::now()));
      }
      continue;
    }
    arena->wake.expires_at(timerAt);
    error_code ec;
    co_await arena->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled from outside (not merely woken by a socket): give up now.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
      for (std::size_t i = 0; i < addresses.size(); ++i) close(i);
      co_return Fail(where + "operation was canceled");
    }
    if (arena->events.empty() && Clock::now() >= timerAt) take(race.TimerFired(Clock::now()));
  }

  if (report != nullptr) {
    const auto& attempts = race.Attempts();
    for (const auto& a : attempts) {
      report->steps.push_back({
          .address = detail::HostPort(addresses[a.index].address().to_string(), port),
          .outcome = a.outcome,
          .started = Millis(a.started - attempts.front().started),
          .elapsed = Millis(a.ended.value_or(a.started) - a.started),
      });
    }
  }
  // The race closed every other attempt as it ended.
  if (!winner) co_return Fail(where + *lost);
  std::optional<tcp::socket> won = std::move(arena->sockets[*winner]);
  // MQTT packets are small and answered one by one: Nagle's algorithm behind delayed ACKs would
  // stall a large publication written in many frames.
  error_code ignored;
  won->set_option(tcp::no_delay(true), ignored);
  co_return std::move(*won);
}

}  // namespace zud::mqtt
