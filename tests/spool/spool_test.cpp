// The result spool on a real directory: its file format to the byte, bounds, bad files, the
// lock, the window on a fake wall clock, and a directory that is read-only or full (private
// mounts in a mount namespace of this test's own).

#include "spool/spool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace zud::spool {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

// 2026-12-17T01:00:00Z, plus a few microseconds so that their digits show.
constexpr std::int64_t kT0 = 1797469200000007;

class Wall {
 public:
  WallClock clock() {
    return [this] { return system_clock::time_point(microseconds(now_)); };
  }
  void Set(std::int64_t us) { now_ = us; }
  void Add(microseconds d) { now_ += d.count(); }

 private:
  std::int64_t now_ = kT0;
};

class Lines {
 public:
  std::shared_ptr<const log::Logger> logger() {
    return std::make_shared<log::Logger>([this](std::string_view line) {
      std::string s(line);
      s.erase(0, s.find(' ') + 1);  // the time stamp
      if (s.ends_with('\n')) s.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(s));
    });
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Bed {
  test::TempDir tmp;
  Wall wall;
  Lines lines;
  Options options;

  Bed() {
    options.dir = (tmp / "spool").string();
    options.clock = wall.clock();
  }
  std::shared_ptr<Spool> open(const std::string& agentId = "agent-1") {
    auto s = Spool::Open(options, agentId, lines.logger());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return s ? *s : nullptr;
  }
  std::string file(std::string_view name) const {
    return test::ReadFile(options.dir + "/" + std::string(name));
  }
  std::set<std::string> files() const { return test::DirEntries(options.dir); }
};

std::string header(std::string_view id, std::int64_t made,
                   std::string_view rest = R"(,"state":"result")",
                   std::string_view agent = "agent-1") {
  return R"({"format":1,"agent_id":")" + std::string(agent) + R"(","id":")" + std::string(id) +
         R"(","made":)" + std::to_string(made) + std::string(rest) + "}\n";
}

std::string running(std::string_view id, std::int64_t made, bool more = false) {
  return header(
      id, made,
      R"(,"state":"running","started":)" + std::to_string(made) + (more ? R"(,"more":true)" : ""));
}

TEST(SpoolFormat, RecordsOfARunToTheByte) {
  Bed b;
  auto s = b.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(test::FileMode(b.options.dir), 0700u);
  EXPECT_EQ(b.files(), std::set<std::string>{"lock"});

  const Key key = s->Started("c \"1\"");
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-2.entry", "lock"}));
  EXPECT_EQ(b.file("1-2.entry"), running("c \\\"1\\\"", kT0));
  EXPECT_EQ(test::FileMode(b.options.dir + "/1-2.entry"), 0600u);

  struct Step {
    std::string output;
    std::int64_t total;
    std::string body;
    bool more;
  };
  const std::string big(70000, 'x');
  const std::vector<Step> steps = {
      {"abc", 3, "abc", false},
      // Bytes beyond the buffer's cap were counted but not kept.
      {"abc", 9, "abc", true},
      {big, 70000, big.substr(0, 65536), true},
      {std::string(65536, 'y'), 65536, std::string(65536, 'y'), false},
  };
  // Each version under a name of its own, the one before removed.
  int version = 3;
  for (const Step& step : steps) {
    b.wall.Add(30s);  // the record keeps the time it was made
    s->Progress(key, step.output, step.total);
    const std::string name = "1-" + std::to_string(version++) + ".entry";
    EXPECT_EQ(b.files(), (std::set<std::string>{name, "lock"}));
    EXPECT_EQ(b.file(name), running("c \\\"1\\\"", kT0, step.more) + step.body) << step.total;
  }

  b.wall.Add(5s);
  const std::string result = R"({"id":"c \"1\"","output":"abc","exit_code":0})";
  s->Finished(key, "c \"1\"", result);
  // The record it replaced goes once the result is on its way.
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-6.entry", "1-7.entry", "lock"}));
  s->Sweep();
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-7.entry", "lock"}));
  EXPECT_EQ(b.file("1-7.entry"), header("c \\\"1\\\"", kT0 + 125000000) + result);
  EXPECT_EQ(test::FileMode(b.options.dir + "/1-7.entry"), 0600u);

  // A result without a record of its run gets a key of its own.
  s->Finished(s->Reserve(), "r2", "{}");
  EXPECT_EQ(b.file("8-9.entry"), header("r2", kT0 + 125000000) + "{}");
  s->Remove(key);
  EXPECT_EQ(b.files(), (std::set<std::string>{"8-9.entry", "lock"}));
  EXPECT_TRUE(b.lines.Take().empty());
}

