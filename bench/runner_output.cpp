// Throughput and memory of the command runner's output path: 1 GiB of output through
// Runner::Run (capped at 4 MiB) against the same bytes drained by a plain pipe into cat.
//
//   build/bench/bench_runner_output [bytes]     (default 1073741824)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "exec/program.hpp"
#include "exec/runner.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Peak resident set size of this process in KiB (VmHWM).
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Starts a new peak: the kernel resets VmHWM to the current RSS on "5".
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string bytes = argc > 1 ? argv[1] : "1073741824";
  const double gib = std::strtod(bytes.c_str(), nullptr) / (1024.0 * 1024 * 1024);
  auto runner = zud::exec::NewRunner();

  // Warm-up: page cache, the shell, the runner's first allocation.
  runner->Run({.id = "warm", .command = "head -c 10000000 /dev/zero"}, nullptr);

  constexpr int kRounds = 7;
  std::vector<double> viaRunner, viaPipe;
  long worstPeakDelta = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    const auto ran = zud::exec::RunProgram(
        "sh", {"-c", "head -c " + bytes + " /dev/zero | cat >/dev/null"}, zud::exec::Capture::None);
    viaPipe.push_back(seconds(Clock::now() - start));
    if (ran.err) {
      std::fprintf(stderr, "plain pipe failed: %s\n", ran.err->text().c_str());
      return 1;
    }

    resetPeak();
    const long before = peakKiB();
    start = Clock::now();
    const zud::exec::Outcome r =
        runner->Run({.id = "bench", .command = "head -c " + bytes + " /dev/zero"}, nullptr);
    viaRunner.push_back(seconds(Clock::now() - start));
    worstPeakDelta = std::max(worstPeakDelta, peakKiB() - before);
    if (r.exitCode != 0 || r.output.size() != 4194304 || !r.truncated) {
      std::fprintf(stderr, "unexpected result: exit %lld, %zu bytes, error %s\n",
                   static_cast<long long>(r.exitCode), r.output.size(), r.error.c_str());
      return 1;
    }
  }

  std::sort(viaRunner.begin(), viaRunner.end());
  std::sort(viaPipe.begin(), viaPipe.end());
  const double runnerMedian = viaRunner[kRounds / 2];
  const double pipeMedian = viaPipe[kRounds / 2];
  std::printf("output: %s bytes, %d rounds, median (best)\n", bytes.c_str(), kRounds);
  std::printf("  Runner::Run           %.3f s (%.3f s)  %.2f GiB/s\n", runnerMedian, viaRunner[0],
              gib / runnerMedian);
  std::printf("  plain pipe into cat   %.3f s (%.3f s)  %.2f GiB/s\n", pipeMedian, viaPipe[0],
              gib / pipeMedian);
  // On a shared machine the best rounds are the least disturbed ones.
  std::printf("  ratio runner/pipe     %.3f median, %.3f best (goal <= 1.15)\n",
              runnerMedian / pipeMedian, viaRunner[0] / viaPipe[0]);
  std::printf("  peak RSS growth during Run: %ld KiB (cap 4096 KiB), VmHWM now %ld KiB\n",
              worstPeakDelta, peakKiB());
  return 0;
}
