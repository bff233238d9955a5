// Sending an agent run's spans to the platform: batches while a long run
// goes on, the rest once it is over, and the host-facing line when a relay
// fails. A failed relay never changes the run's own result.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "runtime/runtime_config.h"
#include "runtime/trace.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"

namespace ravo::commands {

// Time a relay may take, counted from when it starts.
inline constexpr std::chrono::seconds kTraceRelayTimeout{5};
// Batches waiting for their turn; past this a new batch is dropped, so that
// a platform that does not answer cannot make the run hold its trace.
inline constexpr size_t kTraceRelayMaxQueuedBatches = 4;

// Where a run's spans go.
struct traceRelayTarget {
  std::string APIURL;
  std::string ControlKey;
};

// The run's own API URL and control key when it has both (the desktop app
// gives them in the environment), else the active profile's.
Result<traceRelayTarget> resolveTraceRelayTarget(const agent::RuntimeConfig& config);

// Relays every span still held by `trace` to the target of `config`. Runs
// under `ctx` while it is live; a run that was interrupted still relays,
// under a fresh context. Without a trace there is nothing to do.
Status relayTraceSpans(const Context& ctx, const Dependencies& deps,
                       const std::shared_ptr<agent::TraceContext>& trace, const agent::RuntimeConfig& config = {});

// Relays the batches a trace hands over while the run goes on, one at a
// time on a thread of its own, each within kTraceRelayTimeout.
class traceBatchRelay {
 public:
  // Batches go to `target`; without one they are dropped and counted (the
  // relay at the end reports why).
  traceBatchRelay(const Dependencies& deps, const std::shared_ptr<agent::TraceContext>& trace,
                  Result<traceRelayTarget> target, size_t batchBytes = agent::kTraceRelayBatchBytes);
  ~traceBatchRelay();
  traceBatchRelay(const traceBatchRelay&) = delete;
  traceBatchRelay& operator=(const traceBatchRelay&) = delete;

  // Waits until `deadline` for the batches handed over so far, gives up on
  // the rest, and returns the first failure.
  Status finish(Clock::time_point deadline);

 private:
  struct state;
  static void enqueue(state& relay, Json request);
  void run();

  std::shared_ptr<state> state_;
  std::thread worker_;
};

// Writes "trace_relay_failed: <diagnostic>" on one line to `stderrStream`,
// when there is one.
void writeTraceRelayFailure(std::ostream* stderrStream, const Error& err);

}  // namespace ravo::commands