TEST(SpoolFormat, ExistingDirectoryIsMadePrivate) {
  Bed b;
  std::filesystem::create_directory(b.options.dir);
  ::chmod(b.options.dir.c_str(), 0755);
  ASSERT_TRUE(b.open());
  EXPECT_EQ(test::FileMode(b.options.dir), 0700u);
}

TEST(SpoolLoad, WhatAnEarlierProcessLeftWithinTheWindowThatRemains) {
  Bed b;
  {
    auto s = b.open();
    s->Finished(s->Reserve(), "old", R"({"id":"old"})");
    b.wall.Add(1s);
    s->Finished(s->Reserve(), "new", R"({"id":"new"})");
    const Key cut = s->Started("cut");
    s->Progress(cut, std::string(70000, 'o'), 80000);
  }
  b.wall.Add(1h);
  auto s = b.open();
  const Found found = s->Load(2h);
  ASSERT_EQ(found.results.size(), 2u);
  EXPECT_EQ(found.results[0].key, 1u);
  EXPECT_EQ(found.results[0].id, "old");
  EXPECT_EQ(found.results[0].result, R"({"id":"old"})");
  EXPECT_EQ(found.results[0].left, 1h - 1s);
  EXPECT_EQ(found.results[1].id, "new");
  EXPECT_EQ(found.results[1].left, 1h);
  ASSERT_EQ(found.cutShort.size(), 1u);
  EXPECT_EQ(found.cutShort[0].key, 5u);
  EXPECT_EQ(found.cutShort[0].id, "cut");
  EXPECT_EQ(found.cutShort[0].started, system_clock::time_point(microseconds(kT0 + 1000000)));
  EXPECT_EQ(found.cutShort[0].output, std::string(65536, 'o'));
  EXPECT_TRUE(found.cutShort[0].more);
  // New runs follow the keys found.
  EXPECT_EQ(s->Started("next"), 8u);
  EXPECT_TRUE(b.lines.Take().empty());
}

TEST(SpoolLoad, WindowCountsFromWhenTheResultWasMadeOnTheWallClock) {
  struct Case {
    std::string name;
    microseconds sinceMade;
    std::optional<microseconds> left;  // none: removed, never delivered
  };
  const std::vector<Case> cases = {
      {"just made", 0us, 2h},
      {"one microsecond left", 2h - 1us, 1us},
      {"window just ended", 2h, std::nullopt},
      {"long gone", 30h, std::nullopt},
      // A clock set back never makes the window longer than it is.
      {"clock set back", -5s, 2h},
  };
  for (const Case& c : cases) {
    Bed b;
    b.open()->Finished(1, "r", "{}");
    b.wall.Add(c.sinceMade);
    const Found found = b.open()->Load(2h);
    if (c.left) {
      ASSERT_EQ(found.results.size(), 1u) << c.name;
      EXPECT_EQ(found.results[0].left, *c.left) << c.name;
      EXPECT_TRUE(b.lines.Take().empty()) << c.name;
      EXPECT_EQ(b.files(), (std::set<std::string>{"1-1.entry", "lock"})) << c.name;
    } else {
      EXPECT_TRUE(found.results.empty()) << c.name;
      EXPECT_EQ(b.lines.Take(),
                std::vector<std::string>{
                    "level=WARN msg=\"result could not be delivered (giving up)\" id=r"})
          << c.name;
      EXPECT_EQ(b.files(), std::set<std::string>{"lock"}) << c.name;
    }
  }
}

