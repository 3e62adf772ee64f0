#pragma once
// Connecting to a name with several addresses: the order in which to try them, and the race
// between them (RFC 8305). The first address is tried at once; whenever one has not connected
// within a step (250 ms) the next is started beside it, and an address that fails starts the
// next at once. The first connection wins and every other attempt is closed; when all fail, the
// error is that of the first address tried. Everything ends by the attempt's deadline.
//
// DialRace is the decision alone: it takes events with their times and returns what to do, so
// that its timing is checked on a clock of the caller's making. dialer.hpp carries it out on
// sockets.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zud::mqtt {

// The order in which to try a name's addresses. `resolved` is in the resolver's order, which is
// already that of RFC 6724's destination address selection made with the host's own addresses
// and routes; within each family that order is kept. Duplicates are dropped, and the families
// alternate, beginning with the family of the first address (RFC 8305, section 4).
std::vector<boost::asio::ip::tcp::endpoint> OrderAddresses(
    const std::vector<boost::asio::ip::tcp::endpoint>& resolved);

struct RaceOptions {
  // How long an attempt has before the next address is started beside it.
  std::chrono::milliseconds step{250};
};

// One address tried by a dial, for diagnosis.
struct DialStep {
  std::string address;  // "10.0.0.1:443", "[2001:db8::1]:443"
  // "connected", the error of the attempt ("connection refused"), "i/o timeout" when the
  // deadline ended it, or "operation was canceled" when another address connected first.
  std::string outcome;
  std::chrono::milliseconds started{0};  // after the first attempt started
  std::chrono::milliseconds elapsed{0};  // from its start to its outcome
};

// Every address a dial tried, in the order they were started.
struct DialReport {
  std::vector<DialStep> steps;
};

class DialRace {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Actions, to be carried out in the order given.
  struct StartAttempt {
    std::size_t index;  // into the ordered addresses
  };
  struct CloseAttempt {
    std::size_t index;
  };
  struct ArmTimer {
    TimePoint at;  // call TimerFired then; replaces any earlier time
  };
  struct Won {
    std::size_t index;  // its connection is the dial's
  };
  struct Lost {
    std::string error;  // that of the first address: its failure, or "i/o timeout"
  };
  using Action = std::variant<StartAttempt, CloseAttempt, ArmTimer, Won, Lost>;

  // The outcome of one started attempt.
  struct Attempt {
    std::size_t index = 0;
    TimePoint started;
    std::optional<TimePoint> ended;
    std::string outcome;  // as DialStep::outcome; empty while it runs
  };

  DialRace(std::size_t addresses, TimePoint deadline, RaceOptions options = {});

  std::vector<Action> Begin(TimePoint now);
  std::vector<Action> Connected(std::size_t index, TimePoint now);
  std::vector<Action> Failed(std::size_t index, std::string error, TimePoint now);
  std::vector<Action> TimerFired(TimePoint now);

  bool Done() const { return done_; }
  // The attempts started so far, in the order they were started.
  const std::vector<Attempt>& Attempts() const { return attempts_; }

 private:
  Attempt* running(std::size_t index);
  void startNext(TimePoint now, std::vector<Action>& out);
  // Ends the race when nothing runs and nothing is left to start, or at the deadline.
  void settle(TimePoint now, std::vector<Action>& out);
  void closeRunning(const std::string& outcome, TimePoint now, std::vector<Action>& out);

  std::size_t addresses_;
  TimePoint deadline_;
  RaceOptions options_;
  std::vector<Attempt> attempts_;
  TimePoint lastStart_;
  bool done_ = false;
};

}  // namespace zud::mqtt
