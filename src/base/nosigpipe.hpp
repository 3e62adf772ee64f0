#pragma once
// Writing to a pipe or socket whose reader may be gone, without dying of SIGPIPE.

#include <sys/types.h>

#include <cstddef>

namespace zud {

// write(2) that turns a broken pipe into EPIPE only: SIGPIPE is held back for the call and a
// signal raised by it is discarded, so the agent survives whatever its SIGPIPE disposition,
// and the process-wide disposition (which commands started later would inherit) stays as it is.
ssize_t WriteNoSigpipe(int fd, const void* data, std::size_t size);

}  // namespace zud
