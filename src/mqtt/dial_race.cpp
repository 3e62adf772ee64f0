#include "mqtt/dial_race.hpp"

#include <algorithm>

namespace zud::mqtt {

std::vector<boost::asio::ip::tcp::endpoint> OrderAddresses(
    const std::vector<boost::asio::ip::tcp::endpoint>& resolved) {
  std::vector<boost::asio::ip::tcp::endpoint> preferred, other;
  for (const auto& e : resolved) {
    if (std::find(preferred.begin(), preferred.end(), e) != preferred.end() ||
        std::find(other.begin(), other.end(), e) != other.end()) {
      continue;
    }
    const bool first =
        preferred.empty() || preferred.front().address().is_v6() == e.address().is_v6();
    (first ? preferred : other).push_back(e);
  }
  std::vector<boost::asio::ip::tcp::endpoint> out;
  out.reserve(preferred.size() + other.size());
  for (std::size_t i = 0; i < std::max(preferred.size(), other.size()); ++i) {
    if (i < preferred.size()) out.push_back(preferred[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

namespace {
constexpr const char* kTimeout = "i/o timeout";
constexpr const char* kCanceled = "operation was canceled";
}  // namespace

DialRace::DialRace(std::size_t addresses, TimePoint deadline, RaceOptions options)
    : addresses_(addresses), deadline_(deadline), options_(options) {
  attempts_.reserve(addresses);
}

DialRace::Attempt* DialRace::running(std::size_t index) {
  for (auto& a : attempts_) {
    if (a.index == index && !a.ended) return &a;
  }
  return nullptr;
}

void DialRace::startNext(TimePoint now, std::vector<Action>& out) {
  const std::size_t index = attempts_.size();
  attempts_.push_back({.index = index, .started = now});
  lastStart_ = now;
  out.push_back(StartAttempt{index});
}

void DialRace::closeRunning(const std::string& outcome, TimePoint now, std::vector<Action>& out) {
  for (auto& a : attempts_) {
    if (a.ended) continue;
    a.ended = now;
    a.outcome = outcome;
    out.push_back(CloseAttempt{a.index});
  }
}

void DialRace::settle(TimePoint now, std::vector<Action>& out) {
  if (done_) return;
  if (now >= deadline_) {
    closeRunning(kTimeout, now, out);
    done_ = true;
    out.push_back(Lost{attempts_.empty() ? kTimeout : attempts_.front().outcome});
    return;
  }
  const bool anyRunning =
      std::any_of(attempts_.begin(), attempts_.end(), [](const Attempt& a) { return !a.ended; });
  const bool allStarted = attempts_.size() >= addresses_;
  if (!anyRunning && allStarted) {
    done_ = true;
    out.push_back(Lost{attempts_.empty() ? "no such host" : attempts_.front().outcome});
    return;
  }
  out.push_back(ArmTimer{allStarted ? deadline_ : std::min(lastStart_ + options_.step, deadline_)});
}

std::vector<DialRace::Action> DialRace::Begin(TimePoint now) {
  std::vector<Action> out;
  if (done_ || !attempts_.empty()) return out;
  if (now < deadline_ && addresses_ > 0) startNext(now, out);
  settle(now, out);
  return out;
}

std::vector<DialRace::Action> DialRace::Connected(std::size_t index, TimePoint now) {
  std::vector<Action> out;
  Attempt* a = running(index);
  if (done_ || a == nullptr) {
    // Connected after it was given up: its connection is not wanted.
    out.push_back(CloseAttempt{index});
    return out;
  }
  if (now >= deadline_) {
    settle(now, out);
    return out;
  }
  a->ended = now;
  a->outcome = "connected";
  closeRunning(kCanceled, now, out);
  done_ = true;
  out.push_back(Won{index});
  return out;
}

std::vector<DialRace::Action> DialRace::Failed(std::size_t index, std::string error,
                                               TimePoint now) {
  std::vector<Action> out;
  Attempt* a = running(index);
  if (done_ || a == nullptr) return out;
  a->ended = now;
  a->outcome = std::move(error);
  if (now < deadline_ && attempts_.size() < addresses_) startNext(now, out);
  settle(now, out);
  return out;
}

std::vector<DialRace::Action> DialRace::TimerFired(TimePoint now) {
  std::vector<Action> out;
  if (done_) return out;
  if (now < deadline_ && attempts_.size() < addresses_ && now >= lastStart_ + options_.step) {
    startNext(now, out);
  }
  settle(now, out);
  return out;
}

}  // namespace zud::mqtt
