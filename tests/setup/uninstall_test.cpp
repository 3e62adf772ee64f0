// `uninstall` on a host of its own: a child process in a private mount namespace with empty
// file systems over /etc, /usr/local/bin and /var/lib, so nothing of the real host is touched.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/uninstall.hpp"
#include "support/process.hpp"

namespace zud::setup {
namespace {

namespace fs = std::filesystem;

// Bits of the child's exit status: what was left after the removal.
enum Left { kSetupFailed = 1, kConfig = 2, kSpool = 4, kFailed = 8, kUnrelated = 16 };

int removeInPrivateHost() {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return kSetupFailed;
  }
  for (const char* dir : {"/etc", "/usr/local/bin", "/var/lib"}) {
    if (::mount("zud-uninstall-test", dir, "tmpfs", 0, "mode=0755") != 0) return kSetupFailed;
  }
  std::error_code ec;
  fs::create_directories("/etc/zud-agent", ec);
  fs::create_directories("/var/lib/zud-agent", ec);
  fs::create_directories("/var/lib/other", ec);
  test::WriteFile("/etc/zud-agent/agent.json", "{}", 0600);
  test::WriteFile("/var/lib/zud-agent/lock", "", 0600);
  test::WriteFile("/var/lib/zud-agent/1.entry", "{}\n{}", 0600);
  // No service manager to be found: its commands fail unseen.
  ::setenv("PATH", "/nonexistent", 1);
  int left = Uninstall() ? 0 : kFailed;
  if (fs::exists("/etc/zud-agent", ec)) left |= kConfig;
  if (fs::exists("/var/lib/zud-agent", ec)) left |= kSpool;
  if (!fs::exists("/var/lib/other", ec)) left |= kUnrelated;
  return left;
}

TEST(Uninstall, RemovesConfigurationAndResultSpool) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(removeInPrivateHost());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Whether the removal runs inside the service, from the process's control groups: the unified
// hierarchy, a named one (hybrid hosts) and a group below the service's count; a unit whose
// name only contains the service's does not.
TEST(Uninstall, InsideServiceGroupReadsTheProcessControlGroups) {
  struct Case {
    const char* cgroups;
    bool inside;
  };
  const Case cases[] = {
      {"0::/system.slice/zud-agent.service\n", true},
      {"0::/system.slice/zud-agent.service/command\n", true},
      {"1:name=systemd:/system.slice/zud-agent.service\n0::/\n", true},
      {"12:memory:/x\n0::/system.slice/zud-agent.service", true},
      {"0::/system.slice/ssh.service\n", false},
      {"0::/system.slice/zud-agent.service.d\n", false},
      {"0::/system.slice/my-zud-agent.service\n", false},
      {"0::/user.slice/user-0.slice/session-3.scope\n", false},
      {"zud-agent.service\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InsideServiceGroup(c.cgroups), c.inside) << c.cgroups;
  }
}

}  // namespace
}  // namespace zud::setup
