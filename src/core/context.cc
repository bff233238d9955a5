/*
 * Implements contexts as shared State nodes, each child holding its parent. Cancellation is pushed
 * down: a cancelled node wakes its waiters and then runs its callbacks, through which its children
 * cancel themselves in turn. Deadlines are pulled: a child fixes its effective deadline at
 * creation, and queries and waits compare it with the clock.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace ravo {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::map<int, std::function<void()>> callbacks;
  int nextId = 1;
  std::shared_ptr<State> parent;
  int parentCallbackId = 0;

  void Cancel() {
    std::map<int, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      // Taken out under the lock but run after it is released: a callback may drop the last
      // reference to a child, whose destructor locks this same mutex.
      toRun.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : toRun) fn();
  }

  ~State() {
    // An id of 0 means the parent was already cancelled and registered nothing.
    if (parent && parentCallbackId) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parentCallbackId);
    }
  }
};

Context Context::Background() {
  // Never destroyed: threads still running at exit may ask for it.
  static const auto* background = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*background);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                 Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  if (deadline != Clock::time_point::max()) child->deadline = deadline;
  // The earlier deadline wins: with the parent due in 5 s and the child in 10 s, the child gets 5
  // s.
  if (auto pd = parent.Deadline(); pd && (!child->deadline || *pd < *child->deadline))
    child->deadline = pd;
  child->parent = parent.state_;
  std::weak_ptr<State> weak = child;
  // The weak pointer avoids a cycle, since the child already owns its parent. If the parent is
  // already cancelled, this cancels the child at once.
  child->parentCallbackId = parent.OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->Cancel();
          }};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  // Cancellation takes precedence over a deadline that has also passed.
  if (state_->canceled) return Error::Canceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::DeadlineExceeded();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  auto now = Clock::now();
  // A wait longer than the clock can express is a wait without end.
  auto until = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  std::unique_lock lock(state_->mu);
  bool hitDeadline = false;
  // With a deadline 3 s away, a 10 s wait ends after 3 s and returns false; a 2 s wait returns
  // true.
  if (state_->deadline && *state_->deadline <= until) {
    until = *state_->deadline;
    hitDeadline = true;
  }
  bool canceled = state_->cv.wait_until(lock, until, [&] { return state_->canceled; });
  if (canceled) return false;
  return !hitDeadline;
}

int Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->canceled) {
      int id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called without the lock, so the callback may use this context.
  fn();
  return 0;
}

void Context::RemoveCallback(int id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace ravo
