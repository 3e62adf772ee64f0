#pragma once
// Shared pieces of the fuzz harnesses: every harness defines LLVMFuzzerTestOneInput, which the
// fuzzer calls (AFL++ driver) or the replay driver calls for each corpus file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zud::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant is a finding: abort, so that the fuzzer keeps the input as a crash.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// Splits text at each occurrence of sep (a byte the fuzzer can place where it likes).
inline std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Takes the first byte of text as a small control value (chunk sizes and the like).
inline std::uint8_t TakeByte(std::string_view& text) {
  if (text.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(text.front());
  text.remove_prefix(1);
  return b;
}

}  // namespace zud::fuzz
