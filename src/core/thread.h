// Threads with a stack of a size we choose. JSON from outside may be nested
// kMaxJSONDepth deep, and copying, comparing and encoding a document walk it
// recursively: a thread that handles such documents cannot rely on the
// platform's default stack (512 KiB for a secondary thread on macOS, 8 MiB
// on Linux).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace ravo {

// Enough for a document at the nesting limit to be parsed, copied, encoded
// and freed, with room for the code around it: under the sanitizers, whose
// frames are the largest, copying one takes between 16 and 24 MiB. Only
// the pages a thread touches are ever committed.
inline constexpr size_t kDeepJSONThreadStackBytes = size_t(64) << 20;

// std::thread's interface (move-only, joined or detached before it is
// destroyed), on a stack of `stackBytes`. Failing to start throws
// std::system_error, as std::thread does.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::move_only_function<void()> body, size_t stackBytes = kDeepJSONThreadStackBytes);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace ravo
