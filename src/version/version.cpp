#include "version/version.hpp"

#include "base/format.hpp"

// Defaults for a build that sets none of the values.
#ifndef ZUD_BUILD_VERSION
#define ZUD_BUILD_VERSION "0.0.0-dev"
#endif
#ifndef ZUD_BUILD_BUILD
#define ZUD_BUILD_BUILD "0"
#endif
#ifndef ZUD_BUILD_COMMIT
#define ZUD_BUILD_COMMIT ""
#endif

namespace zud::version {

constexpr std::string_view Version = ZUD_BUILD_VERSION;
constexpr std::string_view Build = ZUD_BUILD_BUILD;
constexpr std::string_view Commit = ZUD_BUILD_COMMIT;

namespace {
constexpr std::string_view kDirty = "-dirty";
constexpr std::size_t kShortCommitLength = 12;
}  // namespace

bool IsDirty(std::string_view commit) {
  return commit.size() >= kDirty.size() && commit.ends_with(kDirty);
}

std::string ShortCommit(std::string_view commit) {
  const bool dirty = IsDirty(commit);
  std::size_t n = commit.size() - (dirty ? kDirty.size() : 0);
  if (n == 0) return "";
  if (n > kShortCommitLength) n = kShortCommitLength;
  std::string out(commit.substr(0, n));
  if (dirty) out += kDirty;
  return out;
}

std::string String(std::string_view version, std::string_view build, std::string_view commit) {
  const std::string shortCommit = ShortCommit(commit);
  if (shortCommit.empty()) return Format("%s (Build %s)", version, build);
  return Format("%s (Build %s, %s)", version, build, shortCommit);
}

bool IsDirty() { return IsDirty(Commit); }
std::string ShortCommit() { return ShortCommit(Commit); }
std::string String() { return String(Version, Build, Commit); }

}  // namespace zud::version
