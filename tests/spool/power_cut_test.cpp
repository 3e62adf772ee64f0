// The spool's file protocol against power cuts: a model of a file system that loses power at any
// step of a scripted run of commands, and what the next start makes of what is left; also the
// process alone ended at any step (the files exactly as written, the same boot), and a disk whose
// flushes fail now and then.
//
// ZUD_POWER_CUTS=<n> makes n cuts instead of 1,000 (the long form).

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "spool/spool.hpp"

namespace zud::spool {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// A file system that loses power: what a flush guaranteed stays; the changes to names (made,
// renamed, removed) come back in the order they were made, every one up to the last flush of
// the directory and any number of those after it; a file whose data was never flushed comes
// back whole, empty, cut short or with its tail zeroed.
class ModelDisk final : public Files {
 public:
  using Image = std::map<std::string, std::string>;  // name -> content

  explicit ModelDisk(const Image& boot = {}) {
    for (const auto& [name, data] : boot) {
      inodes_.push_back({data, true});
      base_[name] = names_[name] = inodes_.size() - 1;
    }
  }

  // Called before every step (a call that changes or flushes anything), with its number.
  std::function<void(int step)> beforeStep;
  // Whether a flush fails (nothing is then flushed); none: every flush succeeds.
  std::function<bool()> failFlush;
  int Steps() const { return steps_; }

  // What a cut now leaves on the disk.
  Image Cut(std::mt19937_64& rng) const {
    std::uniform_int_distribution<std::size_t> kept(durable_, ops_.size());
    std::map<std::string, std::size_t> names = base_;
    for (std::size_t i = 0, n = kept(rng); i < n; ++i) {
      const Op& op = ops_[i];
      if (op.kind == Op::Link) names[op.name] = op.inode;
      if (op.kind == Op::Unlink) names.erase(op.name);
      if (op.kind == Op::Rename) {
        names[op.to] = names.at(op.name);
        names.erase(op.name);
      }
    }
    Image image;
    for (const auto& [name, inode] : names) {
      const Inode& in = inodes_[inode];
      std::string data = in.data;
      if (!in.synced) {
        std::uniform_int_distribution<std::size_t> at(0, data.size());
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
          case 0:
            break;  // whole after all
          case 1:
            data.clear();
            break;
          case 2:
            data.resize(at(rng));
            break;
          default:
            std::fill(data.begin() + static_cast<std::ptrdiff_t>(at(rng)), data.end(), '\0');
        }
      }
      image[name] = std::move(data);
    }
    return image;
  }

  Image Now() const {
    Image image;
    for (const auto& [name, inode] : names_) image[name] = inodes_[inode].data;
    return image;
  }

  std::vector<std::string> List(const std::string&) override {
    std::vector<std::string> out;
    for (const auto& [name, inode] : names_) out.push_back(name);
    return out;
  }
  Expected<std::string> Read(const std::string& path) override {
    const auto it = names_.find(base(path));
    if (it == names_.end()) return Fail("no such file");
    return inodes_[it->second].data;
  }
  Status Write(const std::string& path, std::span<const std::string_view> parts) override {
    step();
    if (names_.contains(base(path))) return Fail("file exists");
    std::string data;
    for (std::string_view p : parts) data += p;
    inodes_.push_back({std::move(data), false});
    names_[base(path)] = inodes_.size() - 1;
    ops_.push_back({Op::Link, base(path), {}, inodes_.size() - 1});
    return {};
  }
  Status Rename(const std::string& from, const std::string& to) override {
    step();
    const auto it = names_.find(base(from));
    if (it == names_.end()) return Fail("no such file");
    names_[base(to)] = it->second;
    names_.erase(base(from));
    ops_.push_back({Op::Rename, base(from), base(to), 0});
    return {};
  }
  Status Unlink(const std::string& path) override {
    step();
    if (names_.erase(base(path)) != 0) ops_.push_back({Op::Unlink, base(path), {}, 0});
    return {};
  }
  Status SyncFile(const std::string& path) override {
    step();
    if (failFlush && failFlush()) return Fail("sync: input/output error");
    const auto it = names_.find(base(path));
    if (it == names_.end()) return Fail("no such file");
    inodes_[it->second].synced = true;
    return {};
  }
  Status SyncDir(const std::string&) override {
    step();
    if (failFlush && failFlush()) return Fail("sync: input/output error");
    durable_ = ops_.size();
    return {};
  }

