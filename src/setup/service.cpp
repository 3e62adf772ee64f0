#include "setup/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/os_error.hpp"
#include "config/config.hpp"
#include "exec/program.hpp"
#include "i18n/i18n.hpp"
#include "setup/console.hpp"
#include "setup/files.hpp"
#include "setup/templates.hpp"

namespace zud::setup {

namespace {

// Runs the commands one after the other; the first failure ends the run with the error that
// describe() makes from the command, its cause and its captured output.
template <class Describe>
Status runAll(const std::vector<std::vector<std::string>>& commands, Describe describe) {
  for (const auto& command : commands) {
    const std::vector<std::string> args(command.begin() + 1, command.end());
    exec::ProgramRun result = exec::RunProgram(command.front(), args, exec::Capture::Combined);
    if (result.err) return Fail(describe(command, args, *result.err, result.output));
  }
  return {};
}

}  // namespace

bool usesOpenRC() {
  if (exec::LookPath("systemctl")) return false;
  return exec::LookPath("rc-update").has_value();
}

Expected<std::string> ensureInstalled() {
  Expected<std::string> self = RunningExecutable();
  if (!self) return Fail(self.error());
  if (*self == kPackagedBinary || *self == kInstalledBinary) return *self;
  if (PathExists(kPackagedBinary)) return std::string(kPackagedBinary);

  const std::string target(kInstalledBinary);
  if (Status copied = copyFile(*self, target, kBinaryMode); !copied) {
    return Fail(Errorf("binary nach %s installieren: %w", target, copied.error()));
  }
  PrintLine(i18n::Tf("Binary installed to %s.", "Binary nach %s installiert.", target));
  return target;
}

Status copyFile(const std::string& src, const std::string& dst, mode_t perm) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(FileError("open", src, errno));
  // One fixed temporary name: a copy left there by an earlier failed rename is truncated and
  // reused, so enrolling again never leaves a second executable-sized file beside the first.
  const std::string tmp = dst + ".tmp";
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!out) return Fail(FileError("open", tmp, errno));
  if (Status copied = CopyContents(in.get(), src, out.get(), tmp); !copied) {
    out.reset();
    ::unlink(tmp.c_str());
    return copied;
  }
  if (out.close() != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(FileError("close", tmp, err));
  }
  // A failed rename leaves the temporary copy for the next attempt to reuse.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return Fail(Error(Format("rename %s %s: %s", tmp, dst, ErrnoText(errno))));
  }
  return {};
}

Status ensureUnit(const std::string& exePath) {
  const std::string configPath(config::kConfigPath);
  if (usesOpenRC()) {
    if (PathExists(kInitScriptPath)) return {};
    if (Status written = WriteFile(std::string(kInitScriptPath),
                                   InitScriptText(exePath, configPath), kInitScriptMode);
        !written) {
      return Fail(Errorf("init-skript schreiben: %w", written.error()));
    }
    return {};
  }

  for (std::string_view packaged : kPackagedUnitPaths) {
    if (PathExists(packaged)) return {};
  }
  if (PathExists(kUnitPath)) return {};
  if (Status written = WriteFile(std::string(kUnitPath), UnitText(configPath, exePath), kUnitMode);
      !written) {
    return Fail(Errorf("unit schreiben: %w", written.error()));
  }
  return {};
}

Status enableService() {
  const std::string name(kServiceName);
  if (usesOpenRC()) {
    return runAll(
        {{"rc-update", "add", name, std::string(kOpenRCRunlevel)}, {"rc-service", name, "start"}},
        [](const std::vector<std::string>& command, const std::vector<std::string>&,
           const Error& cause, const std::string& output) {
          return Error(Format("%v: %v - %s", command, cause, output));
        });
  }
  return runAll({{"systemctl", "daemon-reload"}, {"systemctl", "enable", "--now", name}},
                [](const std::vector<std::string>&, const std::vector<std::string>& args,
                   const Error& cause, const std::string& output) {
                  return Error(Format("systemctl %v: %v - %s", args, cause, output));
                });
}

}  // namespace zud::setup
