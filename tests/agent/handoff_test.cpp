// The file that carries waiting commands across a restart: what goes in comes out, once, and a
// damaged line costs only its own command.

#include "agent/handoff.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace zud::agent {

// Found by argument-dependent lookup, so in the namespace of Handed.
bool operator==(const Handed& a, const Handed& b) {
  return a.key == b.key && a.cmd.ID == b.cmd.ID && a.cmd.Cmd == b.cmd.Cmd &&
         a.cmd.Stdin == b.cmd.Stdin && a.cmd.Cancel == b.cmd.Cancel &&
         a.cmd.IdleTimeoutSec == b.cmd.IdleTimeoutSec;
}

void PrintTo(const Handed& h, std::ostream* os) {
  *os << "{" << h.key << ", " << h.cmd.ID << ", " << h.cmd.Cmd << ", " << h.cmd.Stdin << ", "
      << h.cmd.IdleTimeoutSec << "}";
}

namespace {

struct Logged {
  std::vector<std::string> lines;
  log::Logger logger{[this](std::string_view line) {
    std::string l(line);
    l.erase(0, l.find(' ') + 1);  // the time stamp
    lines.push_back(l);
  }};
};

TEST(Handoff, CommandsComeBackOnceInTheirOrder) {
  test::TempDir dir;
  const std::vector<Handed> commands = {
      {.key = 7,
       .cmd = {.ID = "c7", .Cmd = "printf '%s\\n' \"a b\" <x> & wait", .IdleTimeoutSec = 90}},
      {.key = 3, .cmd = {.ID = "c3", .Cmd = "cat", .Stdin = "line 1\nline 2\n\"quoted\" \\ ü\n"}},
      {.key = 18446744073709551, .cmd = {.ID = "ünïcode id", .Cmd = "true\u2028"}},
  };
  ASSERT_TRUE(WriteHandoff(dir.path().string(), commands));
  struct stat st {};
  ASSERT_EQ(::stat(HandoffPath(dir.path().string()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Logged log;
  EXPECT_EQ(TakeHandoff(dir.path().string(), log.logger), commands);
  EXPECT_FALSE(std::filesystem::exists(dir / "handoff"));
  // Taken once: a second start finds nothing.
  EXPECT_TRUE(TakeHandoff(dir.path().string(), log.logger).empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST(Handoff, NoCommandsWaitingIsAnEmptyFile) {
  test::TempDir dir;
  ASSERT_TRUE(WriteHandoff(dir.path().string(), {}));
  EXPECT_EQ(test::ReadFile(dir / "handoff"), "");
  Logged log;
  EXPECT_TRUE(TakeHandoff(dir.path().string(), log.logger).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "handoff"));
  EXPECT_TRUE(log.lines.empty());
}

TEST(Handoff, DamagedLinesAreLeftOutAndTold) {
  test::TempDir dir;
  test::WriteFile(dir / "handoff",
                  "{\"key\":1,\"id\":\"a\",\"cmd\":\"echo a\"}\n"
                  "{\"key\":2,\"id\":\"b\",\"cmd\":\"echo b\"\n"   // cut short
                  "{\"key\":0,\"id\":\"c\",\"cmd\":\"echo c\"}\n"  // no spool record
                  "{\"key\":4,\"id\":\"\",\"cmd\":\"echo d\"}\n"   // no id
                  "{\"key\":5,\"id\":\"e\",\"cmd\":\"echo e\"}",   // no line feed at the end
                  0600);
  Logged log;
  const std::vector<Handed> want = {{.key = 1, .cmd = {.ID = "a", .Cmd = "echo a"}},
                                    {.key = 5, .cmd = {.ID = "e", .Cmd = "echo e"}}};
  EXPECT_EQ(TakeHandoff(dir.path().string(), log.logger), want);
  EXPECT_FALSE(std::filesystem::exists(dir / "handoff"));
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_TRUE(log.lines[0].starts_with("level=WARN msg=\"handoff line unreadable\" error="))
      << log.lines[0];
  EXPECT_EQ(log.lines[1],
            "level=WARN msg=\"handoff line unreadable\" error=\"unvollständiger eintrag\"\n");
  EXPECT_EQ(log.lines[2], log.lines[1]);
}

// Only a regular file of this process's user, not larger than the limit, is taken; any other is
// removed and none of its commands runs (their records answer them).
TEST(Handoff, FileThatIsNoHandoffOfOursIsRefused) {
  const std::string line = "{\"key\":1,\"id\":\"a\",\"cmd\":\"echo a\"}\n";
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& dir)> make;
    std::string why;  // the end of the WARN's error
  };
  const std::vector<Case> cases{
      {"a link",
       [&](const std::filesystem::path& dir) {
         test::WriteFile(dir / "elsewhere", line, 0600);
         std::filesystem::create_symlink(dir / "elsewhere", dir / "handoff");
       },
       "/handoff: too many levels of symbolic links\"\n"},
      {"another user's",
       [&](const std::filesystem::path& dir) {
         test::WriteFile(dir / "handoff", line, 0600);
         ASSERT_EQ(::chown((dir / "handoff").c_str(), 4321, 4321), 0);
       },
       "/handoff: gehört uid 4321\"\n"},
      {"too large",
       [&](const std::filesystem::path& dir) {
         test::WriteFile(dir / "handoff", line + line, 0600);
       },
       "/handoff: 68 bytes, mehr als 40\"\n"},
      {"a directory",
       [&](const std::filesystem::path& dir) {
         std::filesystem::create_directory(dir / "handoff");
       },
       "/handoff: is a directory\"\n"},
  };
  if (!test::IsRoot()) GTEST_SKIP() << "needs root to give a file away";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(c.make(dir.path()));
    Logged log;
    EXPECT_TRUE(TakeHandoff(dir.path().string(), log.logger, 40).empty());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("level=WARN msg=\"handoff ")) << log.lines[0];
    EXPECT_TRUE(log.lines[0].ends_with(c.why)) << log.lines[0];
    if (c.name != "a directory") {
      EXPECT_FALSE(std::filesystem::exists(dir / "handoff"));
    }
  }
}

// A handoff that cannot be removed for good (a spool read-only at the next start) would run its
// commands again at every start: none of them runs.
TEST(Handoff, HandoffThatCannotBeRemovedRunsNothing) {
  test::PrivateMounts ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root for a private mount namespace";
  test::TempDir dir;
  ASSERT_TRUE(WriteHandoff(dir.path().string(), {{.key = 1, .cmd = {.ID = "a", .Cmd = "true"}}}));
  ASSERT_TRUE(test::MakeReadOnly(dir.path().string()));
  Logged log;
  EXPECT_TRUE(TakeHandoff(dir.path().string(), log.logger).empty());
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"level=WARN msg=\"handoff not removed\" error=\"unlink " +
                                     (dir / "handoff").string() + ": read-only file system\"\n"});
  ::umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace zud::agent
