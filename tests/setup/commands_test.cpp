// The service-manager commands, run against fake programs on a private PATH that record their
// arguments and end with a chosen status.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/service.hpp"
#include "setup/uninstall.hpp"
#include "support/process.hpp"

namespace zud::setup {
namespace {

namespace fs = std::filesystem;

class ServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    fs::create_directory(bin_);
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // A program that appends "<name> <args>" to the record and ends with `status` after running
  // `body` (shell code that may write output).
  void fake(const std::string& name, int status = 0, const std::string& body = "") {
    test::WriteFile(bin_ / name,
                    "#!/bin/sh\necho \"" + name + " $*\" >> '" + record_.string() + "'\n" + body +
                        "\nexit " + std::to_string(status) + "\n",
                    0755);
  }
  std::string recorded() const { return test::ReadFile(record_); }

  test::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path record_ = dir_ / "record";
  std::string oldPath_;
};

TEST_F(ServiceCommandsTest, ServiceManagerDetection) {
  struct Case {
    std::vector<std::string> programs;
    bool openrc;
  } cases[] = {
      {{}, false},
      {{"systemctl"}, false},
      {{"rc-update"}, true},
      {{"rc-service"}, false},
      {{"systemctl", "rc-update"}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(bin_);
    fs::create_directory(bin_);
    std::string names;
    for (const auto& p : c.programs) {
      fake(p);
      names += p + " ";
    }
    EXPECT_EQ(usesOpenRC(), c.openrc) << names;
  }
}

TEST_F(ServiceCommandsTest, SystemdEnablesAfterDaemonReload) {
  fake("systemctl");
  fake("rc-update");  // both present: systemd wins
  ASSERT_TRUE(enableService());
  EXPECT_EQ(recorded(), "systemctl daemon-reload\nsystemctl enable --now zud-agent\n");
}

TEST_F(ServiceCommandsTest, SystemdFailureReportsArgumentsCauseAndCombinedOutput) {
  fake("systemctl", 0,
       "if [ \"$1\" = enable ]; then echo out1; echo err1 >&2; echo out2; exit 3; fi");
  Status st = enableService();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "systemctl [enable --now zud-agent]: exit status 3 - out1\nerr1\nout2\n");
  EXPECT_EQ(st.error().cause(), nullptr);
  EXPECT_EQ(recorded(), "systemctl daemon-reload\nsystemctl enable --now zud-agent\n");
}

TEST_F(ServiceCommandsTest, FailedDaemonReloadStopsBeforeEnabling) {
  fake("systemctl", 1);
  Status st = enableService();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "systemctl [daemon-reload]: exit status 1 - ");
  EXPECT_EQ(recorded(), "systemctl daemon-reload\n");
}

TEST_F(ServiceCommandsTest, NoServiceManagerFailsAtDaemonReloadWithStartError) {
  Status st = enableService();
  ASSERT_FALSE(st);
  const std::string& text = st.error().text();
  EXPECT_TRUE(text.starts_with("systemctl [daemon-reload]: ")) << text;
  EXPECT_TRUE(text.ends_with(" - ")) << text;
  EXPECT_EQ(text.find("exit status"), std::string::npos) << text;
}

TEST_F(ServiceCommandsTest, OpenRCRegistersThenStarts) {
  fake("rc-update");
  fake("rc-service");
  ASSERT_TRUE(enableService());
  EXPECT_EQ(recorded(), "rc-update add zud-agent default\nrc-service zud-agent start\n");
}

TEST_F(ServiceCommandsTest, OpenRCFailedRegistrationSkipsStart) {
  fake("rc-update", 1);
  fake("rc-service");
  Status st = enableService();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "[rc-update add zud-agent default]: exit status 1 - ");
  EXPECT_EQ(recorded(), "rc-update add zud-agent default\n");
}

TEST_F(ServiceCommandsTest, OpenRCFailedStartNamesWholeCommand) {
  fake("rc-update");
  fake("rc-service", 2, "printf ' * start failed'");
  Status st = enableService();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "[rc-service zud-agent start]: exit status 2 -  * start failed");
}

TEST_F(ServiceCommandsTest, OpenRCMissingRcServiceIsAStartFailure) {
  fake("rc-update");
  Status st = enableService();
  ASSERT_FALSE(st);
  const std::string& text = st.error().text();
  EXPECT_TRUE(text.starts_with("[rc-service zud-agent start]: ")) << text;
  EXPECT_TRUE(text.ends_with(" - ")) << text;
}

TEST_F(ServiceCommandsTest, DisableOnSystemd) {
  fake("systemctl", 5);
  disableService();
  EXPECT_EQ(recorded(), "systemctl disable --now zud-agent\n");
}

TEST_F(ServiceCommandsTest, DisableOnOpenRCRunsBothWhateverTheFirstDid) {
  fake("rc-update", 1);
  fake("rc-service", 1, "echo noise; echo noise >&2");
  disableService();
  EXPECT_EQ(recorded(), "rc-service zud-agent stop\nrc-update del zud-agent default\n");
}

}  // namespace
}  // namespace zud::setup
