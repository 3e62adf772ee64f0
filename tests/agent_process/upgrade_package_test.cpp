// The upgrade as a command: the real agent, installed from this build's .deb into a scratch root
// and run from there, gets `dpkg -i` of the same package with a newer version as a command. The
// package's postinst (run by dpkg inside the scratch root, with a systemctl that passes `kill` on
// to the agent) asks the agent for its restart; the server gets dpkg's output and exit code 0,
// then the new version announces itself, with the same process id.
// Plain builds only: sanitizer builds make no packages.

#ifdef ZUD_DEB_NEXT

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "agent_process/harness.hpp"

namespace zud::agent::process {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A root for dpkg whose maintainer scripts run with busybox; its systemctl records each call,
// answers is-active from /service-active, gives the process in /agent.pid as the main process
// and passes kill on to it. Its /proc holds that process's status, copied from the real one.
fs::path scratchRoot(const fs::path& root) {
  for (const char* d : {"bin", "usr/bin", "run/systemd/system", "tmp", "dev", "var/lib/dpkg/info",
                        "var/lib/dpkg/updates", "var/lib/dpkg/triggers"}) {
    fs::create_directories(root / d);
  }
  test::WriteFile(root / "var/lib/dpkg/status", "");
  test::WriteFile(root / "var/lib/dpkg/available", "");
  auto r = test::RunCommand({"mknod", "-m", "0666", (root / "dev/null").string(), "c", "1", "3"});
  if (r.exitCode != 0) throw std::runtime_error("mknod: " + r.output);
  fs::copy_file("/bin/busybox", root / "bin/busybox");
  for (const char* applet : {"sh", "rm", "cat", "mkdir", "kill"}) {
    fs::create_symlink("busybox", root / "bin" / applet);
  }
  test::WriteFile(root / "usr/bin/systemctl",
                  "#!/bin/sh\n"
                  "echo \"systemctl $*\" >>/systemctl.log\n"
                  "case \"$*\" in\n"
                  "  *is-active*) [ -e /service-active ] ;;\n"
                  "  *MainPID*) cat /agent.pid ;;\n"
                  "  *kill*) kill -HUP \"$(cat /agent.pid)\" ;;\n"
                  "esac\n",
                  0755);
  return root;
}

std::string dpkgInstall(const fs::path& root, const std::string& deb) {
  return "dpkg --root=" + root.string() +
         " --force-bad-path --force-architecture --force-depends -i " + deb;
}

TEST(UpgradePackage, UpgradeSentAsACommandIsAnsweredThenTheNewVersionAnnouncesItself) {
  AgentHarness h;
  const fs::path root = scratchRoot(h.dir / "root");
  auto installed = test::RunCommand({"sh", "-c", dpkgInstall(root, ZUD_DEB)}, 120s);
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  const fs::path exe = root / "usr/bin/zud-agent";
  h.UseBinary(exe);
  h.StartAgent();
  ASSERT_TRUE(h.WaitOnline()) << h.AgentOutput();
  const pid_t pid = h.AgentPid();
  test::WriteFile(root / "agent.pid", std::to_string(pid));
  // Where the package's scripts see that the running agent takes SIGHUP.
  fs::create_directories(root / "proc" / std::to_string(pid));
  test::WriteFile(root / "proc" / std::to_string(pid) / "status",
                  test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  test::WriteFile(root / "service-active", "");
  test::WriteFile(root / "systemctl.log", "");

  const std::string next = AgentVersion(ZUD_BINARY_DIR "/zud-agent-next");
  h.Send(R"({"id":"upgrade","cmd":")" + dpkgInstall(root, ZUD_DEB_NEXT) + R"( 2>&1"})");
  ASSERT_TRUE(h.WaitFinalResults(1, 120s)) << h.AgentOutput();
  const auto answered = Clock::now();
  const std::string result = h.FinalResults().front();
  EXPECT_EQ(ResultId(result), "upgrade");
  EXPECT_TRUE(result.ends_with(R"(","exit_code":0})")) << result;
  EXPECT_NE(result.find("Setting up zud-agent (" + next.substr(0, next.find(' ')) + ")"),
            std::string::npos)
      << result;

  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const auto inv = h.Received(kInv);
        return inv.size() == 2 && inv.back().find(next) != std::string::npos;
      },
      60s))
      << h.AgentOutput();
  const auto took = Clock::now() - answered;
  std::cout << "new version announced "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the upgrade's result\n";
  EXPECT_LE(took, 10s);
  EXPECT_EQ(h.AgentPid(), pid);
  EXPECT_TRUE(h.AgentRunning());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), exe);
  // The package's scripts asked once; nothing stopped or restarted the service.
  EXPECT_EQ(test::ReadFile(root / "systemctl.log"),
            "systemctl --system daemon-reload\n"
            "systemctl --system is-active --quiet zud-agent.service\n"
            "systemctl --system show -p MainPID --value zud-agent.service\n"
            "systemctl --system kill --kill-who=main --signal=HUP zud-agent.service\n");
  // Answered once, by the old version, before the new one announced itself.
  EXPECT_EQ(h.FinalResults().size(), 1u);
}

}  // namespace
}  // namespace zud::agent::process

#endif
