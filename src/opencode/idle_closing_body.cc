/*
 * Runs an HTTP transfer on a worker thread and lets a reader pull the body through a queue, giving
 * up after a set time of silence. The worker's callbacks fill a shared State, Read drains it, and
 * one condition variable wakes both sides. Open hands out the object once the headers are in;
 * later failures of the transfer come out of Read.
 */
#include "opencode/idle_closing_body.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>

namespace ravo::opencode {

Error errOpenCodeEventStreamIdle() {
  return Error::WithPayload("opencode event stream idle", openCodeEventStreamIdle{});
}

bool isOpenCodeEventStreamIdle(const Error& err) { return err.As<openCodeEventStreamIdle>() != nullptr; }

// All members but the constant `after` are guarded by `mu`. The flags go from false to true and
// are not reset, so a waiter cannot miss one by waking late.
struct idleClosingBody::State {
  explicit State(std::chrono::milliseconds after) : after(after), lastByte(Clock::now()) {}

  // Called by the transfer with each piece of the body. Waiting here holds
  // the transfer back, so a slow reader never makes the buffer grow past
  // its bound.
  bool Deliver(std::string_view chunk) {
    std::unique_lock lock(mu);
    // The bound is tested before the chunk is added, so one chunk may pass it: with 1048575 bytes
    // held, a chunk of 16384 is still taken and leaves 1064959.
    cv.wait(lock, [this] { return closed || buffered < kIdleClosingBodyBufferBytes; });
    if (closed) return false;
    lastByte = Clock::now();
    if (!chunk.empty()) {
      chunks.emplace_back(chunk);
      buffered += chunk.size();
    }
    cv.notify_all();
    return true;
  }

  // The caller must hold `mu`. Copying runs across chunk borders: with chunks of 3 and 5 bytes and
  // n = 4, the first chunk is used up, one byte comes from the second, and offset ends at 1 and
  // buffered at 4.
  size_t Take(char* buf, size_t n) {
    size_t copied = 0;
    while (copied < n && !chunks.empty()) {
      std::string& front = chunks.front();
      size_t take = std::min(n - copied, front.size() - offset);
      std::memcpy(buf + copied, front.data() + offset, take);
      copied += take;
      offset += take;
      if (offset == front.size()) {
        chunks.pop_front();
        offset = 0;
      }
    }
    buffered -= copied;
    cv.notify_all();  // room for the transfer
    return copied;
  }

