#include "support/netns.hpp"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "support/process.hpp"

namespace zud::test {

namespace {

std::atomic<unsigned> nsCounter{0};

void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv, 10s);
  if (r.exitCode != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd + "failed: " + r.output);
  }
}

}  // namespace

NetNamespace::NetNamespace() {
  // A /30 per namespace out of 10.231.0.0/16, chosen from the process id so that tests
  // running in parallel do not collide; slots already in use on the host are skipped.
  const unsigned n = nsCounter++;
  const std::string inUse = RunCommand({"ip", "-o", "-4", "addr", "show"}).output;
  for (unsigned attempt = 0; attempt < 64; ++attempt) {
    const unsigned slot = (unsigned(getpid()) * 7 + n * 131 + attempt * 977) % 16384;
    const unsigned base = slot * 4;
    const std::string prefix = "10.231." + std::to_string(base / 256) + ".";
    outer_ = prefix + std::to_string(base % 256 + 1);
    inner_ = prefix + std::to_string(base % 256 + 2);
    if (inUse.find(" " + outer_ + "/") == std::string::npos) break;
  }
  const std::string tag = std::to_string(getpid()) + "x" + std::to_string(n);
  name_ = "zudt" + tag;
  hostIf_ = "zh" + tag;
  const std::string innerIf = "zn" + tag;

  Ip({"netns", "add", name_});
  try {
    Ip({"link", "add", hostIf_, "type", "veth", "peer", "name", innerIf});
    Ip({"link", "set", innerIf, "netns", name_});
    Ip({"addr", "add", outer_ + "/30", "dev", hostIf_});
    Ip({"link", "set", hostIf_, "up"});
    Ip({"-n", name_, "addr", "add", inner_ + "/30", "dev", innerIf});
    Ip({"-n", name_, "link", "set", innerIf, "up"});
    Ip({"-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    RunCommand({"ip", "link", "del", hostIf_});
    RunCommand({"ip", "netns", "del", name_});
    throw;
  }
}

NetNamespace::~NetNamespace() {
  // Deleting one end of the veth pair removes both.
  RunCommand({"ip", "link", "del", hostIf_});
  RunCommand({"ip", "netns", "del", name_});
}

}  // namespace zud::test
