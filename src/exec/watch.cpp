#include "exec/watch.hpp"

#include <algorithm>

namespace zud::exec {

using namespace std::chrono_literals;
using TimePoint = WatchClock::time_point;

std::optional<WatchClock::duration> IdleLimit(std::int64_t seconds, WatchClock::duration fallback) {
  if (seconds <= 0) return fallback;
  constexpr auto maxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(WatchClock::duration::max()).count();
  if (seconds > maxSeconds) return std::nullopt;
  return std::chrono::duration_cast<WatchClock::duration>(std::chrono::seconds(seconds));
}

Watch::Watch(const Times& times, TimePoint start, std::int64_t written)
    : times_{std::max<WatchClock::duration>(times.tick, 1ms), times.idle, times.grace},
      last_(written),
      lastChange_(start),
      nextTick_(start + times_.tick) {}

Watch::Due Watch::Step(TimePoint now, std::int64_t written) {
  Due due;
  if (graceEnd_ && now >= *graceEnd_) due.graceExpired = true;
  if (now < nextTick_) return due;
  nextTick_ += ((now - nextTick_) / times_.tick + 1) * times_.tick;
  if (written != last_) {
    last_ = written;
    lastChange_ = now;
  } else if (times_.idle && now - lastChange_ >= *times_.idle) {
    // One kill: the group is gone after it, and a late tick must not signal anything else.
    due.kill = true;
    StopTicks();
    return due;
  }
  due.progress = true;
  return due;
}

void Watch::ShellEnded(TimePoint now) {
  if (!graceEnd_) graceEnd_ = now + times_.grace;
}

void Watch::StopTicks() { nextTick_ = TimePoint::max(); }

TimePoint Watch::Next() const { return graceEnd_ ? std::min(nextTick_, *graceEnd_) : nextTick_; }

}  // namespace zud::exec
