// Encoding speed of a final Result whose Output is the full 4 MiB of command output: the cost
// paid for every finished command that printed a lot.
//
//   build/bench/bench_json_encode [rounds]     (default 200)
//
// Prints MB/s (10^6 bytes of Output per second, best and median round) and the median cost per
// MiB of output for ASCII without anything to escape, for log lines (a line feed each), for text
// with German umlauts every few words, for output full of characters that must be escaped, and for
// all NUL bytes (each becomes six), beside the floor of memory speed: copying the same 4 MiB into a
// fresh text.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire/messages.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kOutputCap = 4 * 1024 * 1024;

// Output built by repeating line until the cap is reached.
std::string fill(std::string_view line) {
  std::string out;
  out.reserve(kOutputCap);
  while (out.size() + line.size() <= kOutputCap) out += line;
  out.append(line.substr(0, kOutputCap - out.size()));
  return out;
}

// Copies of the output into a fresh text: what "memory speed" means on this machine.
void copyFloor(const std::string& output, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    std::string copy(output);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (copy.size() != output.size()) std::exit(1);
    ms.push_back(s * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-22s %zu bytes copied:                      median %7.3f ms per MiB\n",
              "floor (memcpy)", output.size(), ms[ms.size() / 2] / (output.size() / 1048576.0));
}

void run(const char* name, std::string output, int rounds) {
  zud::wire::Result r;
  r.ID = "0b7e1c9a-5f2d-4c1e-9a7b-3d2f1e0c9b8a";
  r.ExitCode = 0;
  r.Output = std::move(output);
  std::vector<double> mbs;
  std::size_t encodedSize = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto encoded = zud::wire::Encode(r);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!encoded) {
      std::fprintf(stderr, "encode failed\n");
      std::exit(1);
    }
    encodedSize = encoded->size();
    mbs.push_back(static_cast<double>(r.Output.size()) / s / 1e6);
  }
  std::sort(mbs.begin(), mbs.end());
  const double median = mbs[mbs.size() / 2];
  std::printf(
      "%-22s output %zu bytes -> %zu bytes JSON: best %7.0f MB/s, median %7.0f MB/s, "
      "median %7.3f ms per MiB\n",
      name, r.Output.size(), encodedSize, mbs.back(), median, 1048576.0 / (median * 1e6) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  copyFloor(fill("x"), rounds);
  run("ascii, no escapes", fill("Zeile mit druckbarem Text 0123456789 abcdefghijklmnop "), rounds);
  run("ascii log lines",
      fill("Get:12 http://deb.debian.org/debian bookworm/main amd64 libssl3 amd64 3.0.11-1 "
           "[2,016 kB]\n"),
      rounds);
  run("german text",
      fill("Die Größe der Datei übersteigt das Maß; Prüfung läuft weiter, bitte warten.\n"),
      rounds);
  run("escape-heavy", fill("<tr><td class=\"a\">&amp;</td>\t\"x\"\\y</tr>\r\n"), rounds);
  run("all NUL bytes", std::string(kOutputCap, '\0'), rounds);
  return 0;
}
