#include "core/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace ravo {

void Fd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // Not retried on EINTR: the descriptor is released either way, and a retry
  // could close one another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(SysError("pipe", "", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace ravo
