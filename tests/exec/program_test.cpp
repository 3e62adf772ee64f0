#include "exec/program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.hpp"

namespace zud::exec {
namespace {

// Sets PATH for one test and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(LookPathTest, FindsTheFirstExecutableInPathOrder) {
  test::TempDir a;
  test::TempDir b;
  test::WriteFile(a / "tool", "#!/bin/sh\necho a\n", 0644);  // not executable: skipped
  test::WriteFile(b / "tool", "#!/bin/sh\necho b\n", 0755);
  std::filesystem::create_directory(a / "dir-tool");
  ScopedPath path(a.path().string() + ":" + b.path().string() + "/");
  EXPECT_EQ(LookPath("tool"), (b / "tool").string());
  EXPECT_EQ(LookPath("dir-tool"), std::nullopt);  // a directory is no program
  EXPECT_EQ(LookPath("missing"), std::nullopt);
  EXPECT_EQ(LookPath(""), std::nullopt);
}

TEST(LookPathTest, SkipsEmptyAndRelativeEntries) {
  test::TempDir dir;
  test::WriteFile(dir / "here", "#!/bin/sh\n", 0755);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    ScopedPath path(":.:relative");
    EXPECT_EQ(LookPath("here"), std::nullopt);
  }
  std::filesystem::current_path(cwd);
}

TEST(LookPathTest, NameWithASlashIsTakenAsAPath) {
  test::TempDir dir;
  test::WriteFile(dir / "prog", "#!/bin/sh\n", 0755);
  ScopedPath path("/nonexistent");
  EXPECT_EQ(LookPath((dir / "prog").string()), (dir / "prog").string());
  EXPECT_EQ(LookPath((dir / "nope").string()), std::nullopt);
}

TEST(RunProgramTest, CaptureModes) {
  const std::vector<std::string> args = {"-c", "echo out; echo err >&2; echo out2"};
  struct Case {
    Capture capture;
    std::string want;
  };
  const Case cases[] = {
      {Capture::None, ""},
      {Capture::Stdout, "out\nout2\n"},
      {Capture::Combined, "out\nerr\nout2\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = RunProgram("sh", args, c.capture);
    EXPECT_FALSE(r.err) << r.err->text();
    EXPECT_EQ(r.output, c.want);
  }
}

TEST(RunProgramTest, ArgumentsAreNotInterpretedByAShell) {
  const ProgramRun r = RunProgram("printf", {"%s|", "a b", "$HOME", ";x"}, Capture::Stdout);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.output, "a b|$HOME|;x|");
}

TEST(RunProgramTest, StandardInputIsEmpty) {
  const ProgramRun r = RunProgram("wc", {"-c"}, Capture::Stdout);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.output, "0\n");
}

TEST(RunProgramTest, FailureTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-c", "exit 4"}, "exit status 4"},
      {{"-c", "exit 255"}, "exit status 255"},
      {{"-c", "kill -KILL $$"}, "signal: killed"},
      {{"-c", "kill -TERM $$"}, "signal: terminated"},
      {{"-c", "kill -SEGV $$"}, "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = RunProgram("sh", c.args, Capture::Combined);
    ASSERT_TRUE(r.err) << c.want;
    EXPECT_EQ(r.err->text(), c.want);
  }
}

TEST(RunProgramTest, OutputIsKeptWhenTheProgramFails) {
  const ProgramRun r = RunProgram("sh", {"-c", "echo partial; exit 1"}, Capture::Stdout);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "exit status 1");
  EXPECT_EQ(r.output, "partial\n");
}

TEST(RunProgramTest, ProgramNotFound) {
  ScopedPath path("/nonexistent:/also-missing");
  const ProgramRun r = RunProgram("systemctl", {"daemon-reload"}, Capture::None);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "programm \"systemctl\" nicht gefunden (PATH)");
  EXPECT_EQ(r.output, "");
}

TEST(RunProgramTest, ProgramThatCannotBeExecuted) {
  test::TempDir dir;
  // Executable bits, but no valid program and no interpreter line.
  test::WriteFile(dir / "broken",
                  "\x7f"
                  "ELF garbage",
                  0755);
  ScopedPath path(dir.path().string());
  const ProgramRun r = RunProgram("broken", {}, Capture::None);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "programm \"broken\" starten: exec format error");
}

}  // namespace
}  // namespace zud::exec
