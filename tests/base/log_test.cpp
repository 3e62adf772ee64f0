#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using zud::log::Level;
using zud::log::Logger;

// 2026-12-15T15:04:05.123999 UTC
const system_clock::time_point kInstant =
    sys_days{year{2026} / December / 15} + 15h + 4min + 5s + 123999us;

// Sets TZ for the life of the object.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct Captured {
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view line) { lines.emplace_back(line); },
                [] { return kInstant; }};
};

TEST(Logger, TimeFormat) {
  struct Case {
    const char* zone;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", "time=2026-12-15T15:04:05.123Z"},
      {"CET-1", "time=2026-12-15T16:04:05.123+01:00"},
      {"EST5", "time=2026-12-15T10:04:05.123-05:00"},
      {"IST-5:30", "time=2026-12-15T20:34:05.123+05:30"},
      {"NST3:30", "time=2026-12-15T11:34:05.123-03:30"},
      {"XYZ-14", "time=2026-12-16T05:04:05.123+14:00"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    Captured cap;
    cap.logger.Info("m");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], c.want + " level=INFO msg=m\n") << c.zone;
  }
}

TEST(Logger, MillisecondsTruncatedAndPadded) {
  ZoneGuard zone("UTC0");
  const system_clock::time_point base = sys_days{year{2026} / January / 2} + 3h + 4min + 5s;
  struct Case {
    system_clock::duration extra;
    std::string want;
  };
  const Case cases[] = {
      {0ms, "2026-01-02T03:04:05.000Z"},
      {7ms, "2026-01-02T03:04:05.007Z"},
      {999999us, "2026-01-02T03:04:05.999Z"},
      {-1us, "2026-01-02T03:04:04.999Z"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    Logger logger([&](std::string_view line) { lines.emplace_back(line); },
                  [&] { return base + c.extra; });
    logger.Warn("x");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "time=" + c.want + " level=WARN msg=x\n");
  }
}

TEST(Logger, ValueQuotingRule) {
  ZoneGuard zone("UTC0");
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"bare", "wss://h/mqtt", "wss://h/mqtt"},
      {"bareVersion", "1.42.3", "1.42.3"},
      {"bareBackslash", R"(a\b)", R"(a\b)"},
      {"bareUmlaut", "grün", "grün"},
      {"bareSymbols", "a,b;c:d/e?f&g<h>", "a,b;c:d/e?f&g<h>"},
      {"empty", "", R"("")"},
      {"blank", "1.42.3 (Build 1933, 1244a6eae1a5)", R"x("1.42.3 (Build 1933, 1244a6eae1a5)")x"},
      {"equals", "a=b", R"("a=b")"},
      {"quote", "say\"hi", R"("say\"hi")"},
      {"newline", "a\nb", R"("a\nb")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"delete", "a\x7f", R"("a\x7f")"},
      {"invalidUTF8", "a\xff", R"("a\xff")"},
      {"nonASCIISpace",
       "a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"notPrintable", "a\xe2\x80\x8b", R"("a\u200b")"},
      {"quoteAndBackslash", R"(C:\ "x")", R"("C:\\ \"x\"")"},
  };
  for (const auto& c : cases) {
    Captured cap;
    cap.logger.Info("m", {{"k", c.value}});
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], "time=2026-12-15T15:04:05.123Z level=INFO msg=m k=" + c.want + "\n")
        << c.name;
  }
}

TEST(Logger, MessageLevelsAndAttributesInOrder) {
  ZoneGuard zone("UTC0");
  Captured cap;
  const zud::Error err("verbindung abgebrochen");
  cap.logger.Info("zud-agent starting",
                  {{"version", "1.42.3 (Build 1933, 1244a6eae1a5)"}, {"server", "https://h"}});
  cap.logger.Warn("connection lost", {{"error", err}});
  cap.logger.Error("recovered", {{"task", "agent-cmd:7"},
                                 {"exit", -1},
                                 {"truncated", true},
                                 {"big", std::uint64_t{4194304}},
                                 {"ok", false}});
  cap.logger.Log(Level::Debug, "hidden", {{"k", "v"}});
  const std::vector<std::string> want = {
      "time=2026-12-15T15:04:05.123Z level=INFO msg=\"zud-agent starting\" "
      "version=\"1.42.3 (Build 1933, 1244a6eae1a5)\" server=https://h\n",
      "time=2026-12-15T15:04:05.123Z level=WARN msg=\"connection lost\" "
      "error=\"verbindung abgebrochen\"\n",
      "time=2026-12-15T15:04:05.123Z level=ERROR msg=recovered task=agent-cmd:7 exit=-1 "
      "truncated=true big=4194304 ok=false\n",
  };
  EXPECT_EQ(cap.lines, want);
}

TEST(Logger, DefaultCanBeReplaced) {
  ZoneGuard zone("UTC0");
  const auto before = zud::log::Default();
  ASSERT_NE(before, nullptr);
  std::vector<std::string> lines;
  auto mine = std::make_shared<const Logger>(
      [&](std::string_view line) { lines.emplace_back(line); }, [] { return kInstant; });
  zud::log::SetDefault(mine);
  EXPECT_EQ(zud::log::Default(), mine);
  zud::log::Default()->Info("via default");
  zud::log::SetDefault(nullptr);  // ignored: there is always a default logger
  EXPECT_EQ(zud::log::Default(), mine);
  zud::log::SetDefault(before);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "time=2026-12-15T15:04:05.123Z level=INFO msg=\"via default\"\n"});
}

// Lines logged from many threads at once arrive whole, each exactly once.
TEST(Logger, ConcurrentRecordsStayWhole) {
  std::string all;  // deliberately unsynchronised: the logger must serialise the sink
  std::size_t calls = 0;
  Logger logger([&](std::string_view line) {
    all += line;
    ++calls;
  });
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) logger.Info("tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls, std::size_t{kThreads * kPerThread});
  std::istringstream in(all);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    const auto pos = line.find(" level=INFO msg=tick t=");
    ASSERT_NE(pos, std::string::npos) << line;
    EXPECT_TRUE(seen.insert(line.substr(pos)).second) << line;
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
}

// The default sink writes each line with one write to standard output, also from many threads.
TEST(Logger, StandardOutputFromManyThreads) {
  char path[] = "/tmp/zud-log-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fd, STDOUT_FILENO), STDOUT_FILENO);

  const Logger logger;
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        logger.Info("stdout line", {{"t", t}, {"i", i}, {"pad", std::string(200, 'p')}});
    });
  }
  for (auto& th : threads) th.join();

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.starts_with("time=")) << line;
    const auto pos = line.find(" level=INFO msg=\"stdout line\" t=");
    ASSERT_NE(pos, std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" pad=" + std::string(200, 'p'))) << line;
    seen.insert(line.substr(pos));
  }
  ::unlink(path);
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
}

// `zud-agent run | true`: a log line that has no reader any more is dropped, and the process
// lives on even with SIGPIPE at its default action (which would end it).
TEST(Logger, StandardOutputWithoutReaderDropsTheLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) != STDOUT_FILENO) std::_Exit(2);
        ::close(fds[0]);
        const Logger logger;
        logger.Info("nobody reads this");
        logger.Warn("nor this", {{"id", "c1"}});
        std::fputs("still alive\n", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "still alive");
}

}  // namespace
