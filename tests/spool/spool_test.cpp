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
// The boot id the tests' spools run in.
constexpr std::string_view kBoot = "4a1f0c52-boot-1";

class Wall {
 public:
  WallClock clock() {
    return [this] { return system_clock::time_point(microseconds(now_)); };
  }
  void Set(std::int64_t us) { now_ = us; }
  void Add(microseconds d) { now_ += d.count(); }
  void Sub(microseconds d) { now_ -= d.count(); }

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
    options.bootId = std::string(kBoot);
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

// CRC-32 bit by bit, the way its definition reads.
std::int64_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xEDB88320u : 0);
  }
  return ~crc;
}

// A whole file: header line with the body's checksum, then the body.
std::string record(std::string_view id, std::int64_t made, std::string_view state,
                   std::string_view body = {}, std::string_view extra = {},
                   std::string_view agent = "agent-1", std::string_view boot = kBoot) {
  return R"({"format":1,"agent_id":")" + std::string(agent) + R"(","id":")" + std::string(id) +
         R"(","made":)" + std::to_string(made) + R"(,"state":")" + std::string(state) + "\"" +
         std::string(extra) + (boot.empty() ? "" : R"(,"boot":")" + std::string(boot) + "\"") +
         R"(,"sum":)" + std::to_string(crc32(body)) + "}\n" + std::string(body);
}

std::string result(std::string_view id, std::int64_t made, std::string_view body) {
  return record(id, made, "result", body);
}

std::string running(std::string_view id, std::int64_t made, std::int64_t started,
                    std::string_view body = {}, bool more = false) {
  return record(id, made, "running", body,
                R"(,"started":)" + std::to_string(started) + (more ? R"(,"more":true)" : ""));
}

// As written by earlier versions of the agent: no checksum.
std::string oldHeader(std::string_view id, std::int64_t made,
                      std::string_view rest = R"(,"state":"result")") {
  return R"({"format":1,"agent_id":"agent-1","id":")" + std::string(id) + R"(","made":)" +
         std::to_string(made) + std::string(rest) + "}\n";
}

TEST(SpoolFormat, ChecksumIsTheCrc32OfTheBody) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926);
  Bed b;
  auto s = b.open();
  s->Finished(s->Reserve(), "r", "123456789");
  EXPECT_EQ(b.file("1-2.entry"),
            R"({"format":1,"agent_id":"agent-1","id":"r","made":)" + std::to_string(kT0) +
                R"(,"state":"result","boot":"4a1f0c52-boot-1","sum":3421780262})"
                "\n123456789");
}

