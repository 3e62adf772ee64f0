#include "exec/program.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.hpp"
#include "base/os_error.hpp"
#include "exec/spawn.hpp"

namespace zud::exec {

namespace {

bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string startError(std::string_view name, int err) {
  return Format("programm %q starten: %s", name, ErrnoText(err));
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutable(path)) return path;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  if (env == nullptr) return std::nullopt;
  std::string_view rest(env);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string path(dir);
      if (path.back() != '/') path += '/';
      path += name;
      if (isExecutable(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ProgramRun RunProgram(std::string_view name, const std::vector<std::string>& args,
                      Capture capture) {
  ProgramRun run;
  const auto path = LookPath(name);
  if (!path) {
    run.err = Error(Format("programm %q nicht gefunden (PATH)", name));
    return run;
  }

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());

  std::optional<detail::Pipe> pipe;
  detail::ChildIo io;
  if (capture != Capture::None) {
    auto p = detail::makePipe();
    if (!p) {
      run.err = Error(startError(name, p.error()));
      return run;
    }
    pipe = std::move(*p);
    io.out = pipe->write.get();
    if (capture == Capture::Combined) io.err = pipe->write.get();
  }

  const auto pid = detail::spawnProcess(*path, argv, io, false);
  if (!pid) {
    run.err = Error(startError(name, pid.error()));
    return run;
  }

  std::optional<std::string> readFailure;
  if (pipe) {
    pipe->write.reset();
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::read(pipe->read.get(), chunk, sizeof chunk);
      if (got > 0) {
        run.output.append(chunk, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        if (got < 0) readFailure = Format("programm %q: ausgabe lesen: %s", name, ErrnoText(errno));
        break;
      }
    }
    // Closing our end before waiting: a program still writing gets its broken pipe instead
    // of blocking forever.
    pipe->read.reset();
  }

  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.err = Error(Format("programm %q: warten: %s", name, ErrnoText(errno)));
      return run;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.err = Error(Format("exit status %d", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    run.err = Error("signal: " + detail::SignalText(WTERMSIG(status)));
  } else if (readFailure) {
    run.err = Error(*readFailure);
  }
  return run;
}

}  // namespace zud::exec
