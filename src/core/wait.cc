#include "core/wait.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ravo {

Status RunInterruptible(const Context& ctx, std::function<void()> fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard lock(shared->mu);
      shared->done = true;
    }
    shared->cv.notify_all();
  }).detach();

  int id = ctx.OnCancel([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  auto finished = [&] { return shared->done || ctx.Done(); };
  if (auto deadline = ctx.Deadline())
    shared->cv.wait_until(lock, *deadline, finished);
  else
    shared->cv.wait(lock, finished);
  bool done = shared->done;
  lock.unlock();
  ctx.RemoveCallback(id);
  if (done) return {};
  if (auto err = ctx.Err()) return Unexpected(*err);
  return {};
}

}  // namespace ravo
