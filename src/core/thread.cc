/*
 * Runs a callable on a POSIX thread with a stack size chosen by the caller. The constructor passes
 * a heap-held callable to runBody, which frees it on the new thread. started_ tells whether a join
 * or detach is still owed; destroying or assigning over the object before then ends the process.
 */
#include "core/thread.h"

#include <exception>
#include <memory>
#include <system_error>

namespace ravo {
namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> body(static_cast<std::move_only_function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Thread::Thread(std::move_only_function<void()> body, size_t stackBytes) {
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  // `owned` keeps the callable until the thread exists, so a failure to start frees it when the
  // exception is thrown.
  if (rc == 0) rc = pthread_create(&handle_, &attr, runBody, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "thread");
  owned.release();  // the thread owns it now
  started_ = true;
}

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (started_) std::terminate();  // as std::thread does
  handle_ = other.handle_;
  started_ = other.started_;
  other.started_ = false;
  return *this;
}

Thread::~Thread() {
  if (started_) std::terminate();
}

void Thread::join() {
  if (!started_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread join");
  // A failed join leaves started_ set, so the object still has to be joined or detached.
  if (int rc = pthread_join(handle_, nullptr); rc != 0) throw std::system_error(rc, std::generic_category(), "thread join");
  started_ = false;
}

void Thread::detach() {
  if (!started_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread detach");
  pthread_detach(handle_);
  started_ = false;
}

}  // namespace ravo
