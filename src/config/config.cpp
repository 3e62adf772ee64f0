// The configuration file: loading at every start of the service, writing at enrollment.

#include "config/config.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"

namespace zud::config {
namespace {

constexpr std::array<json::Field<Config>, 4> kFields{{
    {"url", &Config::URL},
    {"agent_id", &Config::AgentID},
    {"secret", &Config::Secret},
    {"cert_fingerprint", &Config::CertFingerprint, true},
}};

// Creates dir and its missing parents with mode 0700; existing ones keep their mode.
Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(FileError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = DirName(dir);
  if (parent != dir && parent != ".") {
    if (auto st2 = makeDirs(parent); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(FileError("mkdir", dir, errno));
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(FileError("mkdir", dir, ENOTDIR));
  }
  return {};
}

}  // namespace

Expected<Config> LoadConfig(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  auto cfg = json::Decode<Config>(*data, kFields);
  if (!cfg) return Fail(Errorf("%s lesen: %w", path, cfg.error()));
  if (cfg->URL.empty() || cfg->AgentID.empty() || cfg->Secret.empty()) {
    return Fail(Format("%s unvollständig (url/agent_id/secret)", path));
  }
  return cfg;
}

Status Config::Save(const std::string& path) const {
  if (auto st = makeDirs(DirName(path)); !st) return st;
  std::string content = json::Encode<Config>(*this, kFields, json::Layout::Indented);
  content += '\n';
  // The file holds the broker secret: owner-only (0600) whatever the file-creation mask, also
  // when it replaces a file that was more open.
  return ReplaceFile(path, content, 0600, Perm::Exact);
}

}  // namespace zud::config
