// The race between a name's addresses on a clock of the test's making: each script is a list of
// events at given milliseconds and the actions they must give, written out as text.
#include "mqtt/dial_race.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zud::mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;
using asio_tcp = boost::asio::ip::tcp;

const Clock::time_point t0 = Clock::time_point{} + 1h;

std::string Text(const std::vector<DialRace::Action>& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += "; ";
    if (auto* s = std::get_if<DialRace::StartAttempt>(&a)) {
      out += "start " + std::to_string(s->index);
    } else if (auto* c = std::get_if<DialRace::CloseAttempt>(&a)) {
      out += "close " + std::to_string(c->index);
    } else if (auto* t = std::get_if<DialRace::ArmTimer>(&a)) {
      out += "timer " + std::to_string((t->at - t0) / 1ms);
    } else if (auto* w = std::get_if<DialRace::Won>(&a)) {
      out += "won " + std::to_string(w->index);
    } else if (auto* l = std::get_if<DialRace::Lost>(&a)) {
      out += "lost " + l->error;
    }
  }
  return out;
}

// One event: "begin", "timer", "ok <i>" or "fail <i> <error>", at `at` ms.
struct Step {
  int at;
  std::string event;
  std::string want;
};

struct Script {
  const char* name;
  std::size_t addresses;
  int deadline;  // ms
  int step;      // ms
  std::vector<Step> steps;
  std::vector<std::string> outcomes;  // of the attempts, in the order started
};

std::vector<DialRace::Action> Feed(DialRace& race, const std::string& event,
                                   Clock::time_point now) {
  if (event == "begin") return race.Begin(now);
  if (event == "timer") return race.TimerFired(now);
  const auto index = std::size_t(event[event.find(' ') + 1] - '0');
  if (event.starts_with("ok ")) return race.Connected(index, now);
  return race.Failed(index, event.substr(7), now);
}

TEST(DialRaceTest, Scripts) {
  const std::vector<Script> scripts = {
      {"a step of 250 ms between starts; the first to connect wins, the others are closed",
       3,
       30000,
       250,
       {{0, "begin", "start 0; timer 250"},
        {250, "timer", "start 1; timer 500"},
        {500, "timer", "start 2; timer 30000"},
        {620, "ok 1", "close 0; close 2; won 1"}},
       {"operation was canceled", "connected", "operation was canceled"}},
      {"the step is an option",
       2,
       30000,
       100,
       {{0, "begin", "start 0; timer 100"},
        {100, "timer", "start 1; timer 30000"},
        {150, "ok 0", "close 1; won 0"}},
       {"connected", "operation was canceled"}},
      {"a timer that comes early starts nothing",
       2,
       30000,
       250,
       {{0, "begin", "start 0; timer 250"},
        {100, "timer", "timer 250"},
        {260, "timer", "start 1; timer 30000"}},
       {"", ""}},
      {"a failure starts the next address at once, and the step counts from there",
       3,
       30000,
       250,
       {{0, "begin", "start 0; timer 250"},
        {5, "fail 0 connection refused", "start 1; timer 255"},
        {255, "timer", "start 2; timer 30000"},
        {300, "ok 2", "close 1; won 2"}},
       {"connection refused", "operation was canceled", "connected"}},
      {"every address failed: the first one's error",
       2,
       30000,
       250,
       {{0, "begin", "start 0; timer 250"},
        {1, "fail 0 connection refused", "start 1; timer 30000"},
        {2, "fail 1 network is unreachable", "lost connection refused"}},
       {"connection refused", "network is unreachable"}},
      {"the last address failing while an earlier one runs ends nothing",
       2,
       30000,
       250,
       {{0, "begin", "start 0; timer 250"},
        {250, "timer", "start 1; timer 30000"},
        {260, "fail 1 connection refused", "timer 30000"},
        {900, "ok 0", "won 0"}},
       {"connected", "connection refused"}},
      {"the deadline ends every attempt: the first one timed out",
       3,
       600,
       250,
       {{0, "begin", "start 0; timer 250"},
        {250, "timer", "start 1; timer 500"},
        {500, "timer", "start 2; timer 600"},
        {600, "timer", "close 0; close 1; close 2; lost i/o timeout"}},
       {"i/o timeout", "i/o timeout", "i/o timeout"}},
      {"the deadline comes before the next step",
       3,
       300,
       250,
       {{0, "begin", "start 0; timer 250"},
        {250, "timer", "start 1; timer 300"},
        {300, "timer", "close 0; close 1; lost i/o timeout"}},
       {"i/o timeout", "i/o timeout"}},
      {"the deadline after the first failed: its error stays",
       2,
       600,
       250,
       {{0, "begin", "start 0; timer 250"},
        {10, "fail 0 connection refused", "start 1; timer 600"},
        {600, "timer", "close 1; lost connection refused"}},
       {"connection refused", "i/o timeout"}},
      {"a connection at the deadline is too late",
       1,
       600,
       250,
       {{0, "begin", "start 0; timer 600"}, {600, "ok 0", "close 0; lost i/o timeout"}},
       {"i/o timeout"}},
      {"late reports: a connection after the end is closed, a failure ignored",
       2,
       30000,
       250,
       {{0, "begin", "start 0; timer 250"},
        {250, "timer", "start 1; timer 30000"},
        {300, "ok 1", "close 0; won 1"},
        {301, "ok 0", "close 0"},
        {302, "fail 0 connection reset by peer", ""},
        {303, "timer", ""}},
       {"operation was canceled", "connected"}},
      {"one address: connected at once",
       1,
       30000,
       250,
       {{0, "begin", "start 0; timer 30000"}, {3, "ok 0", "won 0"}},
       {"connected"}},
      {"a deadline already past starts nothing", 2, 0, 250, {{0, "begin", "lost i/o timeout"}}, {}},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    DialRace race(s.addresses, t0 + std::chrono::milliseconds(s.deadline),
                  {.step = std::chrono::milliseconds(s.step)});
    for (const auto& step : s.steps) {
      SCOPED_TRACE(std::to_string(step.at) + " ms: " + step.event);
      EXPECT_EQ(Text(Feed(race, step.event, t0 + std::chrono::milliseconds(step.at))), step.want);
    }
    std::vector<std::string> outcomes;
    for (const auto& a : race.Attempts()) outcomes.push_back(a.outcome);
    EXPECT_THAT(outcomes, ElementsAreArray(s.outcomes));
  }
}

