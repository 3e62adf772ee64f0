#include "base/startup_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace zud {

namespace {

// One mapping line: "begin-end perms offset dev inode [path]".
struct MapLine {
  PageRange range;
  std::string_view perms;
  std::string_view path;
};

bool parseMapLine(std::string_view line, MapLine& out) {
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) {
    return false;
  }
  auto hex = [](std::string_view text, std::uintptr_t& value) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && ptr == text.data() + text.size();
  };
  if (!hex(line.substr(0, dash), out.range.begin) ||
      !hex(line.substr(dash + 1, space - dash - 1), out.range.end)) {
    return false;
  }
  // Fields after the range: perms, offset, device, inode, then the path (may hold spaces).
  std::string_view rest = line.substr(space + 1);
  std::string_view fields[4];
  for (auto& field : fields) {
    const auto end = rest.find(' ');
    if (end == std::string_view::npos) return false;
    field = rest.substr(0, end);
    rest = rest.substr(end);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  }
  out.perms = fields[0];
  out.path = rest;
  return out.perms.size() == 4;
}

}  // namespace

std::vector<PageRange> UnmodifiedExecutableMappings(std::string_view smaps,
                                                    std::string_view exePath) {
  std::vector<PageRange> ranges;
  bool candidate = false;
  PageRange current;
  while (!smaps.empty()) {
    const auto eol = smaps.find('\n');
    const std::string_view line = smaps.substr(0, eol);
    smaps = eol == std::string_view::npos ? std::string_view() : smaps.substr(eol + 1);

    MapLine map;
    if (parseMapLine(line, map)) {
      current = map.range;
      candidate = !exePath.empty() && map.path == exePath && map.perms[0] == 'r' &&
                  map.perms[1] == '-' && map.perms[3] == 'p';
      continue;
    }
    // "Anonymous:" counts the pages of this mapping that were copied on write; a mapping with
    // none is its file's content unchanged.
    constexpr std::string_view kAnonymous = "Anonymous:";
    if (candidate && line.starts_with(kAnonymous)) {
      std::string_view value = line.substr(kAnonymous.size());
      value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
      if (value.starts_with("0 kB")) ranges.push_back(current);
      candidate = false;
    }
  }
  return ranges;
}

std::size_t ReleaseStartupPages() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) return 0;
  std::ifstream in("/proc/self/smaps");
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  std::size_t released = 0;
  for (const auto& r : UnmodifiedExecutableMappings(text.str(), std::string_view(exe, n))) {
    if (madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED) == 0) {
      released += r.end - r.begin;
    }
  }
  return released;
}

}  // namespace zud