TEST(SpoolFormat, RecordsOfARunToTheByte) {
  Bed b;
  auto s = b.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(test::FileMode(b.options.dir), 0700u);
  EXPECT_EQ(b.files(), std::set<std::string>{"lock"});

  const std::string id = "c \"1\"";
  const std::string quoted = "c \\\"1\\\"";
  const Key key = s->Arrived(id);
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-2.entry", "lock"}));
  EXPECT_EQ(b.file("1-2.entry"), record(quoted, kT0, "waiting"));
  EXPECT_EQ(test::FileMode(b.options.dir + "/1-2.entry"), 0600u);

  // The real start, later than the arrival; the arrival's record stays until this one is on
  // the disk.
  b.wall.Add(7s);
  s->Started(key);
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-2.entry", "1-3.entry", "lock"}));
  EXPECT_EQ(b.file("1-3.entry"), running(quoted, kT0, kT0 + 7000000));
  s->Flush(key);
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-3.entry", "lock"}));
  s->Flush(key);  // once only: nothing changes

  struct Step {
    std::string output;
    std::int64_t total;
    std::string body;
    bool more;
    bool flush;  // a second has passed since
  };
  const std::string big(70000, 'x');
  const std::vector<Step> steps = {
      {"abc", 3, "abc", false, true},
      // Bytes beyond the buffer's cap were counted but not kept.
      {"abc", 9, "abc", true, false},
      {big, 70000, big.substr(0, 65536), true, false},
      {std::string(65536, 'y'), 65536, std::string(65536, 'y'), false, true},
  };
  // Each version under a name of its own; the ones before go when it is flushed.
  std::set<std::string> kept = {"1-3.entry"};
  int version = 4;
  for (const Step& step : steps) {
    b.wall.Add(30s);  // the record keeps the time it was made
    s->Progress(key, step.output, step.total);
    const std::string name = "1-" + std::to_string(version++) + ".entry";
    kept.insert(name);
    EXPECT_EQ(b.file(name), running(quoted, kT0, kT0 + 7000000, step.body, step.more))
        << step.total;
    if (step.flush) {
      s->Flush(key);
      kept = {name};
    }
    std::set<std::string> expected = kept;
    expected.insert("lock");
    EXPECT_EQ(b.files(), expected) << step.total;
  }

  b.wall.Add(5s);
  const std::string res = R"({"id":"c \"1\"","output":"abc","exit_code":0})";
  s->Finished(key, id, res);
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-7.entry", "1-8.entry", "lock"}));
  EXPECT_EQ(b.file("1-8.entry"), result(quoted, kT0 + 132000000, res));
  EXPECT_EQ(test::FileMode(b.options.dir + "/1-8.entry"), 0600u);
  s->Flush(key);
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-8.entry", "lock"}));

  // A result without a record of its run gets a key of its own. Removed, every version goes.
  const Key other = s->Reserve();
  s->Finished(other, "r2", "{}");
  EXPECT_EQ(b.file("9-10.entry"), result("r2", kT0 + 132000000, "{}"));
  s->Remove(key);
  EXPECT_EQ(b.files(), (std::set<std::string>{"9-10.entry", "lock"}));
  const Key fast = s->Arrived("fast");
  s->Started(fast);
  s->Finished(fast, "fast", "{}");
  EXPECT_EQ(b.files().size(), 5u);
  s->Remove(fast);
  EXPECT_EQ(b.files(), (std::set<std::string>{"9-10.entry", "lock"}));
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
    const Key cut = s->Arrived("cut");
    b.wall.Add(1s);
    s->Started(cut);
    s->Progress(cut, std::string(70000, 'o'), 80000);
    b.wall.Add(1s);
    s->Arrived("second");
    b.wall.Sub(2s);
    s->Arrived("first");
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
  // Its real start, a second after it arrived.
  EXPECT_EQ(found.cutShort[0].started, system_clock::time_point(microseconds(kT0 + 2000000)));
  EXPECT_EQ(found.cutShort[0].output, std::string(65536, 'o'));
  EXPECT_TRUE(found.cutShort[0].more);
  // Never started, in the order they arrived.
  ASSERT_EQ(found.notStarted.size(), 2u);
  EXPECT_EQ(found.notStarted[0].id, "first");
  EXPECT_EQ(found.notStarted[0].key, 11u);
  EXPECT_EQ(found.notStarted[0].arrived, system_clock::time_point(microseconds(kT0 + 1000000)));
  EXPECT_EQ(found.notStarted[1].id, "second");
  // The versions before the one that counts are gone.
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-2.entry", "3-4.entry", "5-8.entry", "9-10.entry",
                                              "11-12.entry", "lock"}));
  // New runs follow the keys found.
  EXPECT_EQ(s->Arrived("next"), 13u);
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

