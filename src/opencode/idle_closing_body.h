// A streamed HTTP response body read as a byte source, with silence
// detection. The transfer runs on a thread of its own and hands its bytes
// over through a bounded buffer; a read that has waited `after` since the
// last byte arrived ends the transfer and reports
// errOpenCodeEventStreamIdle. Any byte restarts the clock, so heartbeats and
// comments keep a stream alive.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/io.h"

namespace ravo::opencode {

// Payload of errOpenCodeEventStreamIdle.
struct openCodeEventStreamIdle {};
// "opencode event stream idle"
Error errOpenCodeEventStreamIdle();
bool isOpenCodeEventStreamIdle(const Error& err);

// Bytes held for the reader before the transfer waits for it to catch up.
inline constexpr size_t kIdleClosingBodyBufferBytes = size_t(1) << 20;

class idleClosingBody : public Reader {
 public:
  // Sends `request` through `client` under `ctx` and returns once the
  // response headers are in; a failure before that (a transport error) is
  // returned unchanged; no headers within `headersTimeout` (zero: no
  // limit) fails it too. The request's own body callbacks and stop are
  // replaced.
  static Result<std::unique_ptr<idleClosingBody>> Open(const Context& ctx, std::shared_ptr<HTTPClient> client,
                                                       HttpRequest request, std::chrono::milliseconds after,
                                                       std::chrono::milliseconds headersTimeout = {});
  ~idleClosingBody() override;
  idleClosingBody(const idleClosingBody&) = delete;
  idleClosingBody& operator=(const idleClosingBody&) = delete;

  int status() const;

  using Reader::Read;
  // Buffered bytes first; then waits for more, for the end of the body, for
  // the silence to last `after`, for `ctx` to end or for Close.
  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override;

  // Ends the transfer; a read blocked on another thread returns at once.
  // Safe to call more than once and from any thread.
  void Close();

  bool idled() const;

 private:
  struct State;
  explicit idleClosingBody(std::chrono::milliseconds after);
  static void Run(std::shared_ptr<State> state, Context ctx, std::shared_ptr<HTTPClient> client,
                  HttpRequest request);

  // Shared with the transfer's callbacks and with a cancellation callback
  // that may run after a read has returned.
  std::shared_ptr<State> state_;
  std::shared_ptr<HttpStop> stop_;
  std::thread worker_;
  std::mutex closeMu_;  // serialises Close, which joins the worker
};

}  // namespace ravo::opencode
