#pragma once
// A command's combined output, kept up to a cap. Every byte offered is counted, kept or not,
// so the count keeps growing (and shows activity) after the cap is reached.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zud::exec {

class LimitedBuffer {
 public:
  explicit LimitedBuffer(std::int64_t max);

  // Takes the whole run: returns its length even for bytes beyond the cap, which are only
  // counted, never stored, so the writer is never stalled or cut off.
  std::size_t Write(std::string_view p);
  // Moves the kept bytes out, leaving the buffer empty, so that handing the output on does
  // not need a second copy of up to the cap. For the owner once all writing has ended.
  std::string Take();
  // The kept bytes, for the owner while nothing writes; valid until the next Write or Take.
  std::string_view Kept() const;
  // Bytes offered so far, kept and dropped alike.
  std::int64_t Written() const;
  // Calls fn with Written() and the kept bytes while no Write can change them: for any thread.
  void Read(const std::function<void(std::int64_t written, std::string_view kept)>& fn) const;
  // Whether any offered byte was dropped; read it once all writing has ended.
  bool Truncated() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  const std::int64_t max_;
  bool truncated_ = false;
  std::int64_t written_ = 0;
};

}  // namespace zud::exec
