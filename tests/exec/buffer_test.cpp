#include "exec/buffer.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zud::exec {
namespace {

TEST(LimitedBufferTest, WriteThatExactlyFillsTheRoomKeepsAllOfIt) {
  LimitedBuffer b(8);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.Write("defgh"), 5u);
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.Written(), 8);
  // The next non-empty write is dropped whole but still counted and acknowledged.
  EXPECT_EQ(b.Write("ij"), 2u);
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Take(), "abcdefgh");
  EXPECT_EQ(b.Written(), 10);
}

TEST(LimitedBufferTest, EmptyWriteNeverTruncates) {
  LimitedBuffer b(3);
  EXPECT_EQ(b.Write(""), 0u);
  EXPECT_EQ(b.Write("xyz"), 3u);
  EXPECT_EQ(b.Write(""), 0u);
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.Written(), 3);
}

TEST(LimitedBufferTest, WriteAcrossTheCapKeepsThePartThatFits) {
  LimitedBuffer b(5);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_EQ(b.Take(), "abcde");
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Written(), 7);
}

TEST(LimitedBufferTest, CutFallsOnAByteBoundaryInsideACharacter) {
  LimitedBuffer b(2);
  b.Write("a\xc3\xa4");  // "aä": the cap cuts the two-byte character in half
  EXPECT_EQ(b.Take(), "a\xc3");
  EXPECT_TRUE(b.Truncated());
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

TEST(LimitedBufferTest, CapOfZeroKeepsNothing) {
  LimitedBuffer b(0);
  EXPECT_EQ(b.Write(""), 0u);
  EXPECT_FALSE(b.Truncated());
  EXPECT_EQ(b.Write("x"), 1u);
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(b.Take(), "");
  EXPECT_EQ(b.Written(), 1);
}

TEST(LimitedBufferTest, TakeMovesTheKeptBytesOutAndKeepsTheCounts) {
  LimitedBuffer b(4);
  b.Write("abcdef");
  EXPECT_EQ(b.Take(), "abcd");
  EXPECT_EQ(b.Take(), "");
  EXPECT_EQ(b.Written(), 6);
  EXPECT_TRUE(b.Truncated());
}

TEST(LimitedBufferTest, KeptBytesNeverTakeMoreThanTheCap) {
  // Geometric growth must stop at the cap: 3 MiB kept, then a write that crosses 4 MiB.
  LimitedBuffer b(4194304);
  b.Write(std::string(3 * 1048576, 'x'));
  b.Write(std::string(2 * 1048576, 'y'));
  EXPECT_EQ(b.Take().size(), 4194304u);
  EXPECT_EQ(b.Written(), 5 * 1048576);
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
