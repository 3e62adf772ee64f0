// ReplaceFile: one-step replacement through a new temporary file, which never reuses or follows
// what is already there, and leaves nothing behind on failure.

#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using zud::Perm;
using zud::ReplaceFile;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zud-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldMask_ = ::umask(027);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(ReplaceFileTest, ModeIsExactOrLessTheMask) {
  struct Case {
    Perm perm;
    mode_t want;
  };
  for (const Case c : {Case{Perm::Exact, 0755}, Case{Perm::LessUmask, 0750}}) {
    const fs::path path = dir_ / "f";
    write(path, "old");
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(ReplaceFile(path, "new content", 0755, c.perm));
    EXPECT_EQ(read(path), "new content");
    EXPECT_EQ(modeOf(path), c.want);
    EXPECT_EQ(entries(dir_), std::set<std::string>{"f"});
  }
}

TEST_F(ReplaceFileTest, ReadersOfTheOldFileKeepIt) {
  const fs::path path = dir_ / "f";
  write(path, "old");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ReplaceFile(path, "new", 0600, Perm::Exact));
  char buf[8] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "old");
  ::close(fd);
  EXPECT_EQ(read(path), "new");
}

TEST_F(ReplaceFileTest, ALinkAtThePathIsReplacedNotFollowed) {
  const fs::path path = dir_ / "f", victim = dir_ / "victim";
  write(victim, "must stay");
  fs::create_symlink(victim, path);
  ASSERT_TRUE(ReplaceFile(path, "new", 0600, Perm::Exact));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(read(victim), "must stay");
}

TEST_F(ReplaceFileTest, FailedWriteKeepsOldFileAndRemovesTemporaryFile) {
  const fs::path path = dir_ / "f";
  write(path, "old");
  zud::Status st = ReplaceFile(path, 0600, Perm::Exact, [](int fd, const std::string& tmp) {
    EXPECT_EQ(::write(fd, "partial", 7), 7);
    return zud::Status(zud::Fail("write " + tmp + ": no space left on device"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write " + (dir_ / ".f.tmp-").string()))
      << st.error().text();
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(entries(dir_), std::set<std::string>{"f"});
}

TEST_F(ReplaceFileTest, MissingDirectoryIsNotCreated) {
  const fs::path path = dir_ / "missing" / "f";
  zud::Status st = ReplaceFile(path, "x", 0600, Perm::Exact);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + (dir_ / "missing" / ".f.tmp-XXXXXX").string() +
                                   ": no such file or directory");
  EXPECT_TRUE(entries(dir_).empty());
}

}  // namespace
