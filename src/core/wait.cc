#include "core/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "core/fd.h"
#include "core/files.h"
#include "core/io.h"

namespace ravo {
namespace {

// A non-blocking pipe that a cancel callback writes one byte to. Each thread
// keeps one for all its waits (a thread waits on one thing at a time); the
// callbacks hold it too, so a callback that runs late never writes into a
// descriptor that was closed and handed out again.
struct WakePipe {
  Fd read, write;
};

Result<std::shared_ptr<WakePipe>> ThreadWakePipe() {
  thread_local std::shared_ptr<WakePipe> pipe;
  if (pipe) return pipe;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Unexpected(SysError("pipe", "", errno));
  pipe = std::make_shared<WakePipe>(WakePipe{Fd(fds[0]), Fd(fds[1])});
  return pipe;
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Milliseconds until `deadline`, rounded up so a wait never wakes just
// before it and spins; -1 without a deadline.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

// Unregisters the cancel callback however the wait ends.
struct CallbackRegistration {
  const Context& ctx;
  int id;
  ~CallbackRegistration() { ctx.RemoveCallback(id); }
};

}  // namespace

Result<short> WaitForFd(const Context& ctx, int fd, short events) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  // poll(2) skips a negative descriptor and would wait for nothing.
  if (fd < 0) return Unexpected(SysError("poll", "", EBADF));
  auto wake = ThreadWakePipe();
  if (!wake) return Unexpected(wake.error());
  auto pipe = *wake;
  // A byte left over from an earlier wait on this thread would end this one at once.
  Drain(pipe->read.get());
  CallbackRegistration registration{ctx, ctx.OnCancel([pipe] {
                                      char b = 1;
                                      [[maybe_unused]] ssize_t n = ::write(pipe->write.get(), &b, 1);
                                    })};
  auto deadline = ctx.Deadline();
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {pipe->read.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, PollTimeout(deadline));
    if (n < 0) {
      if (errno != EINTR) return Unexpected(SysError("poll", "", errno));
      if (Interrupted()) return Unexpected(Error::Canceled());
      continue;
    }
    if (fds[0].revents != 0) {
      // Ready just as the context ended: the end wins, as it would have a
      // moment later.
      if (auto err = ctx.Err()) return Unexpected(*err);
      return fds[0].revents;
    }
    if (fds[1].revents != 0) Drain(pipe->read.get());
    // Woken by a cancel, the deadline, or a stray byte from an earlier wait.
    if (auto err = ctx.Err()) return Unexpected(*err);
  }
}

}  // namespace ravo
