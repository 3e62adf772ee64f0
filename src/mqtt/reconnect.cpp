#include "mqtt/reconnect.hpp"

#include <algorithm>

namespace zud::mqtt {

Clock::duration Backoff::AfterLoss(TimePoint now) {
  Clock::duration wait{0};
  if (loss_ && now - loss_->at <= loss_->wait + timing_.quickLossWindow) {
    wait = loss_->wait == Clock::duration::zero()
               ? timing_.base
               : std::min<Clock::duration>(2 * loss_->wait, timing_.max);
  }
  loss_ = Last{now, wait};
  return wait;
}

Clock::duration Backoff::AfterFailedAttempt(TimePoint now) {
  // A long quiet spell starts over.
  Clock::duration wait = timing_.base;
  if (failure_ && now - failure_->at <= failure_->wait + 2 * timing_.connectTimeout) {
    wait = std::min<Clock::duration>(2 * failure_->wait, timing_.max);
  }
  failure_ = Last{now, wait};
  return wait;
}

}  // namespace zud::mqtt
