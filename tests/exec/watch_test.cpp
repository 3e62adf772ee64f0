#include "exec/watch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zud::exec {
namespace {

using namespace std::chrono_literals;
using Duration = WatchClock::duration;
const WatchClock::time_point t0{1000h};

Watch::Times agentTimes(std::optional<Duration> idle = 3600s) {
  return {.tick = 30s, .idle = idle, .grace = 10s};
}

// One step of a script: the time since the start, the output count then, what must be due.
struct Step {
  Duration at;
  std::int64_t written;
  bool progress = false;
  bool kill = false;
  bool graceExpired = false;
};

void play(Watch& w, const std::vector<Step>& steps, const std::string& name) {
  for (const Step& s : steps) {
    const Watch::Due due = w.Step(t0 + s.at, s.written);
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(s.at).count();
    EXPECT_EQ(due.progress, s.progress) << name << " at " << at << " us";
    EXPECT_EQ(due.kill, s.kill) << name << " at " << at << " us";
    EXPECT_EQ(due.graceExpired, s.graceExpired) << name << " at " << at << " us";
  }
}

TEST(WatchTest, ProgressEveryTickAndTheIdleLimit) {
  struct Case {
    std::string name;
    std::optional<Duration> idle;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a report every 30 s, none in between, the same count again while nothing changes",
       3600s,
       {{29s + 999999us, 0},
        {30s, 5, true},
        {30s + 1us, 7},
        {59s + 999999us, 9},
        {60s, 9, true},
        {90s, 9, true}}},
      {"ticks missed while busy are dropped, not made up",
       3600s,
       {{95s, 1, true}, {95s + 1us, 1}, {119s + 999999us, 2}, {120s, 2, true}}},
      {"idle for exactly the limit: killed at that tick, without a report, and no tick after",
       3600s,
       {{3570s, 0, true}, {3600s - 1us, 0}, {3600s, 0, false, true}, {3630s, 0}, {7200s, 0}}},
      {"output counts as activity from the tick that sees it",
       3600s,
       {{1000s, 0, true}, {1020s, 4, true}, {4590s, 4, true}, {4620s, 4, false, true}}},
      {"a limit between ticks acts at the first tick past it",
       45s,
       {{30s, 0, true}, {59s, 0}, {60s, 0, false, true}}},
      {"no idle limit: reports go on for ever", std::nullopt, {{30s, 0, true}, {86400s, 0, true}}},
  };
  for (const Case& c : cases) {
    Watch w(agentTimes(c.idle), t0, 0);
    play(w, c.steps, c.name);
  }
}

TEST(WatchTest, NextSaysWhenToLookAgain) {
  Watch w(agentTimes(), t0, 0);
  EXPECT_EQ(w.Next(), t0 + 30s);
  w.Step(t0 + 31s, 1);
  EXPECT_EQ(w.Next(), t0 + 60s);
  // After the shell's end the grace period's end comes first when it is sooner.
  w.ShellEnded(t0 + 55s);
  EXPECT_EQ(w.Next(), t0 + 60s);
  w.Step(t0 + 60s, 1);
  EXPECT_EQ(w.Next(), t0 + 65s);
  play(w, {{65s - 1us, 1}, {65s, 1, false, false, true}}, "grace");
  // A later end of the shell does not move the grace period.
  w.ShellEnded(t0 + 80s);
  EXPECT_EQ(w.Next(), t0 + 65s);
  // Once the ticks are stopped only the grace period is left.
  w.StopTicks();
  EXPECT_EQ(w.Next(), t0 + 65s);
  Watch quiet(agentTimes(), t0, 0);
  quiet.StopTicks();
  EXPECT_EQ(quiet.Next(), WatchClock::time_point::max());
  play(quiet, {{300s, 1}}, "stopped");
}

TEST(WatchTest, IdleLimitOfACommand) {
  struct Case {
    std::int64_t seconds;
    std::optional<Duration> limit;
  };
  const Case cases[] = {
      {0, 3600s},
      {-5, 3600s},
      {1, 1s},
      {86400, 86400s},
      // Too large for the clock: no limit at all, not an overflowed negative one.
      {std::int64_t{9223372037}, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(IdleLimit(c.seconds, 3600s), c.limit) << c.seconds;
  // The largest limit the clock holds is one.
  EXPECT_TRUE(IdleLimit(9223372036, 3600s).has_value());
}

}  // namespace
}  // namespace zud::exec
