#pragma once
// The small file operations host setup needs, with errors that name the operation and path.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zud::setup {

// A path counts as existing when stat(2) succeeds on it (symbolic links followed).
bool PathExists(std::string_view path);

// The absolute path of the running executable.
Expected<std::string> RunningExecutable();

// Copies everything from in up to its end into out.
Status CopyContents(int in, std::string_view inPath, int out, std::string_view outPath);

// Creates or truncates path (perm applies to a new file) and writes text in one piece.
Status WriteFile(const std::string& path, std::string_view text, mode_t perm);

}  // namespace zud::setup