TEST(SpoolLoad, BadFilesAreLoggedAndRemoved) {
  struct Case {
    std::string name;
    std::string content;
    std::string line;  // the log line after "level=WARN msg=\"spool file removed\" file=<name> "
  };
  const std::vector<Case> cases = {
      {"7-7.entry", "", R"(reason=unparseable error="kein zeilenende nach dem kopf")"},
      {"7-7.entry", "{\"format\":1,\n{}", R"(reason=unparseable error="json endet unerwartet")"},
      {"7-7.entry", "[]\n{}", R"(reason=unparseable error="objekt erwartet, array gefunden")"},
      {"7-7.entry",
       R"({"format":"1"})"
       "\n{}",
       R"(reason=unparseable error="feld \"format\": ganze zahl erwartet, text gefunden")"},
      {"7-7.entry",
       R"({"format":2,"agent_id":"agent-1","id":"r","made":5,"state":"result"})"
       "\n{}",
       R"(reason="unknown format" format=2)"},
      {"7-7.entry", "{}\n{}", R"(reason="unknown format" format=0)"},
      {"7-7.entry", header("r", kT0, R"(,"state":"result")", "agent-0") + "{}",
       R"(reason="other agent id" agent_id=agent-0)"},
      {"7-7.entry", header("r", kT0, R"(,"state":"done")") + "{}",
       R"(reason=unparseable error="unvollständiger eintrag")"},
      {"7-7.entry", header("", kT0) + "{}",
       R"(reason=unparseable error="unvollständiger eintrag")"},
      {"7-7.entry", header("r", 0) + "{}", R"(reason=unparseable error="unvollständiger eintrag")"},
      {"7-7.entry", header("r", kT0), R"(reason=unparseable error="unvollständiger eintrag")"},
      {".7-7.entry.tmp-a1B2c3", header("r", kT0) + "{}", "reason=unfinished"},
      {"7.entry", header("r", kT0) + "{}", R"(reason="unknown name")"},
      {"7-7.entry.old", header("r", kT0) + "{}", R"(reason="unknown name")"},
      {"7-x.entry", header("r", kT0) + "{}", R"(reason="unknown name")"},
      {"x.entry", header("r", kT0) + "{}", R"(reason="unknown name")"},
  };
  for (const Case& c : cases) {
    Bed b;
    {
      auto s = b.open();
      s->Finished(1, "good", R"({"id":"good"})");
    }
    test::WriteFile(b.options.dir + "/" + c.name, c.content, 0600);
    auto s = b.open();
    const Found found = s->Load(2h);
    ASSERT_EQ(found.results.size(), 1u) << c.content;
    EXPECT_EQ(found.results[0].id, "good");
    EXPECT_TRUE(found.cutShort.empty());
    EXPECT_EQ(b.lines.Take(),
              std::vector<std::string>{"level=WARN msg=\"spool file removed\" file=" + c.name +
                                       " " + c.line})
        << c.content;
    EXPECT_EQ(b.files(), (std::set<std::string>{"1-1.entry", "lock"})) << c.content;
  }
}

// A write cut short between the rename of a run's new file and the removal of the one before
// leaves both: the newer one counts.
TEST(SpoolLoad, NewestVersionOfARunCounts) {
  Bed b;
  std::filesystem::create_directory(b.options.dir);
  test::WriteFile(b.options.dir + "/3-5.entry", running("c", kT0) + "out", 0600);
  test::WriteFile(b.options.dir + "/3-9.entry", header("c", kT0) + "{}", 0600);
  test::WriteFile(b.options.dir + "/4-6.entry", header("d", kT0) + "{}", 0600);
  test::WriteFile(b.options.dir + "/4-2.entry", running("d", kT0), 0600);
  auto s = b.open();
  const Found found = s->Load(2h);
  ASSERT_EQ(found.results.size(), 2u);
  EXPECT_EQ(found.results[0].key, 3u);
  EXPECT_EQ(found.results[1].key, 4u);
  EXPECT_TRUE(found.cutShort.empty());
  EXPECT_TRUE(b.lines.Take().empty());
  EXPECT_EQ(b.files(), (std::set<std::string>{"3-9.entry", "4-6.entry", "lock"}));
  EXPECT_EQ(s->Reserve(), 10u);
}

// 256 results at most; the records of commands that run or wait for their turn do not count
// against that (a flood of commands, each acknowledged to the broker, keeps them all) and are
// never dropped.
TEST(SpoolBounds, OldestResultGoesWhenTheCountIsReached) {
  Bed b;  // the default limit of 256 entries
  auto s = b.open();
  const Key run = s->Started("running");  // the oldest, but the command is still running
  for (int i = 0; i < 300; ++i) s->Started("waiting" + std::to_string(i));
  for (int i = 1; i <= 256; ++i) {
    b.wall.Add(1us);
    s->Finished(s->Reserve(), "r" + std::to_string(i), "{}");
  }
  EXPECT_TRUE(b.lines.Take().empty());
  b.wall.Add(1us);
  s->Finished(s->Reserve(), "r257", "{}");
  EXPECT_EQ(b.lines.Take(), std::vector<std::string>{
                                "level=WARN msg=\"result dropped from spool (spool full)\" id=r1"});
  EXPECT_EQ(b.files().size(), 1u + 300 + 256 + 1);  // the records, 256 results and the lock
  EXPECT_EQ(run, 1u);
  EXPECT_EQ(b.file("1-2.entry"), running("running", kT0));
}

