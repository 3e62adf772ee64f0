#include "base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrnoText, SystemDescriptionInLowerCase) {
  EXPECT_EQ(zud::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(zud::ErrnoText(EACCES), "permission denied");
  // Already lower case after the first letter: only the first letter changes.
  EXPECT_EQ(zud::ErrnoText(ENOEXEC), "exec format error");
}

TEST(ErrnoText, UnknownValueNamesTheNumber) {
  EXPECT_EQ(zud::ErrnoText(9999), "errno 9999");
  EXPECT_EQ(zud::ErrnoText(-1), "errno -1");
}

TEST(FileError, OperationPathReason) {
  EXPECT_EQ(zud::FileError("open", "/etc/zud-agent/agent.json", ENOENT).text(),
            "open /etc/zud-agent/agent.json: no such file or directory");
  EXPECT_EQ(zud::FileError("rename", "", EXDEV).text(), "rename : invalid cross-device link");
}

}  // namespace
