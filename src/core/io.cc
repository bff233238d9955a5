#include "core/io.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/wait.h"

namespace ravo {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void MarkInterrupted() noexcept { interrupted.store(true, std::memory_order_relaxed); }
bool Interrupted() noexcept { return interrupted.load(std::memory_order_relaxed); }

Result<size_t> FdReader::Read(const Context& ctx, char* buf, size_t n) {
  if (n == 0) return size_t(0);
  // poll(2) skips a negative descriptor and would wait for nothing.
  if (fd_ < 0) return Unexpected(SysError("read", "", EBADF));
  for (;;) {
    // Readable, hung up or in error: the read below tells which, without blocking.
    auto ready = WaitForFd(ctx, fd_, POLLIN);
    if (!ready) return Unexpected(ready.error());
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return size_t(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // a non-blocking descriptor that someone drained
    if (errno != EINTR) return Unexpected(SysError("read", "", errno));
    if (Interrupted()) return Unexpected(Error::Canceled());
  }
}

Result<size_t> StringReader::Read(const Context& ctx, char* buf, size_t n) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  std::lock_guard lock(mu_);
  size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<Line> LineReader::ReadLine(const Context& ctx, size_t maxBytes) {
  size_t scanned = 0;  // bytes of buffer_ already known to hold no "\n"
  for (;;) {
    size_t newline = buffer_.find('\n', scanned);
    if (newline != std::string::npos && newline < maxBytes) {
      Line line{Line::Kind::kLine, buffer_.substr(0, newline)};
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (buffer_.size() >= maxBytes) {
      buffer_.erase(0, maxBytes);
      return Line{Line::Kind::kTooLong, {}};
    }
    if (ended_) {
      if (buffer_.empty()) return Line{Line::Kind::kEndOfInput, {}};
      return Line{Line::Kind::kUnterminated, std::exchange(buffer_, {})};
    }
    scanned = buffer_.size();
    // Never more than the cap allows, so an endless line costs at most the cap.
    size_t want = std::min(chunk_, maxBytes - buffer_.size());
    buffer_.resize(scanned + want);
    auto got = source_.Read(ctx, buffer_.data() + scanned, want);
    buffer_.resize(scanned + (got ? *got : 0));
    if (!got) return Unexpected(got.error());
    if (*got == 0) ended_ = true;
  }
}

}  // namespace ravo
