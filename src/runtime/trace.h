// One distributed trace per agent run: a W3C trace context created when the
// run starts, spans recorded in memory for its phases, and their relay to
// the platform: in batches while a long run goes on, the rest when it ends. Span attributes pass a fixed
// allowlist so that no prompt text, path or secret can leave in a span; the
// host's run identity is attached to every relayed span.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/mirelo_trace.h"
#include "core/error.h"
#include "core/json.h"

namespace ravo::agent {

// Attribute values are JSON so that callers can pass any value; only text,
// booleans, integers and doubles on allowlisted keys are kept.
using TraceAttributes = std::vector<std::pair<std::string, Json>>;

inline constexpr const char* kTraceStatusOK = "ok";
inline constexpr const char* kTraceStatusError = "error";

// Ended spans are handed over for relay once their encoded size passes this,
// so that a run of many turns keeps only a bounded part of its trace.
inline constexpr size_t kTraceRelayBatchBytes = 64 * 1024;

// Takes a relay request of spans that have ended. Called on the thread that
// ended the last of them, outside the trace's lock: it must not block.
using TraceBatchSink = std::function<void(Json request)>;

class TraceContext;
struct traceSpan;

// The handle callers hold. A default-constructed handle is absent, and
// every operation on it does nothing.
class TraceSpan {
 public:
  TraceSpan() = default;
  explicit operator bool() const { return span_ != nullptr; }
  // Only the first end counts. With a non-empty `code` the status is set.
  void end(std::string_view code, std::string_view message, const TraceAttributes& extra = {}) const;
  // Empty for an absent span.
  std::string spanID() const;

 private:
  friend class TraceContext;
  TraceSpan(std::shared_ptr<TraceContext> owner, std::shared_ptr<traceSpan> span)
      : owner_(std::move(owner)), span_(std::move(span)) {}
  std::shared_ptr<TraceContext> owner_;
  std::shared_ptr<traceSpan> span_;
};

// Ends with "error" and the error's text when `err` is set, else "ok".
void endTraceErr(const TraceSpan& span, const Error* err, const TraceAttributes& extra = {});
void endTraceErr(const TraceSpan& span, const Status& result, const TraceAttributes& extra = {});

class TraceContext : public std::enable_shared_from_this<TraceContext> {
 public:
  // "read random bytes: ..." when the random source fails.
  static Result<std::shared_ptr<TraceContext>> New(std::string_view cliVersion, const MireloTrace& trace);

  const std::string& TraceID() const { return traceID_; }
  const std::string& RootSpanID() const { return rootSpanID_; }
  // "00-<trace id>-<root span id>-01"
  const std::string& Traceparent() const { return traceparent_; }
  // Always empty here; forwarded only when non-empty.
  const std::string& Tracestate() const { return tracestate_; }
  const std::string& CLIVersion() const { return cliVersion_; }

  // Replaces the host's run identity.
  void WithMireloTrace(const MireloTrace& trace);
  MireloTrace Trace() const;

  // Records a new span. Children pass the root span id as `parent` and no
  // forced id; the root span passes no parent and the root span id.
  TraceSpan start(std::string_view name, std::string_view parent, std::string_view forcedSpanID,
                  const TraceAttributes& attrs);
  // A direct child of the root span.
  TraceSpan startChild(std::string_view name, const TraceAttributes& attrs = {});

  // The relay body: every span not yet handed over, in creation order,
  // unended ones ended now.
  Json RelayRequest() const;

  // From now on, once the spans that have ended and were not yet handed
  // over encode to `limitBytes` or more, they leave the trace as one relay
  // request given to `sink`. Spans still running stay for RelayRequest.
  void relayInBatches(size_t limitBytes, TraceBatchSink sink);

 private:
  TraceContext() = default;
  friend class TraceSpan;

  std::string traceID_, rootSpanID_, traceparent_, tracestate_, cliVersion_;
  std::string hostOS_ = "darwin";
  // The relay request of `spans`; under mu_.
  Json relayRequestLocked(const std::vector<std::shared_ptr<traceSpan>>& spans,
                          std::chrono::system_clock::time_point now) const;
  // Counts a span that has just ended; a batch to hand over when the ended
  // spans pass the limit. Under mu_.
  std::optional<Json> takeBatchLocked(const traceSpan& ended);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<traceSpan>> spans_;
  MireloTrace trace_;
  size_t batchLimitBytes_ = 0;
  size_t endedBytes_ = 0;  // encoded size of the ended spans still held
  TraceBatchSink batchSink_;
};

// A child of the root span of `trace`, or an absent span without a trace.
TraceSpan startTraceSpan(const std::shared_ptr<TraceContext>& trace, std::string_view name,
                         const TraceAttributes& attrs = {});

// White space runs collapsed to single spaces and trimmed; over 512 code
// points, the first 511 and "…".
std::string truncateTraceText(std::string_view text);

}  // namespace ravo::agent
