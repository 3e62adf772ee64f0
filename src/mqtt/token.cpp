#include "mqtt/token.hpp"

#include <utility>

namespace zud::mqtt {

void Token::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

bool Token::WaitFor(std::chrono::steady_clock::duration d) const {
  // A wait longer than a century is a wait without limit (and would overflow the clock).
  if (d >= std::chrono::hours(24 * 365 * 100)) {
    Wait();
    return true;
  }
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return done_; });
}

bool Token::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<Error> Token::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Token::OnComplete(Callback fn) {
  std::optional<Error> err;
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
    err = err_;
  }
  fn(err);
}

void Token::Complete(std::optional<Error> err) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // err_ no longer changes once done_ is set: read without the lock.
  for (auto& fn : callbacks) fn(err_);
}

}  // namespace zud::mqtt
