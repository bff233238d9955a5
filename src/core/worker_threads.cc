#include "core/worker_threads.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace ravo {
namespace {

// Idle threads wait here for work; they are never joined (the process ends
// with them parked), so the pool is never destroyed.
class WorkerThreads {
 public:
  // The pool of this process. A forked child has none of its parent's
  // parked threads, so it makes a pool of its own the first time it needs
  // one (not in a fork handler: a child about to exec must not allocate).
  static WorkerThreads& Get() {
    static std::atomic<WorkerThreads*> current{nullptr};
    const pid_t pid = ::getpid();
    WorkerThreads* pool = current.load(std::memory_order_acquire);
    while (!pool || pool->owner_ != pid) {
      auto* fresh = new WorkerThreads(pid, pool);
      if (current.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;  // another thread made this process's pool first
    }
    return *pool;
  }

  // Hands `task` to an idle thread or a new one; false when no thread
  // could be started.
  bool Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    if (idle_ > pending_.size()) {
      pending_.push_back(std::move(task));
      lock.unlock();
      wake_.notify_one();
      return true;
    }
    lock.unlock();
    try {
      std::thread([this, first = std::move(task)]() mutable { Loop(std::move(first)); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  // A parent's pool stays reachable from the child's that replaced it.
  WorkerThreads(pid_t owner, WorkerThreads* before) : owner_(owner), before_(before) {}

  // Keeping more parked threads than this would only hold their stacks.
  static constexpr size_t kMaxIdle = 64;

  void Loop(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;
      std::unique_lock lock(mu_);
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      wake_.wait(lock, [&] { return !pending_.empty(); });
      --idle_;
      task = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> pending_;
  size_t idle_ = 0;
  const pid_t owner_;
  WorkerThreads* before_;
};

}  // namespace

void RunConcurrently(size_t count, const std::function<void()>& job) {
  if (count == 0) return;
  std::mutex mu;
  std::condition_variable done;
  size_t running = 0;
  size_t unstarted = 0;
  for (size_t i = 1; i < count; ++i) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    bool submitted = WorkerThreads::Get().Submit([&] {
      job();
      std::lock_guard lock(mu);
      if (--running == 0) done.notify_all();
    });
    if (!submitted) {
      std::lock_guard lock(mu);
      --running;
      ++unstarted;
    }
  }
  job();
  for (; unstarted > 0; --unstarted) job();
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return running == 0; });
}

}  // namespace ravo