  const std::chrono::milliseconds after;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  size_t offset = 0;    // read position within chunks.front()
  size_t buffered = 0;  // unread bytes in chunks
  bool headers = false;
  int status = 0;
  bool finished = false;
  std::optional<Error> failure;
  bool closed = false;
  bool idled = false;
  Clock::time_point lastByte;
};

idleClosingBody::idleClosingBody(std::chrono::milliseconds after)
    : state_(std::make_shared<State>(after)), stop_(std::make_shared<HttpStop>()) {}

Result<std::unique_ptr<idleClosingBody>> idleClosingBody::Open(const Context& ctx, std::shared_ptr<HTTPClient> client,
                                                               HttpRequest request, std::chrono::milliseconds after,
                                                               std::chrono::milliseconds headersTimeout) {
  std::unique_ptr<idleClosingBody> body(new idleClosingBody(after));
  std::shared_ptr<State> state = body->state_;
  request.onHeaders = [state](int status, const Headers&) {
    std::lock_guard lock(state->mu);
    state->headers = true;
    state->status = status;
    state->lastByte = Clock::now();  // the silence is counted from the answer on
    state->cv.notify_all();
  };
  request.onBody = [state](int, std::string_view chunk) { return state->Deliver(chunk); };
  request.stop = body->stop_;
  // Started last, because the request is moved into the thread and must already carry its
  // callbacks and stop.
  body->worker_ = std::thread(&idleClosingBody::Run, state, ctx, std::move(client), std::move(request));
  std::unique_lock lock(state->mu);
  auto answered = [&] { return state->headers || state->finished; };
  if (headersTimeout.count() > 0) {
    if (!state->cv.wait_for(lock, headersTimeout, answered)) {
      // Close takes this mutex too and then joins a worker that needs it to finish, so holding it
      // here would deadlock.
      lock.unlock();
      body->Close();
      return Failf("opencode event stream: no answer within {}", FormatDuration(headersTimeout));
    }
  } else {
    state->cv.wait(lock, answered);
  }
  if (!state->headers) {
    Error failure = state->failure.value_or(Error("opencode event stream ended before its headers"));
    lock.unlock();
    body->Close();
    return Unexpected(failure);
  }
  return body;
}

idleClosingBody::~idleClosingBody() { Close(); }

void idleClosingBody::Run(std::shared_ptr<State> state, Context ctx, std::shared_ptr<HTTPClient> client,
                          HttpRequest request) {
  // Runs without the lock, since the callbacks it triggers take it themselves.
  auto response = client->Do(ctx, request);
  std::lock_guard lock(state->mu);
  state->finished = true;
  if (!response) {
    state->failure = response.error();
  } else if (response->bodyError && !state->closed) {
    state->failure = *response->bodyError;
  } else if (!state->headers) {
    // Only a transport that skips the callbacks gets here; its answer is whole.
    state->headers = true;
    state->status = response->status;
    if (!response->body.empty()) {
      state->buffered += response->body.size();
      state->chunks.push_back(std::move(response->body));
    }
  }
  state->cv.notify_all();
}

int idleClosingBody::status() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

// The order of the checks decides what the caller sees: buffered bytes are handed out before a
// close, a transfer failure or a cancellation is reported. For n above 0, a result of 0 means the
// body has ended.
Result<size_t> idleClosingBody::Read(const Context& ctx, char* buf, size_t n) {
  if (n == 0) return size_t(0);
  State& s = *state_;
  std::unique_lock lock(s.mu);
  std::optional<int> cancelWake;
  auto done = [&](auto result) -> Result<size_t> {
    // The cancellation callback takes `mu` as well, so it is removed with the lock released.
    if (lock.owns_lock()) lock.unlock();
    if (cancelWake) ctx.RemoveCallback(*cancelWake);
    return result;
  };
  for (;;) {
    if (s.idled) return done(Unexpected(errOpenCodeEventStreamIdle()));
    if (s.buffered > 0) {
      // Time the reader spends elsewhere does not count as silence. With `after` at 30 s, a byte
      // that arrived at 0 s and is read at 50 s moves the idle limit to 80 s.
      s.lastByte = Clock::now();
      return done(s.Take(buf, n));
    }
    if (s.closed) return done(Fail("read on closed response body"));
    if (s.finished) {
      if (s.failure) return done(Unexpected(*s.failure));
      return done(size_t(0));
    }
    if (auto err = ctx.Err()) return done(Unexpected(*err));
    auto idleAt = s.lastByte + s.after;
    if (Clock::now() >= idleAt) {
      s.idled = true;
      // Makes a Deliver that is waiting or comes later return false. The next pass of the loop
      // returns the idle error, as does each later read.
      s.closed = true;
      s.cv.notify_all();
      stop_->Stop();  // ends the transfer; Close joins the worker
      continue;
    }
    if (!cancelWake) {
      // Registered outside the lock: on a context already cancelled the
      // callback runs at once, and it takes the lock.
      lock.unlock();
      cancelWake = ctx.OnCancel([weak = std::weak_ptr<State>(state_)] {
        if (auto st = weak.lock()) {
          std::lock_guard wake(st->mu);
          st->cv.notify_all();
        }
      });
      lock.lock();
      // The state may have changed while the lock was released, so all checks run again before
      // waiting.
      continue;
    }
    s.cv.wait_until(lock, std::min(idleAt, ctx.Deadline().value_or(Clock::time_point::max())));
  }
}

void idleClosingBody::Close() {
  std::lock_guard serial(closeMu_);
  {
    std::lock_guard lock(state_->mu);
    // Set before the join: a worker blocked in Deliver on a full buffer wakes on this flag, and
    // without it the join could wait forever.
    state_->closed = true;
    state_->cv.notify_all();
  }
  stop_->Stop();
  if (worker_.joinable()) worker_.join();
}

bool idleClosingBody::idled() const {
  std::lock_guard lock(state_->mu);
  return state_->idled;
}

}  // namespace ravo::opencode
