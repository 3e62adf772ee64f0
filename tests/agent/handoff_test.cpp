// The file that carries waiting commands across a restart: what goes in comes out, once, and a
// damaged line costs only its own command.

#include "agent/handoff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

}  // namespace
}  // namespace zud::agent
