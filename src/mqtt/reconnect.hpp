#pragma once
// The session's reconnection waits: a connected session that is lost reconnects at once unless
// losses follow each other quickly; failed reconnection attempts back off by doubling. Part of
// the session's policy, apart from the connection's state machine (protocol.hpp).

#include <chrono>
#include <optional>

namespace zud::mqtt {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct BackoffTiming {
  // The first non-zero wait; later waits double up to `max`.
  Clock::duration base;
  Clock::duration max;
  // A loss within (previous wait + this) of the previous one waits longer.
  Clock::duration quickLossWindow;
  // A failed attempt within (previous wait + twice this) of the previous one waits longer.
  Clock::duration connectTimeout;
};

class Backoff {
 public:
  explicit Backoff(BackoffTiming timing) : timing_(timing) {}

  // The wait before reconnecting after a connection was lost at `now`.
  Clock::duration AfterLoss(TimePoint now);
  // The wait before the next attempt after a reconnection attempt failed at `now`.
  Clock::duration AfterFailedAttempt(TimePoint now);

 private:
  struct Last {
    TimePoint at;
    Clock::duration wait;
  };
  const BackoffTiming timing_;
  std::optional<Last> loss_;
  std::optional<Last> failure_;
};

}  // namespace zud::mqtt
