#pragma once
// Whole-file reading and writing with errors that name the operation and the path.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zud {

// write(2) until all of data is written, retrying interrupted calls. Returns 0 or errno.
int WriteAll(int fd, std::string_view data);

// The whole content of a file.
Expected<std::string> ReadFile(const std::string& path);
// The rest of an open file, up to maxBytes (more is an error); `path` names it in errors.
Expected<std::string> ReadFd(int fd, const std::string& path,
                             std::size_t maxBytes = static_cast<std::size_t>(-1));

// The directory part of a path: "." without a slash, "/" for a file in the root.
std::string DirName(std::string_view path);

// How the permission bits of a replaced file are set.
enum class Perm {
  LessUmask,  // the given bits less the process's file-creation mask, as open(2) does
  Exact,      // exactly the given bits, whatever the mask (files that hold secrets)
};

// Whether ReplaceFile waits for the disk. Without: the rename is atomic for every process, but
// after a power loss the file may be missing, old or empty.
enum class Flush { ToDisk, No };

// Fills a new file through its descriptor; tmpPath is the file's name for error texts.
using FileWriter = std::function<Status(int fd, const std::string& tmpPath)>;

// Replaces path in one step: the content goes to a new temporary file in the same directory
// (".<name>.tmp-" and six random characters, created exclusively, so no leftover file or
// planted link is followed), which is flushed to the disk and renamed over path; then the
// directory is flushed so the rename survives a crash. A reader sees the old file or the
// new one, never a half-written one. On any failure the old file stays as it was and the
// temporary file is removed. The directory is not created. Flush::No leaves out both flushes.
Status ReplaceFile(const std::string& path, mode_t mode, Perm perm, const FileWriter& write,
                   Flush flush = Flush::ToDisk);
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode, Perm perm);

}  // namespace zud
