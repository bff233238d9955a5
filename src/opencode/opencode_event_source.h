// The OpenCode event stream as the prompt event loop reads it: one event at
// a time, recovering from a silent stream by reconnecting and replaying the
// session's stored messages as synthetic events, so the loop still sees the
// whole history of the turn.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "opencode/idle_closing_body.h"
#include "opencode/opencode_client.h"
#include "opencode/opencode_sse.h"

namespace ravo::opencode {

// Reconnects after silence before the stream is given up.
inline constexpr int kOpenCodeMaxEventStreamRecoveries = 3;

class openCodeEventSource {
 public:
  virtual ~openCodeEventSource() = default;
  // The bytes of one event (a JSON object with `type` and `properties`).
  virtual Result<std::string> readEvent() = 0;
  // Tells a source that replays history which step parts the reader's event
  // mapper has already handled. Sources without a replay ignore it.
  virtual void bindMapper(std::function<bool(const std::string& partID)> seenStep) { (void)seenStep; }
};

class recoveringOpenCodeEventSource : public openCodeEventSource {
 public:
  // Connects once; a failure there fails the stream.
  static Result<std::shared_ptr<recoveringOpenCodeEventSource>> Open(const Context& ctx, openCodeClient client,
                                                                     std::string sessionID);
  ~recoveringOpenCodeEventSource() override;

  // Queued replay events first, then the live stream. Called by one task.
  Result<std::string> readEvent() override;

  // Tells the replay which step parts the event mapper has already handled,
  // so a reconnect does not report a step twice.
  void bindMapper(std::function<bool(const std::string& partID)> seenStep) override;

  // Ends the stream from any thread: a blocked readEvent returns at once.
  void Close();

  int recoveries() const { return recoveries_; }

 private:
  recoveringOpenCodeEventSource(const Context& ctx, openCodeClient client, std::string sessionID);
  Status connect();
  Status recover();
  size_t queueReplay(const std::vector<openCodeRawMessage>& messages);
  void diagnostic(const std::string& line) const;

  Context ctx_;  // ends with the caller's context or with Close
  std::function<void()> cancel_;
  openCodeClient client_;
  std::string sessionID_;
  std::chrono::milliseconds idleTimeout_;

  std::mutex mu_;  // guards body_, reader_ and closed_ against Close
  std::shared_ptr<idleClosingBody> body_;
  std::shared_ptr<openCodeSSEReader> reader_;
  bool closed_ = false;

  // Touched by the reading task alone.
  std::deque<std::string> queued_;
  int recoveries_ = 0;
  std::function<bool(const std::string&)> seenStep_;
};

}  // namespace ravo::opencode