 private:
  struct Inode {
    std::string data;
    bool synced = false;  // written once, so flushed means whole
  };
  struct Op {
    enum Kind { Link, Unlink, Rename } kind;
    std::string name, to;
    std::size_t inode;
  };
  static std::string base(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  void step() {
    if (beforeStep) beforeStep(steps_);
    ++steps_;
  }

  std::vector<Inode> inodes_;
  std::map<std::string, std::size_t> base_;   // the directory at boot
  std::map<std::string, std::size_t> names_;  // as the process sees it
  std::vector<Op> ops_;                       // since boot
  std::size_t durable_ = 0;                   // ops_ up to here are on the disk
  int steps_ = 0;
};

constexpr std::int64_t kT0 = 1797469200000000;
const std::string kDir = "/spool";
const std::string kBoot = "boot-1";

// What had happened to one command, as the agent knew it.
struct Truth {
  std::string id;
  bool arrived = false;  // recorded as waiting
  bool started = false;
  bool finished = false;
  bool delivered = false;       // acknowledged: its records removed
  bool removalFlushed = false;  // and their removal made durable
  bool startFlushed = false;
  bool resultFlushed = false;
  bool arrivalFlushed = false;
  std::string result;
};

// The agent's use of the spool over a scripted run: commands arrive, wait, run, report progress
// and end; results are acknowledged at once or wait through an outage; every record still
// current a second after it was written is flushed, as the agent's timer thread does it.
class Script {
 public:
  Script(ModelDisk& disk) : wall_(kT0) {
    Options o;
    o.dir = kDir;
    o.files = std::shared_ptr<Files>(&disk, [](Files*) {});
    o.clock = [this] { return std::chrono::system_clock::time_point(microseconds(wall_)); };
    o.bootId = kBoot;
    spool_ = *Spool::Open(o, "agent-1", std::make_shared<log::Logger>([](std::string_view) {}));
    spool_->Load(2h);
  }

  void Run() {
    arrive("c1");
    start("c1");
    advance(300ms);
    finish("c1", "r1 done");
    advance(50ms);
    ack("c1");
    arrive("c2");
    arrive("c3");
    start("c2");
    advance(2s);
    progress("c2", "a", 1);
    advance(500ms);
    progress("c2", "ab", 2);
    advance(2s);
    arrive("c4");
    finish("c4", "c4 cancelled while it waited");
    advance(100ms);
    ack("c4");
    // The broker is away from here on.
    finish("c2", "r2 " + std::string(3000, '2'));
    advance(1500ms);
    start("c3");
    advance(200ms);
    finish("c3", "r3 quick");
    advance(3s);
    arrive("c5");
    start("c5");
    progress("c5", "x", 1);
    advance(1200ms);
    finish("r6", "r6 in place of one the broker refused");
    advance(2s);
    // The broker is back.
    ack("c2");
    arrive("c7");
    advance(10ms);
    progress("c5", std::string(5000, 'y'), 9000);
    advance(500ms);
    finish("c5", "r5");
    advance(400ms);
    ack("c3");
    advance(2s);
  }

  std::map<Key, Truth> truth;

