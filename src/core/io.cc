#include "core/io.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace ravo {
namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void MarkInterrupted() noexcept { interrupted.store(true, std::memory_order_relaxed); }
bool Interrupted() noexcept { return interrupted.load(std::memory_order_relaxed); }

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return Unexpected(SysError("read", "", errno));
    if (Interrupted()) return Unexpected(Error::Canceled());
  }
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  std::lock_guard lock(mu_);
  size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace ravo