TEST(SpoolLoad, BadFilesAreLoggedAndRemovedOrSetAside) {
  struct Case {
    std::string name;
    std::string content;
    std::string line;  // the log line after "level=WARN msg=\"spool file <what>\" file=<name> "
    bool setAside;     // else removed
  };
  const std::string whole = result("r", kT0, "{}");
  const std::vector<Case> cases = {
      {"7-7.entry", "", R"(reason=unparseable error="kein zeilenende nach dem kopf")", true},
      {"7-7.entry", "{\"format\":1,\n{}", R"(reason=unparseable error="json endet unerwartet")",
       true},
      {"7-7.entry", "[]\n{}", R"(reason=unparseable error="objekt erwartet, array gefunden")",
       true},
      {"7-7.entry",
       R"({"format":"1"})"
       "\n{}",
       R"(reason=unparseable error="feld \"format\": ganze zahl erwartet, text gefunden")", true},
      {"7-7.entry",
       R"({"format":2,"agent_id":"agent-1","id":"r","made":5,"state":"result"})"
       "\n{}",
       R"(reason="unknown format" format=2)", true},
      {"7-7.entry", "{}\n{}", R"(reason="unknown format" format=0)", true},
      {"7-7.entry", record("r", kT0, "result", "{}", "", "agent-0"),
       R"(reason="other agent id" agent_id=agent-0)", false},
      // Cut short, or its last bytes lost.
      {"7-7.entry", whole.substr(0, whole.size() - 1), "reason=checksum", true},
      {"7-7.entry", whole.substr(0, whole.size() - 1) + '\0', "reason=checksum", true},
      {"7-7.entry", record("r", kT0, "done", "{}"),
       R"(reason=unparseable error="unvollständiger eintrag")", true},
      {"7-7.entry", record("", kT0, "result", "{}"),
       R"(reason=unparseable error="unvollständiger eintrag")", true},
      {"7-7.entry", record("r", 0, "result", "{}"),
       R"(reason=unparseable error="unvollständiger eintrag")", true},
      {"7-7.entry", record("r", kT0, "result"),
       R"(reason=unparseable error="unvollständiger eintrag")", true},
      {".7-7.entry.tmp-a1B2c3", whole, "reason=unfinished", false},
      {"7.entry", whole, R"(reason="unknown name")", false},
      {"7-7.entry.old", whole, R"(reason="unknown name")", false},
      {"7-x.entry", whole, R"(reason="unknown name")", false},
      {"x.entry", whole, R"(reason="unknown name")", false},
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
              std::vector<std::string>{"level=WARN msg=\"spool file " +
                                       std::string(c.setAside ? "set aside" : "removed") +
                                       "\" file=" + c.name + " " + c.line})
        << c.content;
    std::set<std::string> expected{"1-1.entry", "lock"};
    if (c.setAside) expected.insert(c.name + ".bad");
    EXPECT_EQ(b.files(), expected) << c.content;
    if (c.setAside) {
      EXPECT_EQ(b.file(c.name + ".bad"), c.content);
    }
    // Set aside until the next start.
    s.reset();
    b.open()->Load(2h);
    EXPECT_EQ(b.files(), (std::set<std::string>{"1-1.entry", "lock"})) << c.content;
  }
}

