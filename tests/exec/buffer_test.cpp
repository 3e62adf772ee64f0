#include "exec/buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace zud::exec {
namespace {

// Every write is taken whole (its length returned) and counted; only what fits is kept.
TEST(LimitedBufferTest, KeepsWhatFitsAndCountsEverything) {
  constexpr std::size_t MiB = 1048576;
  const std::string x3(3 * MiB, 'x');
  struct Case {
    std::string name;
    std::int64_t cap;
    std::vector<std::string> writes;
    std::string kept;
    bool truncated;
  };
  const Case cases[] = {
      {"exactly full", 8, {"abc", "defgh"}, "abcdefgh", false},
      {"a write after full is dropped whole", 8, {"abc", "defgh", "ij"}, "abcdefgh", true},
      {"empty writes never truncate", 3, {"", "xyz", ""}, "xyz", false},
      {"a write across the cap keeps what fits", 5, {"abc", "defg"}, "abcde", true},
      {"the cut may fall inside a character", 2, {"a\xc3\xa4"}, "a\xc3", true},
      {"cap 0, nothing offered", 0, {""}, "", false},
      {"cap 0", 0, {"", "x"}, "", true},
      {"4 MiB exactly", 4 * MiB, {x3, std::string(MiB, 'y')}, x3 + std::string(MiB, 'y'), false},
      {"4 MiB + 1", 4 * MiB, {x3, std::string(MiB + 1, 'y')}, x3 + std::string(MiB, 'y'), true},
      {"5 MiB: growth stops at the cap",
       4 * MiB,
       {x3, std::string(2 * MiB, 'y')},
       x3 + std::string(MiB, 'y'),
       true},
  };
  for (const Case& c : cases) {
    LimitedBuffer b(c.cap);
    std::int64_t offered = 0;
    for (const std::string& w : c.writes) {
      EXPECT_EQ(b.Write(w), w.size()) << c.name;
      offered += static_cast<std::int64_t>(w.size());
    }
    EXPECT_EQ(b.Written(), offered) << c.name;
    EXPECT_EQ(b.Truncated(), c.truncated) << c.name;
    EXPECT_EQ(b.Kept().size(), c.kept.size()) << c.name;
    const std::string kept = b.Take();
    EXPECT_EQ(kept.size(), c.kept.size()) << c.name;
    EXPECT_TRUE(kept == c.kept) << c.name;
    EXPECT_LE(kept.capacity(), static_cast<std::size_t>(std::max<std::int64_t>(c.cap, 15)))
        << c.name << ": kept bytes take more room than the cap";
  }
}

TEST(LimitedBufferTest, FiveMiBOfOutputKeepsTheFirstFourMiB) {
  LimitedBuffer b(4194304);
  std::string chunk(65536, '\0');
  for (int i = 0; i < 80; ++i) {
    chunk.assign(65536, static_cast<char>('a' + i % 26));
    ASSERT_EQ(b.Write(chunk), 65536u);
  }
  EXPECT_EQ(b.Written(), 5242880);
  const std::string kept = b.Take();
  ASSERT_EQ(kept.size(), 4194304u);
  EXPECT_TRUE(b.Truncated());
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(kept[static_cast<std::size_t>(i) * 65536], static_cast<char>('a' + i % 26));
    ASSERT_EQ(kept[static_cast<std::size_t>(i) * 65536 + 65535], static_cast<char>('a' + i % 26));
  }
}

TEST(LimitedBufferTest, TakeMovesTheKeptBytesOutAndKeepsTheCounts) {
  LimitedBuffer b(4);
  b.Write("abcdef");
  EXPECT_EQ(b.Take(), "abcd");
  EXPECT_EQ(b.Take(), "");
  EXPECT_EQ(b.Written(), 6);
  EXPECT_TRUE(b.Truncated());
}

TEST(LimitedBufferTest, ConcurrentWritersAndReadersKeepTheInvariants) {
  LimitedBuffer b(100000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&b] {
      for (int i = 0; i < 1000; ++i) b.Write(std::string(37, 'w'));
    });
  }
  std::thread reader([&b] {
    std::int64_t last = 0;
    for (int i = 0; i < 1000; ++i) {
      const std::int64_t now = b.Written();
      ASSERT_GE(now, last);
      last = now;
      // Truncation is only ever reported once the cap has been passed.
      ASSERT_TRUE(!b.Truncated() || b.Written() > 100000);
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(b.Written(), 4 * 1000 * 37);
  EXPECT_EQ(b.Take(), std::string(100000, 'w'));
  EXPECT_TRUE(b.Truncated());
}

}  // namespace
}  // namespace zud::exec
