#include "safego/safego.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "safego/log_capture.hpp"

namespace zud::safego {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test::LogCapture;
using test::WithoutTime;

constexpr std::string_view kPanicPrefix =
    "level=ERROR msg=\"PANIC in background task recovered - the service keeps running\" ";

// A controllable monotonic clock for the 900 s window; starts an hour after the real clock
// and after every event recorded so far, so that earlier tests' events drop out of the window.
steady_clock::time_point Later() {
  steady_clock::time_point t = steady_clock::now();
  for (const PanicEvent& e : testsupport::Recent()) t = std::max(t, e.atMono);
  return t + 1h;
}

class FakeClock {
 public:
  FakeClock() : now_(Later()) {
    testsupport::SetClock([this] { return Now(); });
  }
  ~FakeClock() { testsupport::SetClock(nullptr); }
  steady_clock::time_point Now() const { return now_.load(); }
  void Advance(steady_clock::duration d) { now_.store(now_.load() + d); }

 private:
  std::atomic<steady_clock::time_point> now_;
};

// Reads a value written by the logger in %q form back into its bytes (the escapes a stack
// trace can contain).
std::string Unquote(std::string_view q) {
  std::string out;
  EXPECT_TRUE(q.size() >= 2 && q.front() == '"' && q.back() == '"') << q.substr(0, 40);
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    const char c = q[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        ADD_FAILURE() << "unexpected escape \\" << c;
        break;
    }
  }
  return out;
}

// Runs a task that throws `value` and returns the log line its guard wrote.
template <class V>
std::string PanicLine(const std::string& name, V value) {
  LogCapture log;
  EXPECT_FALSE(RunGuarded(name, [value] { throw value; }));
  const auto lines = log.Lines();
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? std::string() : WithoutTime(lines[0]);
}

TEST(SafegoTest, NormalEndLeavesNoTrace) {
  LogCapture log;
  const auto total = testsupport::Total();
  const auto recent = testsupport::Recent().size();
  bool ran = false;
  EXPECT_TRUE(RunGuarded("agent-cmd:ok", [&ran] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(testsupport::Total(), total);
  // A task that panics afterwards is logged alone: nothing from the first one came before it.
  EXPECT_FALSE(RunGuarded("agent-cmd:after", [] { throw std::runtime_error("later"); }));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("task=agent-cmd:after"), std::string::npos) << lines[0];
  EXPECT_EQ(testsupport::Total(), total + 1);
  EXPECT_EQ(testsupport::Recent().size(), recent + 1);
}

struct Odd {};

TEST(SafegoTest, PanicValueBecomesTheErrorText) {
  EXPECT_EQ(PanicLine("t1", std::runtime_error("boom")).substr(0, kPanicPrefix.size() + 25),
            std::string(kPanicPrefix) + "task=t1 error=boom stack=");
  const std::pair<std::string, std::string> cases[] = {
      {PanicLine("t2", Error("datei fehlt")), "task=t2 error=\"datei fehlt\" stack="},
      {PanicLine("t3", std::string("a text")), "task=t3 error=\"a text\" stack="},
      {PanicLine("t4", "c-text"), "task=t4 error=c-text stack="},
      {PanicLine("t5", 42), "task=t5 error=42 stack="},
      {PanicLine("t6", -7L), "task=t6 error=-7 stack="},
      {PanicLine("t7", Odd{}), "task=t7 error=\"ausnahme unbekannten typs\" stack="},
      {PanicLine("agent-watch:x y", std::logic_error("")),
       "task=\"agent-watch:x y\" error=\"\" stack="},
  };
  for (const auto& [line, want] : cases) {
    ASSERT_TRUE(line.starts_with(kPanicPrefix)) << line;
    EXPECT_EQ(line.substr(kPanicPrefix.size(), want.size()), want) << line;
  }
}

TEST(SafegoTest, PanicLineCarriesTheStackAsOneQuotedValue) {
  const std::string line = PanicLine("agent-cmd:7", std::runtime_error("boom"));
  const auto at = line.find(" stack=");
  ASSERT_NE(at, std::string::npos) << line;
  ASSERT_TRUE(line.ends_with("\"\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  const std::string stack = Unquote(std::string_view(line).substr(at + 7, line.size() - at - 8));
  // Frames of the task's thread, one per line, with symbols from the debug information.
  EXPECT_TRUE(stack.starts_with("0# ")) << stack;
  EXPECT_NE(stack.find("\n1# "), std::string::npos) << stack;
  EXPECT_NE(stack.find("zud::safego::"), std::string::npos) << stack;
}

TEST(SafegoTest, ProcessAndOtherTasksCarryOnAndTheNameCanBeReused) {
  LogCapture log;
  std::promise<void> survivorDone;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread survivor([&survivorDone, released] {
    EXPECT_TRUE(RunGuarded("survivor", [&survivorDone, released] {
      released.wait();
      survivorDone.set_value();
    }));
  });
  EXPECT_FALSE(RunGuarded("agent-cmd:1", [] { throw std::runtime_error("first"); }));
  EXPECT_EQ(log.Lines().size(), 1u);
  release.set_value();
  EXPECT_EQ(survivorDone.get_future().wait_for(10s), std::future_status::ready);
  survivor.join();

  bool again = false;
  EXPECT_TRUE(RunGuarded("agent-cmd:1", [&again] { again = true; }));
  EXPECT_TRUE(again);
}

TEST(SafegoTest, RunGuardedStaysOnTheCallingThread) {
  LogCapture log;
  const auto total = testsupport::Total();
  EXPECT_TRUE(RunGuarded("agent-cmd:fine", [] {}));
  EXPECT_EQ(testsupport::Total(), total);
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  EXPECT_FALSE(RunGuarded("agent-cmd:here", [&ranOn] {
    ranOn = std::this_thread::get_id();
    throw std::runtime_error("crashed in place");
  }));
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(testsupport::Total(), total + 1);
  const auto lines = log.WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string line = WithoutTime(lines[0]);
  const std::string want =
      std::string(kPanicPrefix) + "task=agent-cmd:here error=\"crashed in place\" stack=";
  EXPECT_EQ(line.substr(0, want.size()), want);
  // The trace is the caller's own stack, this test's frames included.
  EXPECT_NE(line.find("RunGuardedStaysOnTheCallingThread"), std::string::npos) << line;
}

TEST(SafegoTest, RecentListKeepsOnlyTheLast900Seconds) {
  LogCapture log;
  FakeClock clock;
  const auto total = testsupport::Total();
  RunGuarded("first", [] { throw std::runtime_error("a"); });
  clock.Advance(16min);
  RunGuarded("second", [] { throw std::runtime_error("b"); });
  const auto recent = testsupport::Recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].name, "second");
  EXPECT_EQ(recent[0].atMono, clock.Now());
  EXPECT_EQ(testsupport::Total(), total + 2);
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(SafegoTest, EventExactly900SecondsOldIsRemovedOneSecondYoungerStays) {
  LogCapture log;
  FakeClock clock;
  Record("a");
  clock.Advance(899s);
  Record("b");
  auto recent = testsupport::Recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].name, "a");
  EXPECT_EQ(recent[1].name, "b");

  clock.Advance(1s);  // "a" is now exactly 900 s old
  Record("c");
  recent = testsupport::Recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].name, "b");
  EXPECT_EQ(recent[1].name, "c");
}

