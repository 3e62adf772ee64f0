// The configuration loader over a file of arbitrary content; a loaded configuration is saved
// and loaded again unchanged, and its broker address is derived.
#include <unistd.h>

#include <filesystem>

#include "config/config.hpp"
#include "fuzz/fuzz.hpp"

namespace {

// Under $TMPDIR (fuzz.sh points it into memory: every input is written, saved with fsync and
// read again), removed when the process ends normally.
std::string ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zud-fuzz-config-XXXXXX";
  zud::fuzz::Require(::mkdtemp(dir.data()) != nullptr, "scratch directory");
  static std::string removeAtExit;
  removeAtExit = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(removeAtExit, ignored);
  });
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  static const std::string dir = ScratchDir();
  const std::string path = dir + "/agent.json";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    fuzz::Require(f != nullptr, "write the input file");
    if (size > 0) fuzz::Require(std::fwrite(data, 1, size, f) == size, "write the input");
    std::fclose(f);
  }
  auto cfg = config::LoadConfig(path);
  if (!cfg) return 0;
  (void)cfg->BrokerURL();
  const std::string saved = dir + "/saved/agent.json";
  fuzz::Require(cfg->Save(saved).has_value(), "a loaded configuration saves");
  auto again = config::LoadConfig(saved);
  fuzz::Require(again.has_value(), "a saved configuration loads");
  fuzz::Require(again->URL == cfg->URL && again->AgentID == cfg->AgentID &&
                    again->Secret == cfg->Secret && again->CertFingerprint == cfg->CertFingerprint,
                "configuration round trip");
  return 0;
}