// Of a run's versions the newest whole one counts, whatever is wrong with the ones after it; the
// versions before it go only once it is known (it is flushed first).
TEST(SpoolLoad, NewestWholeVersionOfARunCounts) {
  const std::string res = R"({"id":"c"})";
  struct File {
    std::string name;
    std::string content;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::vector<std::string> results;     // ids found
    std::vector<std::string> cutShort;    // ids, with their output after "="
    std::vector<std::string> notStarted;  // ids
    std::set<std::string> left;           // the files afterwards, the lock aside
    std::vector<std::string> lines;       // after "level=WARN msg="
  };
  const std::string torn = result("c", kT0, res);
  const std::vector<Case> cases = {
      {"empty newest",
       {{"3-4.entry", running("c", kT0, kT0 + 1, "out")}, {"3-6.entry", ""}},
       {},
       {"c=out"},
       {},
       {"3-4.entry", "3-6.entry.bad"},
       {R"("spool file set aside" file=3-6.entry reason=unparseable error="kein zeilenende nach dem kopf")"}},
      {"torn newest",
       {{"3-4.entry", record("c", kT0, "waiting")},
        {"3-5.entry", running("c", kT0, kT0 + 1)},
        {"3-6.entry", torn.substr(0, torn.size() - 3)}},
       {},
       {"c="},
       {},
       {"3-5.entry", "3-6.entry.bad"},
       {R"("spool file set aside" file=3-6.entry reason=checksum)"}},
      {"nothing after the arrival is whole",
       {{"3-4.entry", record("c", kT0, "waiting")},
        {"3-5.entry", ""},
        {"3-6.entry", torn.substr(0, 40)}},
       {},
       {},
       {"c"},
       {"3-4.entry", "3-5.entry.bad", "3-6.entry.bad"},
       {R"("spool file set aside" file=3-6.entry reason=unparseable error="kein zeilenende nach dem kopf")",
        R"("spool file set aside" file=3-5.entry reason=unparseable error="kein zeilenende nach dem kopf")"}},
      {"only an old version, of an earlier agent",
       {{"3-5.entry", oldHeader("c", kT0) + res}},
       {"c"},
       {},
       {},
       {"3-5.entry"},
       {}},
      {"old running record of an earlier agent",
       {{"3-5.entry",
         oldHeader("c", kT0, R"(,"state":"running","started":)" + std::to_string(kT0)) + "out"}},
       {},
       {"c=out"},
       {},
       {"3-5.entry"},
       {}},
      {"whole newest: older ones go, broken or not",
       {{"3-4.entry", ""}, {"3-5.entry", running("c", kT0, kT0 + 1)}, {"3-9.entry", torn}},
       {"c"},
       {},
       {},
       {"3-9.entry"},
       {}},
      {"mixed agent ids",
       {{"3-4.entry", running("c", kT0, kT0 + 1, "mine")},
        {"3-5.entry", record("c", kT0, "result", res, "", "agent-0")},
        {"4-2.entry", record("d", kT0, "result", res, "", "agent-0")}},
       {},
       {"c=mine"},
       {},
       {"3-4.entry"},
       {R"("spool file removed" file=3-5.entry reason="other agent id" agent_id=agent-0)",
        R"("spool file removed" file=4-2.entry reason="other agent id" agent_id=agent-0)"}},
  };
  for (const Case& c : cases) {
    Bed b;
    std::filesystem::create_directory(b.options.dir);
    for (const File& f : c.files) test::WriteFile(b.options.dir + "/" + f.name, f.content, 0600);
    auto s = b.open();
    const Found found = s->Load(2h);
    std::vector<std::string> results, cutShort, notStarted;
    for (const Kept& k : found.results) {
      results.push_back(k.id);
      EXPECT_EQ(k.result, res) << c.name;
    }
    for (const CutShort& k : found.cutShort) cutShort.push_back(k.id + "=" + k.output);
    for (const NotStarted& k : found.notStarted) notStarted.push_back(k.id);
    EXPECT_EQ(results, c.results) << c.name;
    EXPECT_EQ(cutShort, c.cutShort) << c.name;
    EXPECT_EQ(notStarted, c.notStarted) << c.name;
    std::set<std::string> left = c.left;
    left.insert("lock");
    EXPECT_EQ(b.files(), left) << c.name;
    std::vector<std::string> lines;
    for (const std::string& l : c.lines) lines.push_back("level=WARN msg=" + l);
    EXPECT_EQ(b.lines.Take(), lines) << c.name;
  }
}

// 256 results at most; the records of commands that run or wait for their turn do not count
// against that (a flood of commands, each acknowledged to the broker, keeps them all) and are
// never dropped.
TEST(SpoolBounds, OldestResultGoesWhenTheCountIsReached) {
  Bed b;  // the default limit of 256 entries
  auto s = b.open();
  const Key run = s->Arrived("running");  // the oldest, but the command is still running
  s->Started(run);
  s->Flush(run);
  for (int i = 0; i < 300; ++i) s->Arrived("waiting" + std::to_string(i));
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
  EXPECT_EQ(b.file("1-3.entry"), running("running", kT0, kT0));
}

