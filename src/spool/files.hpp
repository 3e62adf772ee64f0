#pragma once
// The spool's file system calls, in one small interface: the real directory in service, a model
// of a file system that loses power at any moment in tests.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zud::spool {

class Files {
 public:
  virtual ~Files() = default;
  // The names of the regular files in `dir`; none when it cannot be read.
  virtual std::vector<std::string> List(const std::string& dir) = 0;
  virtual Expected<std::string> Read(const std::string& path) = 0;
  // Creates `path` (it must not exist; 0600 less the process's mask, no link followed) with the
  // parts one after the other. On failure nothing of it is left.
  virtual Status Write(const std::string& path, std::span<const std::string_view> parts) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Unlink(const std::string& path) = 0;
  // fdatasync(2) of the file: its data is on the disk.
  virtual Status SyncFile(const std::string& path) = 0;
  // fsync(2) of the directory: the names made and removed in it so far are on the disk.
  virtual Status SyncDir(const std::string& dir) = 0;
};

// The calls on the real file system.
std::shared_ptr<Files> RealFiles();

}  // namespace zud::spool
