// ReplaceFile: one-step replacement through a new temporary file, which never reuses or follows
// what is already there, and leaves nothing behind on failure.

#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace zud {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(027); }
  void TearDown() override { ::umask(oldMask_); }

  test::TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(ReplaceFileTest, ModeIsExactOrLessTheMask) {
  struct Case {
    Perm perm;
    unsigned want;
  };
  for (const Case c : {Case{Perm::Exact, 0755}, Case{Perm::LessUmask, 0750}}) {
    const fs::path path = dir_ / "f";
    test::WriteFile(path, "old", 0600);
    ASSERT_TRUE(ReplaceFile(path, "new content", 0755, c.perm));
    EXPECT_EQ(test::ReadFile(path), "new content");
    EXPECT_EQ(test::FileMode(path), c.want);
    EXPECT_EQ(test::DirEntries(dir_.path()), std::set<std::string>{"f"});
  }
}

TEST_F(ReplaceFileTest, ReadersOfTheOldFileKeepIt) {
  const fs::path path = dir_ / "f";
  test::WriteFile(path, "old");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ReplaceFile(path, "new", 0600, Perm::Exact));
  char buf[8] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "old");
  ::close(fd);
  EXPECT_EQ(test::ReadFile(path), "new");
}

TEST_F(ReplaceFileTest, ALinkAtThePathIsReplacedNotFollowed) {
  const fs::path path = dir_ / "f", victim = dir_ / "victim";
  test::WriteFile(victim, "must stay");
  fs::create_symlink(victim, path);
  ASSERT_TRUE(ReplaceFile(path, "new", 0600, Perm::Exact));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(test::ReadFile(path), "new");
  EXPECT_EQ(test::ReadFile(victim), "must stay");
}

TEST_F(ReplaceFileTest, FailedWriteKeepsOldFileAndRemovesTemporaryFile) {
  const fs::path path = dir_ / "f";
  test::WriteFile(path, "old");
  Status st = ReplaceFile(path, 0600, Perm::Exact, [](int fd, const std::string& tmp) -> Status {
    EXPECT_EQ(::write(fd, "partial", 7), 7);
    return Fail("write " + tmp + ": no space left on device");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write " + (dir_ / ".f.tmp-").string()))
      << st.error().text();
  EXPECT_EQ(test::ReadFile(path), "old");
  EXPECT_EQ(test::DirEntries(dir_.path()), std::set<std::string>{"f"});
}

TEST_F(ReplaceFileTest, MissingDirectoryIsNotCreated) {
  const fs::path path = dir_ / "missing" / "f";
  Status st = ReplaceFile(path, "x", 0600, Perm::Exact);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + (dir_ / "missing" / ".f.tmp-XXXXXX").string() +
                                   ": no such file or directory");
  EXPECT_TRUE(test::DirEntries(dir_.path()).empty());
}

}  // namespace
}  // namespace zud
