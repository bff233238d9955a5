#include "core/worker_threads.h"

#include <pthread.h>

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
  static WorkerThreads& Get() {
    static std::once_flag once;
    std::call_once(once, [] {
      current_ = new WorkerThreads(nullptr);
      // A forked child has none of the parent's parked threads: it starts
      // an empty pool, or it would hand work to threads that do not exist.
      ::pthread_atfork(nullptr, nullptr, [] { current_ = new WorkerThreads(current_.load()); });
    });
    return *current_;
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
  // The pool a forked child left behind stays reachable from its successor.
  explicit WorkerThreads(WorkerThreads* before) : before_(before) {}

  // Keeping more parked threads than this would only hold their stacks.
  static constexpr size_t kMaxIdle = 64;
  static inline std::atomic<WorkerThreads*> current_{nullptr};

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
