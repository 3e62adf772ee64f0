// The spool's file protocol against power cuts: a model of a file system that loses power at any
// step of a scripted run of commands, and what the next start makes of what is left.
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
    const auto it = names_.find(base(path));
    if (it == names_.end()) return Fail("no such file");
    inodes_[it->second].synced = true;
    return {};
  }
  Status SyncDir(const std::string&) override {
    step();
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

// What had happened to one command, as the agent knew it.
struct Truth {
  std::string id;
  bool started = false;
  bool finished = false;
  bool delivered = false;  // acknowledged: its records removed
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
    truth[k].finished = true;
    truth[k].result = result;
    spool_->Finished(k, id, result);
    later(k);
  }
  void ack(const std::string& id) {
    const Key k = key(id);
    truth[k].delivered = true;
    spool_->Remove(k);
  }
  void advance(std::chrono::microseconds d) {
    const std::int64_t until = wall_ + d.count();
    while (!flushes_.empty() && flushes_.begin()->first <= until) {
      const auto [at, k] = *flushes_.begin();
      flushes_.erase(flushes_.begin());
      wall_ = at;
      Truth before = truth[k];
      spool_->Flush(k);
      if (before.delivered) continue;
      Truth& t = truth[k];
      t.arrivalFlushed = true;
      t.startFlushed = t.startFlushed || before.started;
      t.resultFlushed = t.resultFlushed || before.finished;
    }
    wall_ = until;
  }

  std::int64_t wall_;
  std::shared_ptr<Spool> spool_;
  std::multimap<std::int64_t, Key> flushes_;
};

int cutsWanted() {
  const char* n = std::getenv("ZUD_POWER_CUTS");
  return n ? std::max(1, std::atoi(n)) : 1000;
}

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
  int shouldSurvive = 0, survived = 0, answers = 0;
  for (int run = 0; run < cuts; ++run) {
    const int cutAt = run % (steps + 1);
    std::mt19937_64 rng(static_cast<std::uint64_t>(run));
    ModelDisk disk;
    Script script(disk);
    std::optional<ModelDisk::Image> image;
    std::map<Key, Truth> truth;
    disk.beforeStep = [&](int step) {
      if (step != cutAt) return;
      image = disk.Cut(rng);
      truth = script.truth;
    };
    script.Run();
    if (!image) {
      image = disk.Cut(rng);
      truth = script.truth;
    }
    const std::string where = Format("run %d, cut before step %d of %d", run, cutAt, steps);

    // The next start, on what the cut left.
    ModelDisk after(*image);
    Options o;
    o.dir = kDir;
    o.files = std::shared_ptr<Files>(&after, [](Files*) {});
    o.clock = [] { return std::chrono::system_clock::time_point(microseconds(kT0 + 60000000)); };
    auto spool = Spool::Open(o, "agent-1", std::make_shared<log::Logger>([](std::string_view) {}));
    ASSERT_TRUE(spool.has_value()) << where;
    const Found found = (*spool)->Load(2h);

    std::map<std::string, std::string> answer;  // id -> what the restart tells the server
    const auto told = [&](const std::string& id, std::string what) {
      EXPECT_FALSE(answer.contains(id)) << where << ": " << id << " answered twice";
      answer[id] = std::move(what);
      ++answers;
    };
    for (const Kept& k : found.results) told(k.id, "result " + k.result);
    for (const CutShort& c : found.cutShort) told(c.id, "cut short");
    for (const NotStarted& n : found.notStarted) told(n.id, "not started");

    for (const auto& [key, t] : truth) {
      const auto it = answer.find(t.id);
      const std::string a = it == answer.end() ? "" : it->second;
      const std::string at = where + ": " + t.id + " -> " + (a.empty() ? "none" : a);
      if (a.starts_with("result ")) {
        EXPECT_TRUE(t.finished) << at;
        EXPECT_EQ(a, "result " + t.result) << at;
      } else if (a == "cut short") {
        EXPECT_TRUE(t.started) << at;  // never "ran" for one that never started
        EXPECT_FALSE(t.finished && t.resultFlushed) << at;
      } else if (a == "not started") {
        EXPECT_FALSE(t.started && t.startFlushed) << at;
        EXPECT_FALSE(t.finished && t.resultFlushed) << at;
      }
      if (t.delivered) continue;
      if (t.finished && t.resultFlushed) {
        ++shouldSurvive;
        if (a == "result " + t.result) ++survived;
        EXPECT_EQ(a, "result " + t.result) << at;
      } else if (t.started && t.startFlushed) {
        EXPECT_TRUE(a == "cut short" || a.starts_with("result ")) << at;
      } else if (t.arrivalFlushed) {
        EXPECT_FALSE(a.empty()) << at;
      }
    }
    // What the start found stays found: loading again, even after another cut, tells the same.
    std::mt19937_64 again(static_cast<std::uint64_t>(run) + 1);
    ModelDisk second(after.Cut(again));
    o.files = std::shared_ptr<Files>(&second, [](Files*) {});
    auto reopened =
        Spool::Open(o, "agent-1", std::make_shared<log::Logger>([](std::string_view) {}));
    ASSERT_TRUE(reopened.has_value()) << where;
    const Found twice = (*reopened)->Load(2h);
    std::map<std::string, std::string> answerAgain;
    for (const Kept& k : twice.results) answerAgain[k.id] = "result " + k.result;
    for (const CutShort& c : twice.cutShort) answerAgain[c.id] = "cut short";
    for (const NotStarted& n : twice.notStarted) answerAgain[n.id] = "not started";
    EXPECT_EQ(answerAgain, answer) << where;
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "power cuts: " << cuts << " cuts over " << steps << " steps, " << answers
            << " answers, results that should have survived: " << shouldSurvive
            << ", survived: " << survived << "\n";
}

}  // namespace
}  // namespace zud::spool
