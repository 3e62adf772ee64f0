// The helpers that put outside text into log lines and error texts: %q quoting, formatting
// with %s/%q/%v, redaction of passwords, and the logger's value quoting.
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zud;
  const std::string_view in = fuzz::AsText(data, size);

  const std::string quoted = Quote(in);
  fuzz::Require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
                "quoted text is in quotes");
  fuzz::Require(!unicode::HasControl(quoted), "quoted text has no control character");

  // The input as a format (any verbs, too few arguments) and as every kind of argument.
  const std::vector<std::string> list{std::string(in), "b"};
  // Formats chosen at run time are not checked when compiled: mismatched verbs must still give
  // a text, never a fault.
  (void)Format(RuntimeFormat(in), in, 1, list);
  (void)Format(RuntimeFormat("%s %q %v %d %w"), in, in, list, in);
  (void)Errorf("x: %w", Error(std::string(in)));

  const std::string hidden = HidePassword(in);
  fuzz::Require(HidePassword(hidden) == hidden, "redaction is stable");

  // One record is one line, whatever its texts hold.
  std::string line;
  log::Logger logger([&](std::string_view l) { line.assign(l); },
                     [] { return std::chrono::system_clock::time_point{}; });
  logger.Warn(in, {{"error", in}, {"exit", 1}});
  fuzz::Require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                "one record is one line");
  return 0;
}
