#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <exception>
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

void NetNamespace::Exec(const std::vector<std::string>& command) const {
  std::vector<std::string> args = {"netns", "exec", name_};
  args.insert(args.end(), command.begin(), command.end());
  Ip(args);
}

void NetNamespace::AddLoopbackAddress(const std::string& address) const {
  const bool v6 = address.find(':') != std::string::npos;
  Exec({"ip", "addr", "add", address + (v6 ? "/128" : "/32"), "dev", "lo", "nodad"});
}

void NetNamespace::AddDeadAddresses(const std::vector<std::string>& addresses) const {
  // "nft add" leaves a table or chain that is there already as it is.
  Exec({"nft", "add", "table", "inet", "dead"});
  Exec({"nft", "add", "chain", "inet", "dead", "in",
        "{ type filter hook input priority 0; policy accept; }"});
  for (const auto& a : addresses) {
    AddLoopbackAddress(a);
    const bool v6 = a.find(':') != std::string::npos;
    Exec({"nft", "add", "rule", "inet", "dead", "in", v6 ? "ip6" : "ip", "daddr", a, "drop"});
  }
}

ThreadInNamespace::ThreadInNamespace(const std::string& name) {
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
  if (!entered) {
    if (home_ >= 0) close(home_);
    throw std::runtime_error("cannot enter network namespace " + name);
  }
}

ThreadInNamespace::~ThreadInNamespace() {
  if (setns(home_, CLONE_NEWNET) != 0) std::terminate();  // the thread must not stay there
  close(home_);
}

NetNamespace::~NetNamespace() {
  // Deleting one end of the veth pair removes both.
  RunCommand({"ip", "link", "del", hostIf_});
  RunCommand({"ip", "netns", "del", name_});
}

}  // namespace zud::test