TEST(SpoolBounds, OldestResultsGoWhenTheBytesWouldExceedTheLimit) {
  Bed b;
  const std::string body(1000, 'b');
  const auto size = static_cast<std::int64_t>(header("rN", kT0).size() + body.size());
  b.options.maxBytes = 3 * size;
  auto s = b.open();
  for (std::string id : {"r1", "r2", "r3"}) s->Finished(s->Reserve(), id, body);
  EXPECT_TRUE(b.lines.Take().empty());
  // Twice the size: both of the oldest go.
  s->Finished(s->Reserve(), "r4",
              body + body.substr(0, body.size() - header("rN", kT0).size()) +
                  std::string(header("rN", kT0).size(), 'b'));
  EXPECT_EQ(b.lines.Take(),
            (std::vector<std::string>{
                "level=WARN msg=\"result dropped from spool (spool full)\" id=r1",
                "level=WARN msg=\"result dropped from spool (spool full)\" id=r2"}));
  EXPECT_EQ(b.files(), (std::set<std::string>{"5-6.entry", "7-8.entry", "lock"}));
  // One larger than the whole spool is not kept at all; the others stay.
  s->Finished(s->Reserve(), "huge", std::string(4 * size, 'h'));
  EXPECT_EQ(b.lines.Take(),
            std::vector<std::string>{
                "level=WARN msg=\"result dropped from spool (spool full)\" id=huge"});
  EXPECT_EQ(b.files(), (std::set<std::string>{"5-6.entry", "7-8.entry", "lock"}));
}

TEST(SpoolLock, OneProcessAtATime) {
  Bed b;
  auto first = b.open();
  ASSERT_TRUE(first);
  auto second = Spool::Open(b.options, "agent-1", b.lines.logger());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(),
            "zud-agent run läuft bereits (" + b.options.dir + "/lock ist gesperrt)");
  first.reset();
  EXPECT_TRUE(b.open());
}

// A mount namespace of this test's own, so that mounts made here reach nobody else.
class PrivateMounts {
 public:
  PrivateMounts() {
    ok_ = test::IsRoot() && ::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST(SpoolUnwritable, ReadOnlyDirectoryWarnsOnceAndStillDeliversWhatItHolds) {
  PrivateMounts ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root for a private mount namespace";
  Bed b;
  b.open()->Finished(1, "kept", R"({"id":"kept"})");
  const std::string& dir = b.options.dir;
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

  auto s = b.open();
  const Found found = s->Load(2h);
  ASSERT_EQ(found.results.size(), 1u);
  EXPECT_EQ(found.results[0].result, R"({"id":"kept"})");
  const Key key = s->Started("c1");
  s->Progress(key, "out", 3);
  s->Finished(key, "c1", "{}");
  s->Finished(s->Reserve(), "c2", "{}");
  s->Remove(1);
  const auto lines = b.lines.Take();
  ASSERT_EQ(lines.size(), 1u);
  // The record of a command about to start is written under its final name.
  EXPECT_EQ(lines[0],
            "level=WARN msg=\"spool not writable - results kept in memory only\" error=\"open " +
                dir + "/2-3.entry: read-only file system\"");
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-1.entry", "lock"}));
  ::umount(dir.c_str());
}

TEST(SpoolUnwritable, ReadOnlyDirectoryWithoutLockFileKeepsNothing) {
  PrivateMounts ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root for a private mount namespace";
  Bed b;
  const std::string& dir = b.options.dir;
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto s = b.open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Load(2h).results.empty());
  s->Finished(s->Started("c1"), "c1", "{}");
  EXPECT_EQ(b.lines.Take(),
            std::vector<std::string>{"level=WARN msg=\"spool not writable - results kept in memory "
                                     "only\" error=\"open " +
                                     dir + "/lock: read-only file system\""});
  EXPECT_TRUE(b.files().empty());
  ::umount(dir.c_str());
}

TEST(SpoolUnwritable, FullDiskWarnsOnceUntilAWriteSucceedsAgain) {
  PrivateMounts ns;
  if (!ns.ok()) GTEST_SKIP() << "needs root for a private mount namespace";
  Bed b;
  const std::string& dir = b.options.dir;
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::mount("zud-spool-test", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
  auto s = b.open();
  const std::string big(100000, 'b');
  const std::string warnPrefix =
      "level=WARN msg=\"spool not writable - results kept in memory only\" error=\"write " + dir +
      "/.";
  s->Finished(s->Reserve(), "big1", big);
  s->Finished(s->Reserve(), "big2", big);
  auto lines = b.lines.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(warnPrefix + "1-2.entry.tmp-")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": no space left on device\"")) << lines[0];
  // No partial file is left behind.
  EXPECT_EQ(b.files(), std::set<std::string>{"lock"});

  s->Finished(s->Reserve(), "small", "{}");
  EXPECT_TRUE(b.lines.Take().empty());
  EXPECT_EQ(b.files(), (std::set<std::string>{"5-6.entry", "lock"}));
  s->Finished(s->Reserve(), "big3", big);
  lines = b.lines.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(warnPrefix + "7-8.entry.tmp-")) << lines[0];
  ::umount(dir.c_str());
}

}  // namespace
}  // namespace zud::spool