// A running command's output snapshot is what gives way when the bytes run short, never a
// result still waiting for the broker.
TEST(SpoolBounds, ProgressSnapshotNeverPushesOutAResult) {
  Bed b;
  const std::string body(1000, 'b');
  const auto resultSize = static_cast<std::int64_t>(result("rN", kT0, body).size());
  const auto recordSize = static_cast<std::int64_t>(running("c", kT0, kT0, "", true).size());
  b.options.maxBytes = 2 * resultSize + recordSize + 100;
  auto s = b.open();
  const Key cmd = s->Arrived("c");
  s->Started(cmd);
  s->Flush(cmd);
  for (std::string id : {"r1", "r2"}) s->Finished(s->Reserve(), id, body);
  s->Progress(cmd, std::string(5000, 'o'), 5000);
  EXPECT_TRUE(b.lines.Take().empty());
  s->Flush(cmd);
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-8.entry", "4-5.entry", "6-7.entry", "lock"}));
  // What fits of the output, and the mark that there was more.
  const std::string file = b.file("1-8.entry");
  const std::string kept = file.substr(file.find('\n') + 1);
  EXPECT_EQ(file, running("c", kT0, kT0, kept, true));
  EXPECT_EQ(kept, std::string(kept.size(), 'o'));
  EXPECT_GE(kept.size(), 90u);
  EXPECT_LE(std::ssize(file), b.options.maxBytes - 2 * resultSize);
}