 private:
  Key key(const std::string& id) {
    for (auto& [k, t] : truth) {
      if (t.id == id) return k;
    }
    const Key k = spool_->Reserve();
    truth[k].id = id;
    return k;
  }
  void later(Key k) { flushes_.emplace(wall_ + 1000000, k); }
  void arrive(const std::string& id) {
    const Key k = spool_->Arrived(id);
    truth[k].id = id;
    truth[k].arrived = true;
    later(k);
  }
  void start(const std::string& id) {
    const Key k = key(id);
    spool_->Started(k);
    truth[k].started = true;
    later(k);
  }
  void progress(const std::string& id, const std::string& out, std::int64_t total) {
    const Key k = key(id);
    spool_->Progress(k, out, total);
    later(k);
  }
  void finish(const std::string& id, const std::string& result) {
    const Key k = key(id);
    spool_->Finished(k, id, result);
    truth[k].finished = true;
    truth[k].result = result;
    later(k);
  }
  void ack(const std::string& id) {
    const Key k = key(id);
    truth[k].delivered = true;
    spool_->Remove(k);
    flushes_.emplace(wall_ + 1000000, kRemovals);
  }
  void advance(std::chrono::microseconds d) {
    const std::int64_t until = wall_ + d.count();
    while (!flushes_.empty() && flushes_.begin()->first <= until) {
      const auto [at, k] = *flushes_.begin();
      flushes_.erase(flushes_.begin());
      wall_ = at;
      if (k == kRemovals) {
        // As the agent does it: the removals made so far, a second after the first of them.
        std::vector<Key> removed;
        for (auto& [key, t] : truth) {
          if (t.delivered && !t.removalFlushed) removed.push_back(key);
        }
        if (!spool_->FlushRemovals()) {
          flushes_.emplace(wall_ + 1000000, kRemovals);
          continue;
        }
        for (Key key : removed) truth[key].removalFlushed = true;
        continue;
      }
      Truth before = truth[k];
      if (!spool_->Flush(k)) {
        // Tried again later, as the agent does it.
        flushes_.emplace(wall_ + 1000000, k);
        continue;
      }
      if (before.delivered) continue;
      Truth& t = truth[k];
      t.arrivalFlushed = true;
      t.startFlushed = t.startFlushed || before.started;
      t.resultFlushed = t.resultFlushed || before.finished;
    }
    wall_ = until;
  }

