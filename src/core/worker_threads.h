// Threads that outlive the parallel step that started them. The resource
// hub runs thousands of short parallel steps (a batch of eight uploads, a
// chunk of downloads); starting and joining eight threads for each cost
// more than many of the steps themselves.
#pragma once

#include <cstddef>
#include <functional>

namespace ravo {

// Runs `job` `count` times at once, on the calling thread and on count - 1
// worker threads, and returns when every run has returned. Idle workers
// are reused; when none is idle a new one is started, so a job that itself
// runs jobs never waits for a thread. When no thread can be started, the
// runs that have no thread are made on the calling thread, one after
// another, after its own.
void RunConcurrently(size_t count, const std::function<void()>& job);

}  // namespace ravo
