#pragma once
// Gives back the page mappings of the program's own code that only start-up needed.
//
// A long-running process keeps every page of its executable it ever touched mapped, and the
// kernel maps code in blocks (fault-around), so after start-up (configuration, TLS handshake,
// library initialisation) nearly all of a statically linked binary's code counts as resident
// although the idle service uses a small part of it. Dropping those mappings costs nothing: the
// pages stay in the page cache and come back on the next touch with a minor fault.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zud {

struct PageRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool operator==(const PageRange&) const = default;
};

// The mappings in `smaps` (the text of /proc/self/smaps) whose content is exactly that of
// `exePath`: file-backed, private, not writable, with no page copied on write. Only for those
// is dropping the mapping invisible to the program.
std::vector<PageRange> UnmodifiedExecutableMappings(std::string_view smaps,
                                                    std::string_view exePath);

// Drops the current process's mappings of its unmodified executable pages; returns the number
// of bytes of address space advised. Does nothing (returns 0) where /proc is not readable.
std::size_t ReleaseStartupPages();

}  // namespace zud
