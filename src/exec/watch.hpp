#pragma once
// The timing rules of one running command, without a clock or any I/O: a progress report every
// tick, the idle limit, and the grace period the output may stay open after the shell's end.
// It is fed the time and the output count and says what is due; the runner's loop carries it
// out and asks it when to look again. Tested on made-up times, like the protocol core.

#include <chrono>
#include <cstdint>
#include <optional>

namespace zud::exec {

using WatchClock = std::chrono::steady_clock;

// The idle limit of a command: its own when positive, else `fallback`. A limit too large for
// the clock's range means no limit at all rather than an overflowed one.
std::optional<WatchClock::duration> IdleLimit(std::int64_t seconds, WatchClock::duration fallback);

class Watch {
 public:
  struct Times {
    WatchClock::duration tick;                 // period of the reports and the idle check
    std::optional<WatchClock::duration> idle;  // none: no idle limit
    WatchClock::duration grace;                // output open after the shell's end
  };
  // What a step found due.
  struct Due {
    bool progress = false;      // report the output count
    bool kill = false;          // the idle limit has run out: kill the command's group
    bool graceExpired = false;  // stop waiting for the output's end
  };

  // The command started at `start` with `written` bytes of output.
  Watch(const Times& times, WatchClock::time_point start, std::int64_t written);

  // What is due at `now` with `written` bytes of output so far. Ticks missed while the caller
  // was busy are dropped, not made up in a burst.
  Due Step(WatchClock::time_point now, std::int64_t written);
  // The shell ended at `now`: the grace period starts.
  void ShellEnded(WatchClock::time_point now);
  // No more ticks (a report that failed ends reports and the idle limit); grace still counts.
  void StopTicks();
  // When Step has something to do next; time_point::max() when nothing is left.
  WatchClock::time_point Next() const;

 private:
  const Times times_;
  std::int64_t last_;
  WatchClock::time_point lastChange_;
  WatchClock::time_point nextTick_;
  std::optional<WatchClock::time_point> graceEnd_;
};

}  // namespace zud::exec
