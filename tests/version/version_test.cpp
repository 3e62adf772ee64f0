#include "version/version.hpp"

#include <gtest/gtest.h>

#include <string>

#ifndef WANT_VERSION
#define WANT_VERSION "0.0.0-dev"
#endif
#ifndef WANT_BUILD
#define WANT_BUILD "0"
#endif
#ifndef WANT_COMMIT
#define WANT_COMMIT ""
#endif

namespace {

using zud::version::IsDirty;
using zud::version::ShortCommit;
using zud::version::String;

constexpr std::string_view kId = "1244a6eae1a5d5170a9042c7ecd1d92dcff65ee0";

struct CommitCase {
  std::string name;
  std::string commit;
  bool dirty;
  std::string shortCommit;
  std::string text;  // String("1.42.3", "1933", commit)
};

class CommitTest : public testing::TestWithParam<CommitCase> {};

TEST_P(CommitTest, ShortensAndFormats) {
  const auto& c = GetParam();
  EXPECT_EQ(IsDirty(c.commit), c.dirty);
  EXPECT_EQ(ShortCommit(c.commit), c.shortCommit);
  EXPECT_EQ(String("1.42.3", "1933", c.commit), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommitTest,
    testing::Values(
        CommitCase{"empty", "", false, "", "1.42.3 (Build 1933)"},
        CommitCase{"dirtyAlone", "-dirty", true, "", "1.42.3 (Build 1933)"},
        CommitCase{"fullId", std::string(kId), false, "1244a6eae1a5",
                   "1.42.3 (Build 1933, 1244a6eae1a5)"},
        CommitCase{"fullIdDirty", std::string(kId) + "-dirty", true, "1244a6eae1a5-dirty",
                   "1.42.3 (Build 1933, 1244a6eae1a5-dirty)"},
        CommitCase{"twelve", "1244a6eae1a5", false, "1244a6eae1a5",
                   "1.42.3 (Build 1933, 1244a6eae1a5)"},
        CommitCase{"thirteen", "1244a6eae1a5d", false, "1244a6eae1a5",
                   "1.42.3 (Build 1933, 1244a6eae1a5)"},
        CommitCase{"short", "abc", false, "abc", "1.42.3 (Build 1933, abc)"},
        CommitCase{"shortDirty", "abc-dirty", true, "abc-dirty", "1.42.3 (Build 1933, abc-dirty)"},
        CommitCase{"dirtyWithoutDash", "abcdirty", false, "abcdirty",
                   "1.42.3 (Build 1933, abcdirty)"},
        CommitCase{"dirtyInMiddle", "-dirty-x", false, "-dirty-x", "1.42.3 (Build 1933, -dirty-x)"},
        CommitCase{"tooShortForDirty", "dirty", false, "dirty", "1.42.3 (Build 1933, dirty)"}),
    [](const testing::TestParamInfo<CommitCase>& info) { return info.param.name; });

TEST(Version, DefaultsForAnEmptyBuild) {
  EXPECT_EQ(String("0.0.0-dev", "0", ""), "0.0.0-dev (Build 0)");
}

// The values set by the build configuration reach the program.
TEST(Version, BuildValues) {
  EXPECT_EQ(zud::version::Version, WANT_VERSION);
  EXPECT_EQ(zud::version::Build, WANT_BUILD);
  EXPECT_EQ(zud::version::Commit, WANT_COMMIT);
  EXPECT_EQ(String(), String(WANT_VERSION, WANT_BUILD, WANT_COMMIT));
  EXPECT_EQ(ShortCommit(), ShortCommit(WANT_COMMIT));
  EXPECT_EQ(IsDirty(), IsDirty(WANT_COMMIT));
}

TEST(Version, ThisBuild) {
  if (std::string_view(WANT_VERSION) != "1.42.3" || std::string_view(WANT_BUILD) != "1933" ||
      std::string_view(WANT_COMMIT) != kId) {
    GTEST_SKIP() << "configured with other build values";
  }
  EXPECT_EQ(String(), "1.42.3 (Build 1933, 1244a6eae1a5)");
}

}  // namespace