TEST(SpoolBounds, OldestResultsGoWhenTheBytesWouldExceedTheLimit) {
  Bed b;
  const std::string body(1000, 'b');
  const auto headerSize = static_cast<std::int64_t>(result("rN", kT0, body).size() - body.size());
  const auto size = headerSize + static_cast<std::int64_t>(body.size());
  b.options.maxBytes = 3 * size;
  auto s = b.open();
  for (std::string id : {"r1", "r2", "r3"}) s->Finished(s->Reserve(), id, body);
  EXPECT_TRUE(b.lines.Take().empty());
  // Twice the size: both of the oldest go.
  s->Finished(s->Reserve(), "r4",
              body + body.substr(0, body.size() - headerSize) + std::string(headerSize, 'b'));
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

// A spool nearly full of results, a running command's output taking the rest: every further
// record of a command (an arrival, a start, a progress report) is kept without output, beyond
// the limit if need be, and no result is pushed out for it.
TEST(SpoolBounds, CommandRecordsWithNoRoomLeftAreKeptWithoutOutput) {
  const std::string body(1000, 'b');
  const auto resultSize = static_cast<std::int64_t>(result("rN", kT0, body).size());
  struct Case {
    std::string name;
    std::function<void(Spool&, Key running)> step;
    std::string newest;  // the record the step leaves, as a file
  };
  const std::vector<Case> cases{
      {"arrival", [](Spool& s, Key) { s.Arrived("next"); }, record("next", kT0, "waiting")},
      {"start of the next",
       [](Spool& s, Key) {
         const Key next = s.Arrived("next");
         s.Started(next);
       },
       running("next", kT0, kT0)},
      {"progress of the running one",
       [](Spool& s, Key run) {
         s.Arrived("next");
         s.Progress(run, std::string(9000, 'p'), 9000);
       },
       running("c", kT0, kT0, "", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    // Room for the results, the running command's record and a few bytes of its output.
    b.options.maxBytes = 2 * resultSize + std::ssize(running("c", kT0, kT0, "", true)) + 10;
    auto s = b.open();
    const Key run = s->Arrived("c");
    s->Started(run);
    for (std::string id : {"r1", "r2"}) s->Finished(s->Reserve(), id, body);
    // Cut to fill the spool exactly: any further record is more than the limit.
    s->Progress(run, std::string(5000, 'o'), 5000);
    ASSERT_TRUE(b.file("1-8.entry").ends_with("o")) << b.file("1-8.entry");
    b.lines.Take();
    c.step(*s, run);
    EXPECT_TRUE(b.lines.Take().empty());
    std::set<std::string> found;
    for (const std::string& name : b.files()) {
      if (name != "lock") found.insert(b.file(name));
    }
    EXPECT_TRUE(found.contains(c.newest));
    EXPECT_TRUE(found.contains(result("r1", kT0, body)));
    EXPECT_TRUE(found.contains(result("r2", kT0, body)));
  }
}

// Only a result that is on the disk counts as kept: one whose write failed, one too large for the
// spool and one pushed out by newer ones are not, and those pushed out are told once.
TEST(SpoolBounds, ResultsHeldAreThoseOnTheDisk) {
  Bed b;
  const std::string body(1000, 'b');
  // Two results and a command's record.
  b.options.maxBytes = 2 * static_cast<std::int64_t>(result("rN", kT0, body).size()) + 500;
  auto s = b.open();
  const Key r1 = s->Reserve();
  EXPECT_TRUE(s->Finished(r1, "r1", body));
  EXPECT_TRUE(s->HoldsResult(r1));
  const Key waiting = s->Arrived("w");
  EXPECT_TRUE(s->HoldsWaiting(waiting));
  EXPECT_FALSE(s->HoldsResult(waiting));
  s->Started(waiting);
  EXPECT_FALSE(s->HoldsWaiting(waiting));
  const Key huge = s->Reserve();
  EXPECT_FALSE(s->Finished(huge, "huge", std::string(10000, 'h')));
  EXPECT_FALSE(s->HoldsResult(huge));
  EXPECT_TRUE(s->TakeEvicted().empty());
  const Key r2 = s->Reserve();
  const Key r3 = s->Reserve();
  EXPECT_TRUE(s->Finished(r2, "r2", body));
  EXPECT_TRUE(s->Finished(r3, "r3", body));
  EXPECT_FALSE(s->HoldsResult(r1));
  EXPECT_TRUE(s->HoldsResult(r2));
  EXPECT_EQ(s->TakeEvicted(), std::vector<Key>{r1});
  EXPECT_TRUE(s->TakeEvicted().empty());
}

// A waiting record proves that its command never started only within the boot that wrote it:
// after another boot its start may have been lost with the last second before a power cut.
TEST(SpoolLoad, WaitingRecordIsCertainOnlyInTheBootThatWroteIt) {
  struct Case {
    std::string name;
    std::string file;
    bool certain;
  };
  const std::vector<Case> cases{
      {"this boot", record("w", kT0, "waiting"), true},
      {"another boot", record("w", kT0, "waiting", {}, {}, "agent-1", "other-boot"), false},
      {"an earlier agent, no boot id", record("w", kT0, "waiting", {}, {}, "agent-1", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    std::filesystem::create_directory(b.options.dir);
    test::WriteFile(b.options.dir + "/3-4.entry", c.file);
    const Found found = b.open()->Load(2h);
    ASSERT_EQ(found.notStarted.size(), 1u);
    EXPECT_EQ(found.notStarted[0].id, "w");
    EXPECT_EQ(found.notStarted[0].certain, c.certain);
  }
}

// The real files, with a flush that fails on demand.
class FlakyFiles final : public Files {
 public:
  bool failSync = false;
  std::vector<std::string> List(const std::string& dir) override { return real_->List(dir); }
  Expected<std::string> Read(const std::string& path) override { return real_->Read(path); }
  Status Write(const std::string& path, std::span<const std::string_view> parts) override {
    return real_->Write(path, parts);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return real_->Rename(from, to);
  }
  Status Unlink(const std::string& path) override { return real_->Unlink(path); }
  Status SyncFile(const std::string& path) override {
    if (failSync) return Fail("sync " + path + ": input/output error");
    return real_->SyncFile(path);
  }
  Status SyncDir(const std::string& dir) override {
    if (failSync) return Fail("sync " + dir + ": input/output error");
    return real_->SyncDir(dir);
  }

 private:
  std::shared_ptr<Files> real_ = RealFiles();
};

// A flush that fails is told once for the record and leaves every version where it is, tracked:
// a later flush that succeeds removes them, and so does the record's removal. At start, too.
TEST(SpoolFlush, FailedFlushIsToldOnceAndRetriedLater) {
  Bed b;
  std::filesystem::create_directory(b.options.dir);
  auto files = std::make_shared<FlakyFiles>();
  b.options.files = files;
  auto s = b.open();
  const Key cmd = s->Arrived("c");
  s->Started(cmd);
  files->failSync = true;
  EXPECT_FALSE(s->Flush(cmd));
  s->Progress(cmd, "out", 3);
  EXPECT_FALSE(s->Flush(cmd));
  const std::string warn = "level=WARN msg=\"spool flush failed\" id=c file=" + b.options.dir;
  auto lines = b.lines.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            warn + "/1-3.entry error=\"sync " + b.options.dir + "/1-3.entry: input/output error\"");
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-2.entry", "1-3.entry", "1-4.entry"}));
  files->failSync = false;
  EXPECT_TRUE(s->Flush(cmd));
  EXPECT_EQ(b.files(), std::set<std::string>{"1-4.entry"});

  // At start: the versions before the one that counts stay while it cannot be flushed, and go
  // with its record.
  s->Finished(cmd, "c", "{}");
  s.reset();
  files->failSync = true;
  auto next = b.open();
  const Found found = next->Load(2h);
  ASSERT_EQ(found.results.size(), 1u);
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-4.entry", "1-5.entry"}));
  lines = b.lines.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(warn + "/1-5.entry")) << lines[0];
  next->Remove(found.results[0].key);
  EXPECT_TRUE(b.files().empty());
  EXPECT_TRUE(next->RemovalsPending());
  EXPECT_FALSE(next->FlushRemovals());
  files->failSync = false;
  EXPECT_TRUE(next->FlushRemovals());
  EXPECT_FALSE(next->RemovalsPending());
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

using test::PrivateMounts;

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
  const Key key = s->Arrived("c1");
  s->Started(key);
  s->Progress(key, "out", 3);
  s->Finished(key, "c1", "{}");
  s->Finished(s->Reserve(), "c2", "{}");
  s->Remove(1);
  const auto lines = b.lines.Take();
  ASSERT_EQ(lines.size(), 1u);
  // Every version is written under its final name.
  EXPECT_EQ(lines[0],
            "level=WARN msg=\"spool not writable - results kept in memory only\" error=\"open " +
                dir + "/2-3.entry: read-only file system\"");
  EXPECT_EQ(b.files(), (std::set<std::string>{"1-1.entry", "lock"}));
  ::umount2(dir.c_str(), MNT_DETACH);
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
  s->Finished(s->Arrived("c1"), "c1", "{}");
  EXPECT_EQ(b.lines.Take(),
            std::vector<std::string>{"level=WARN msg=\"spool not writable - results kept in memory "
                                     "only\" error=\"open " +
                                     dir + "/lock: read-only file system\""});
  EXPECT_TRUE(b.files().empty());
  ::umount2(dir.c_str(), MNT_DETACH);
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
      "/";
  s->Finished(s->Reserve(), "big1", big);
  s->Finished(s->Reserve(), "big2", big);
  auto lines = b.lines.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], warnPrefix + "1-2.entry: no space left on device\"");
  // No partial file is left behind.
  EXPECT_EQ(b.files(), std::set<std::string>{"lock"});

  s->Finished(s->Reserve(), "small", "{}");
  EXPECT_TRUE(b.lines.Take().empty());
  EXPECT_EQ(b.files(), (std::set<std::string>{"5-6.entry", "lock"}));
  s->Finished(s->Reserve(), "big3", big);
  lines = b.lines.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], warnPrefix + "7-8.entry: no space left on device\"");

  // A progress report that does not fit leaves the record before it; a result that does not
  // fit takes the command's record with it (it would tell of a command still running).
  const Key cmd = s->Arrived("cmd");
  s->Started(cmd);
  s->Progress(cmd, big, 100000);
  EXPECT_EQ(b.lines.Take().size(), 1u);
  EXPECT_EQ(b.files(), (std::set<std::string>{"5-6.entry", "9-10.entry", "9-11.entry", "lock"}));
  s->Progress(cmd, "small", 5);
  s->Flush(cmd);
  EXPECT_EQ(b.files(), (std::set<std::string>{"5-6.entry", "9-13.entry", "lock"}));
  s->Finished(cmd, "cmd", big);
  EXPECT_EQ(b.lines.Take().size(), 1u);
  EXPECT_EQ(b.files(), (std::set<std::string>{"5-6.entry", "lock"}));
  ::umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace zud::spool
