#include "base/startup_pages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zud {
namespace {

// One smaps entry: the mapping line and the lines the parser must look past.
std::string entry(const std::string& mapLine, int anonymousKb) {
  return mapLine + "\nSize:                100 kB\nRss:                  80 kB\n" +
         "Anonymous:      " + std::to_string(anonymousKb) + " kB\nVmFlags: rd ex mr mw me\n";
}

TEST(UnmodifiedExecutableMappings, TakesOnlyUnchangedPrivateReadOnlyMappingsOfTheExecutable) {
  const std::string exe = "/usr/sbin/zud agent";  // a path with a space
  const std::string smaps =
      entry("00400000-00401000 r--p 00000000 fe:00 42   /usr/sbin/zud agent", 0) +
      entry("00401000-00a40000 r-xp 00001000 fe:00 42   /usr/sbin/zud agent", 0) +
      entry("00a40000-00bdf000 r--p 00640000 fe:00 42   /usr/sbin/zud agent", 0) +
      // Relocated after loading: some pages were copied on write.
      entry("00bdf000-00c51000 r--p 007de000 fe:00 42   /usr/sbin/zud agent", 8) +
      entry("00c51000-00c5a000 rw-p 00850000 fe:00 42   /usr/sbin/zud agent", 0) +
      entry("00c5a000-00c6b000 rw-p 00000000 00:00 0 ", 56) +
      entry("7f0000000000-7f0000100000 r-xp 00000000 fe:00 7   /usr/lib/libother.so", 0) +
      entry("7f0000200000-7f0000300000 r-xs 00000000 fe:00 42   /usr/sbin/zud agent", 0) +
      entry("7f0000400000-7f0000500000 r-xp 00000000 fe:00 42   /usr/sbin/zud agent (deleted)", 0) +
      entry("7ffc497bf000-7ffc497e0000 rw-p 00000000 00:00 0          [stack]", 16);
  const std::vector<PageRange> want = {
      {0x400000, 0x401000}, {0x401000, 0xa40000}, {0xa40000, 0xbdf000}};
  EXPECT_EQ(UnmodifiedExecutableMappings(smaps, exe), want);
}

TEST(UnmodifiedExecutableMappings, IgnoresMalformedTextAndAnEmptyPath) {
  EXPECT_TRUE(UnmodifiedExecutableMappings("", "/bin/x").empty());
  EXPECT_TRUE(UnmodifiedExecutableMappings("garbage\nAnonymous: 0 kB\n", "/bin/x").empty());
  EXPECT_TRUE(
      UnmodifiedExecutableMappings("zz-00401000 r-xp 0 fe:00 1 /bin/x\nAnonymous: 0 kB\n", "/bin/x")
          .empty());
  EXPECT_TRUE(
      UnmodifiedExecutableMappings("00400000-00401000 r-xp 0 fe:00 1 \nAnonymous: 0 kB\n", "")
          .empty());
}

long residentFileKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "RssFile:") {
      in >> value;
      break;
    }
    in.ignore(1 << 12, '\n');
  }
  return value;
}

TEST(ReleaseStartupPages, DropsTheCodeMappingsAndTheProgramRunsOn) {
  const long before = residentFileKb();
  ASSERT_GT(before, 0);
  const std::size_t released = ReleaseStartupPages();
  const long after = residentFileKb();
  EXPECT_GT(released, 0u);
  EXPECT_LT(after, before);
  // The code and constant data come back on use.
  std::ostringstream out;
  out << "still " << 42;
  EXPECT_EQ(out.str(), "still 42");
}

}  // namespace
}  // namespace zud