TEST(SafegoTest, OldEventsStayUntilTheNextInsertion) {
  FakeClock clock;
  Record("old");
  clock.Advance(2h);
  auto recent = testsupport::Recent();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back().name, "old");
  Record("new");
  recent = testsupport::Recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].name, "new");
}

// Recurses `depth` frames deep, then runs the guard there.
__attribute__((noinline)) void GuardDeep(int depth, volatile int* sink) {
  if (depth == 0) {
    RunGuarded("deep", [] { throw std::runtime_error("deep"); });
    return;
  }
  GuardDeep(depth - 1, sink);
  *sink = depth;  // keeps the call from becoming a jump
}

TEST(SafegoTest, LongStackIsCutAt65536Bytes) {
  LogCapture log;
  volatile int sink = 0;
  GuardDeep(4000, &sink);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  const auto at = line.find(" stack=");
  ASSERT_NE(at, std::string::npos);
  const std::string stack = Unquote(std::string_view(line).substr(at + 7, line.size() - at - 8));
  EXPECT_EQ(stack.size(), 65536u);
  EXPECT_NE(stack.find("GuardDeep"), std::string::npos);
}

TEST(SafegoTest, ShortStackIsKeptWhole) {
  const std::string stack = CurrentStack(65536);
  EXPECT_LT(stack.size(), 65536u);
  EXPECT_TRUE(stack.ends_with("\n")) << stack;
  EXPECT_NE(stack.find("ShortStackIsKeptWhole"), std::string::npos) << stack;
}

TEST(SafegoTest, ConcurrentPanicsAreAllCountedAndLogged) {
  LogCapture log;
  const auto total = testsupport::Total();
  constexpr int kTasks = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([i] {
      RunGuarded("agent-cmd:" + std::to_string(i),
                 [i] { throw std::runtime_error(std::to_string(i)); });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.Lines().size(), static_cast<std::size_t>(kTasks));
  // The counter is bumped before the line is written.
  EXPECT_EQ(testsupport::Total(), total + kTasks);
}

}  // namespace
}  // namespace zud::safego
