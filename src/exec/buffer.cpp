#include "exec/buffer.hpp"

#include <algorithm>
#include <utility>

namespace zud::exec {

namespace {
constexpr std::size_t kWholeReserve = 64 * 1024 * 1024;
}  // namespace

limitedBuffer::limitedBuffer(std::int64_t max) : max(max) {}

std::size_t limitedBuffer::Write(std::string_view p) {
  std::lock_guard lock(mu);
  written += static_cast<std::int64_t>(p.size());
  const std::int64_t room = max - static_cast<std::int64_t>(buf.size());
  if (room <= 0) {
    if (!p.empty()) truncated = true;
    return p.size();
  }
  std::size_t keep = p.size();
  if (static_cast<std::int64_t>(keep) > room) {
    keep = static_cast<std::size_t>(room);
    truncated = true;
  }
  const std::size_t need = buf.size() + keep;
  if (need > buf.capacity()) {
    // One allocation of the whole cap instead of doubling: pages cost memory only once they
    // are written, and no regrowth ever holds an old and a new copy at the same time. Only
    // an unusually large cap grows step by step (never past the cap).
    const auto cap = static_cast<std::size_t>(max);
    buf.reserve(cap <= kWholeReserve ? cap : std::min(cap, std::max(need, 2 * buf.capacity())));
  }
  buf.append(p.data(), keep);
  return p.size();
}

std::string limitedBuffer::Take() {
  std::lock_guard lock(mu);
  return std::exchange(buf, std::string());
}

std::int64_t limitedBuffer::Written() const {
  std::lock_guard lock(mu);
  return written;
}

bool limitedBuffer::Truncated() const {
  std::lock_guard lock(mu);
  return truncated;
}

}  // namespace zud::exec