  // In flushes_: the removals' flush, not a record's.
  static constexpr Key kRemovals = 0;
  std::int64_t wall_;
  std::shared_ptr<Spool> spool_;
  std::multimap<std::int64_t, Key> flushes_;
};

int cutsWanted() {
  const char* n = std::getenv("ZUD_POWER_CUTS");
  return n ? std::max(1, std::atoi(n)) : 1000;
}

// How a run ends.
enum class End {
  PowerCut,     // the disk keeps what a flush guaranteed; the next start is in another boot
  ProcessEnds,  // the files exactly as written; the next start is in the same boot
};

// What a start makes of the spool: id -> the answer it gives ("result <payload>", "cut short",
// "not started", "unknown").
std::map<std::string, std::string> answers(const Found& found, const std::string& where) {
  std::map<std::string, std::string> answer;
  const auto told = [&](const std::string& id, std::string what) {
    EXPECT_FALSE(answer.contains(id)) << where << ": " << id << " answered twice";
    answer[id] = std::move(what);
  };
  for (const Kept& k : found.results) told(k.id, "result " + k.result);
  for (const CutShort& c : found.cutShort) told(c.id, "cut short");
  for (const NotStarted& n : found.notStarted) told(n.id, n.certain ? "not started" : "unknown");
  return answer;
}

// A start on `disk`, a minute after the run, in the given boot.
struct Start {
  std::shared_ptr<Spool> spool;
  Found found;
};
Start startOn(ModelDisk& disk, const std::string& bootId) {
  Options o;
  o.dir = kDir;
  o.files = std::shared_ptr<Files>(&disk, [](Files*) {});
  o.clock = [] { return std::chrono::system_clock::time_point(microseconds(kT0 + 60000000)); };
  o.bootId = bootId;
  auto spool = Spool::Open(o, "agent-1", std::make_shared<log::Logger>([](std::string_view) {}));
  EXPECT_TRUE(spool.has_value());
  if (!spool) return {};
  Found found = (*spool)->Load(2h);
  return {*spool, std::move(found)};
}

// No answer claims more than the records prove, none comes twice, and nothing that waited is
// lost: after a power cut or a process that ended at any step, on a disk whose flushes always
// work, and on one where one flush in five fails.
TEST(PowerCut, NothingThatWaitedIsLostAndEveryAnswerIsTrue) {
  int steps = 0;
  {
    ModelDisk disk;
    Script script(disk);
    script.Run();
    steps = disk.Steps();
  }
  ASSERT_GT(steps, 50);
  const int cuts = cutsWanted();
  int shouldSurvive = 0, survived = 0, answered = 0, unknown = 0, saidMore = 0, twice = 0;
  for (int run = 0; run < cuts; ++run) {
    const int cutAt = run % (steps + 1);
    const End end = run % 3 == 2 ? End::ProcessEnds : End::PowerCut;
    const bool flaky = run % 2 == 1;
    std::mt19937_64 rng(static_cast<std::uint64_t>(run));
    std::mt19937_64 failures(static_cast<std::uint64_t>(run) + 7);
    ModelDisk disk;
    if (flaky) {
      disk.failFlush = [&] { return std::uniform_int_distribution<int>(0, 4)(failures) == 0; };
    }
    Script script(disk);
    std::optional<ModelDisk::Image> image;
    std::map<Key, Truth> truth;
    const auto endHere = [&] {
      image = end == End::PowerCut ? disk.Cut(rng) : disk.Now();
      truth = script.truth;
    };
    disk.beforeStep = [&](int step) {
      if (step == cutAt && !image) endHere();
    };
    script.Run();
    if (!image) endHere();
    const std::string where = Format("run %d, %s before step %d of %d%s", run,
                                     end == End::PowerCut ? "power cut" : "process ended", cutAt,
                                     steps, flaky ? ", failing flushes" : "");

    // The next start, on what was left: in another boot after a power cut.
    ModelDisk after(*image);
    const Start start = startOn(after, end == End::PowerCut ? "boot-2" : kBoot);
    const std::map<std::string, std::string> answer = answers(start.found, where);
    answered += static_cast<int>(answer.size());

    for (const auto& [key, t] : truth) {
      const auto it = answer.find(t.id);
      const std::string a = it == answer.end() ? "" : it->second;
      const std::string at = where + ": " + t.id + " -> " + (a.empty() ? "none" : a);
      unknown += a == "unknown" ? 1 : 0;
      // What an answer claims: a result, a start, no start.
      bool true_ = true;
      if (a.starts_with("result ")) {
        true_ = t.finished && a == "result " + t.result;
      } else if (a == "cut short") {
        true_ = t.started;  // never "ran" for one that never started
      } else if (a == "not started") {
        true_ = !t.started;  // never "did not run" for one that did
      }
      EXPECT_TRUE(true_) << at;
      saidMore += true_ ? 0 : 1;
      // A result already delivered whose removal is on the disk is never answered again; after
      // the process alone ended, at most by the same result (its removal had not come yet).
      if (t.delivered && (t.removalFlushed || end == End::ProcessEnds)) {
        const bool again = !a.empty() && !(end == End::ProcessEnds && a == "result " + t.result);
        EXPECT_FALSE(again) << at;
        twice += again ? 1 : 0;
      }
      if (t.delivered) continue;
      // What must survive: a flushed result (after a power cut), every record (the process).
      if (t.finished && (t.resultFlushed || end == End::ProcessEnds)) {
        ++shouldSurvive;
        if (a == "result " + t.result) ++survived;
        EXPECT_EQ(a, "result " + t.result) << at;
      } else if (t.started && (t.startFlushed || end == End::ProcessEnds)) {
        EXPECT_TRUE(a == "cut short" || a.starts_with("result ")) << at;
      } else if (end == End::ProcessEnds && t.arrived) {
        EXPECT_EQ(a, t.started ? "cut short" : "not started") << at;
      } else if (t.arrivalFlushed) {
        EXPECT_FALSE(a.empty()) << at;
      }
    }
    // What the start found stays found: loading again, even after a power cut, tells the same
    // (a command not started is no longer proven so after that cut).
    std::mt19937_64 again(static_cast<std::uint64_t>(run) + 1);
    ModelDisk second(after.Cut(again));
    std::map<std::string, std::string> expected = answer;
    for (auto& [id, a] : expected) {
      if (a == "not started") a = "unknown";
    }
    EXPECT_EQ(answers(startOn(second, "boot-3").found, where), expected) << where;
    // The results it found are delivered: none of their versions is left to answer them again.
    for (const Kept& k : start.found.results) start.spool->Remove(k.key);
    ModelDisk delivered(after.Now());
    for (const auto& [id, a] : answers(startOn(delivered, "boot-3").found, where)) {
      EXPECT_FALSE(a.starts_with("result ")) << where << ": " << id << " -> " << a;
      EXPECT_FALSE(answer.contains(id) && answer.at(id).starts_with("result "))
          << where << ": " << id << " answered again after delivery: " << a;
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "power cuts and ends: " << cuts << " over " << steps << " steps, " << answered
            << " answers (" << unknown << " not known whether the command ran), said more than "
            << "the records proved: " << saidMore << ", answered again after delivery: " << twice
            << ", results that should have survived: " << shouldSurvive
            << ", survived: " << survived << "\n";
}

}  // namespace
}  // namespace zud::spool
