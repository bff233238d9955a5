// Cancellation and deadlines for blocking calls. A Context is a cheap handle;
// children end when their parent ends. Deadlines are evaluated lazily, so no
// timer thread is needed: waits compute their own wake-up time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace ravo {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `deadline`.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  bool Done() const;
  // Canceled or DeadlineExceeded once Done(); nullopt while live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to `d`; returns false early when the context ends first.
  bool WaitFor(Clock::duration d) const;

  // Registers a callback run once when the context is cancelled (not when a
  // deadline merely passes). Runs immediately if already cancelled. Returns an
  // id for RemoveCallback.
  int OnCancel(std::function<void()> fn) const;
  void RemoveCallback(int id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Owns a context's cancel function and calls it when the scope ends, so a
// derived context and its registration with the parent never outlive the
// code that made them, whichever way that code returns.
class CancelScope {
 public:
  explicit CancelScope(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  CancelScope(CancelScope&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  CancelScope& operator=(CancelScope&&) = delete;
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() { Cancel(); }

  // Cancels now; later calls and the destructor do nothing more.
  void Cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

}  // namespace ravo
