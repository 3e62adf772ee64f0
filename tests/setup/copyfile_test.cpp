// copyFile replaces the destination in one step through the temporary file <destination>.tmp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "setup/service.hpp"
#include "support/process.hpp"

namespace zud::setup {
namespace {

namespace fs = std::filesystem;

class CopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  test::TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(CopyFileTest, CreatesDestinationWithRequestedBitsLessUmask) {
  const fs::path src = dir_ / "src", dst = dir_ / "dst";
  std::string content(200 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  test::WriteFile(src, content, 0600);
  ::umask(027);

  ASSERT_TRUE(copyFile(src, dst, 0755));
  EXPECT_EQ(test::ReadFile(dst), content);
  EXPECT_EQ(test::FileMode(dst), 0750u);
  EXPECT_EQ(test::DirEntries(dir_.path()), (std::set<std::string>{"dst", "src"}));
}

TEST_F(CopyFileTest, ReplacesExistingDestinationAndKeepsOpenReadersOnOldFile) {
  const fs::path src = dir_ / "src", dst = dir_ / "dst";
  test::WriteFile(src, "new build", 0644);
  test::WriteFile(dst, "old build", 0600);
  const int oldFd = ::open(dst.c_str(), O_RDONLY);
  ASSERT_GE(oldFd, 0);

  ASSERT_TRUE(copyFile(src, dst, 0755));
  EXPECT_EQ(test::ReadFile(dst), "new build");
  EXPECT_EQ(test::FileMode(dst), 0755u);
  char buf[16] = {};
  EXPECT_EQ(::pread(oldFd, buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf), "old build");  // a running service keeps its own file
  ::close(oldFd);
}

TEST_F(CopyFileTest, LeftoverTemporaryCopyIsReusedAndGoneAfterTheCopy) {
  const fs::path src = dir_ / "src", dst = dir_ / "dst", tmp = dir_ / "dst.tmp";
  test::WriteFile(src, "short", 0644);
  test::WriteFile(dst, "old build", 0755);
  // A longer copy left by an earlier failed rename: truncated, written and renamed in place.
  test::WriteFile(tmp, "a leftover from an earlier enrollment, longer than the source", 0755);
  struct stat before {};
  ASSERT_EQ(::stat(tmp.c_str(), &before), 0);

  ASSERT_TRUE(copyFile(src, dst, 0755));
  EXPECT_EQ(test::ReadFile(dst), "short");
  EXPECT_EQ(test::FileMode(dst), 0755u);
  struct stat after {};
  ASSERT_EQ(::stat(dst.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the leftover file itself became the destination
  EXPECT_EQ(test::DirEntries(dir_.path()), (std::set<std::string>{"dst", "src"}));
}

TEST_F(CopyFileTest, MissingSourceFailsBeforeAnythingIsCreated) {
  const fs::path src = dir_ / "nope", dst = dir_ / "dst";
  Status st = copyFile(src, dst, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + src.string() + ": no such file or directory");
  EXPECT_TRUE(test::DirEntries(dir_.path()).empty());
}

TEST_F(CopyFileTest, MissingDestinationDirectoryIsNotCreated) {
  const fs::path src = dir_ / "src", dst = dir_ / "missing" / "dst";
  test::WriteFile(src, "x", 0644);
  Status st = copyFile(src, dst, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "open " + (dir_ / "missing" / "dst.tmp").string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(CopyFileTest, FailedCopyRemovesTemporaryFile) {
  const fs::path src = dir_ / "srcdir", dst = dir_ / "dst";
  fs::create_directory(src);  // opens for reading, but read(2) fails
  Status st = copyFile(src, dst, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + src.string() + ": is a directory");
  EXPECT_EQ(test::DirEntries(dir_.path()), (std::set<std::string>{"srcdir"}));
}

TEST_F(CopyFileTest, FailedRenameKeepsDestinationAndLeavesTemporaryCopy) {
  const fs::path src = dir_ / "src", dst = dir_ / "dst";
  test::WriteFile(src, "payload", 0644);
  fs::create_directory(dst);
  test::WriteFile(dst / "occupant", "", 0644);  // a non-empty directory cannot be replaced

  Status st = copyFile(src, dst, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "rename " + (dir_ / "dst.tmp").string() + " " + dst.string() + ": is a directory");
  EXPECT_EQ(test::DirEntries(dir_.path()), (std::set<std::string>{"dst", "dst.tmp", "src"}));
  EXPECT_EQ(test::ReadFile(dir_ / "dst.tmp"), "payload");
  EXPECT_EQ(test::DirEntries(dst), (std::set<std::string>{"occupant"}));
}

}  // namespace
}  // namespace zud::setup
