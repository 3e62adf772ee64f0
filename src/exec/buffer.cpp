#include "exec/buffer.hpp"

#include <algorithm>

namespace zud::exec {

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
    // Grow geometrically, but never past the cap: the cap bounds the memory, not twice it.
    const std::size_t limit = static_cast<std::size_t>(max);
    buf.reserve(std::min(limit, std::max(need, 2 * buf.capacity())));
  }
  buf.append(p.data(), keep);
  return p.size();
}

std::string limitedBuffer::String() const {
  std::lock_guard lock(mu);
  return buf;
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
