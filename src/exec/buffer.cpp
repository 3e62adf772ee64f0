#include "exec/buffer.hpp"

#include <algorithm>
#include <utility>

namespace zud::exec {

namespace {
constexpr std::size_t kWholeReserve = 64 * 1024 * 1024;
}  // namespace

LimitedBuffer::LimitedBuffer(std::int64_t max) : max_(max) {}

std::size_t LimitedBuffer::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  written_ += static_cast<std::int64_t>(p.size());
  const std::int64_t room = max_ - static_cast<std::int64_t>(buf_.size());
  if (room <= 0) {
    if (!p.empty()) truncated_ = true;
    return p.size();
  }
  std::size_t keep = p.size();
  if (static_cast<std::int64_t>(keep) > room) {
    keep = static_cast<std::size_t>(room);
    truncated_ = true;
  }
  const std::size_t need = buf_.size() + keep;
  if (need > buf_.capacity()) {
    // One allocation of the whole cap instead of doubling: pages cost memory only once they
    // are written, and no regrowth ever holds an old and a new copy at the same time. Only
    // an unusually large cap grows step by step (never past the cap).
    const auto cap = static_cast<std::size_t>(max_);
    buf_.reserve(cap <= kWholeReserve ? cap : std::min(cap, std::max(need, 2 * buf_.capacity())));
  }
  buf_.append(p.data(), keep);
  return p.size();
}

std::string LimitedBuffer::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(buf_, std::string());
}

std::string_view LimitedBuffer::Kept() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::int64_t LimitedBuffer::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void LimitedBuffer::Read(
    const std::function<void(std::int64_t written, std::string_view kept)>& fn) const {
  std::lock_guard lock(mu_);
  fn(written_, buf_);
}

bool LimitedBuffer::Truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

}  // namespace zud::exec