TEST(DialRaceTest, AttemptsKeepTheirTimes) {
  DialRace race(3, t0 + 30s);
  race.Begin(t0);
  race.Failed(0, "connection refused", t0 + 20ms);
  race.TimerFired(t0 + 270ms);
  race.Connected(2, t0 + 300ms);
  const auto& a = race.Attempts();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].started, t0);
  EXPECT_EQ(a[0].ended, t0 + 20ms);
  EXPECT_EQ(a[1].started, t0 + 20ms);
  EXPECT_EQ(a[1].ended, t0 + 300ms);
  EXPECT_EQ(a[2].started, t0 + 270ms);
  EXPECT_EQ(a[2].ended, t0 + 300ms);
  EXPECT_TRUE(race.Done());
}

asio_tcp::endpoint E(const char* address) { return {boost::asio::ip::make_address(address), 443}; }

TEST(DialRaceTest, AddressOrder) {
  struct Case {
    const char* name;
    std::vector<asio_tcp::endpoint> in;
    std::vector<asio_tcp::endpoint> want;
  };
  const std::vector<Case> cases = {
      {"IPv6 first: the families alternate",
       {E("2001:db8::1"), E("2001:db8::2"), E("2001:db8::3"), E("10.0.0.1"), E("10.0.0.2")},
       {E("2001:db8::1"), E("10.0.0.1"), E("2001:db8::2"), E("10.0.0.2"), E("2001:db8::3")}},
      {"IPv4 first: it stays first",
       {E("10.0.0.1"), E("2001:db8::1"), E("2001:db8::2"), E("10.0.0.2")},
       {E("10.0.0.1"), E("2001:db8::1"), E("10.0.0.2"), E("2001:db8::2")}},
      {"one family: the resolver's order",
       {E("10.0.0.3"), E("10.0.0.1"), E("10.0.0.2")},
       {E("10.0.0.3"), E("10.0.0.1"), E("10.0.0.2")}},
      {"duplicates tried once",
       {E("10.0.0.1"), E("10.0.0.1"), E("2001:db8::1"), E("10.0.0.2"), E("2001:db8::1")},
       {E("10.0.0.1"), E("2001:db8::1"), E("10.0.0.2")}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(OrderAddresses(c.in), ElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace zud::mqtt
