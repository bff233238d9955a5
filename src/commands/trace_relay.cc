#include "commands/trace_relay.h"

#include "client/api_error.h"
#include "client/trace_relay.h"
#include "commands/control.h"
#include "core/text.h"

namespace ravo::commands {

Result<traceRelayTarget> resolveTraceRelayTarget(const agent::RuntimeConfig& config) {
  std::string apiURL = Trim(config.APIURL);
  std::string controlKey = Trim(config.ControlKey);
  if (!apiURL.empty() && !controlKey.empty()) return traceRelayTarget{std::move(apiURL), std::move(controlKey)};
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  return traceRelayTarget{Trim(profile.APIURL), profile.ControlKey};
}

Status relayTraceSpans(const Context& ctx, const Dependencies& deps,
                       const std::shared_ptr<agent::TraceContext>& trace, const agent::RuntimeConfig& config) {
  if (!trace) return {};
  RAVO_ASSIGN_OR_RETURN(traceRelayTarget target, resolveTraceRelayTarget(config));
  if (!deps.NewClient) return Fail("missing API client factory");
  // The spans of a run cut short by a signal are worth the most: they are
  // sent under a context of their own rather than the cancelled one.
  Context base = ctx.Done() ? Context::Background() : ctx;
  auto [relayCtx, cancel] = Context::WithTimeout(base, kTraceRelayTimeout);
  CancelScope scope(std::move(cancel));
  return client::RelayTraceSpans(relayCtx, deps.NewClient(target.APIURL), target.ControlKey, trace->RelayRequest());
}

struct traceBatchRelay::state {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Json> queue;
  bool sending = false;
  bool stopping = false;
  std::optional<Error> firstFailure;
  size_t droppedSpans = 0;
  std::function<void()> cancelInFlight;
  std::optional<client::Client> client;
  std::string controlKey;
};

traceBatchRelay::traceBatchRelay(const Dependencies& deps, const std::shared_ptr<agent::TraceContext>& trace,
                                 Result<traceRelayTarget> target, size_t batchBytes)
    : state_(std::make_shared<state>()) {
  if (!trace) return;
  // Without a target the batches are dropped and counted; the relay at the
  // end reports why.
  if (target && deps.NewClient) {
    state_->client = deps.NewClient(target->APIURL);
    state_->controlKey = target->ControlKey;
  }
  // The state outlives the trace's hold on the sink: a span ended after the
  // run only finds the queue closed.
  trace->relayInBatches(batchBytes, [weak = std::weak_ptr<state>(state_)](Json request) {
    if (auto alive = weak.lock()) enqueue(*alive, std::move(request));
  });
  if (state_->client) worker_ = std::thread([this] { run(); });
}

traceBatchRelay::~traceBatchRelay() {
  static_cast<void>(finish(Clock::now()));
}

void traceBatchRelay::enqueue(state& relay, Json request) {
  std::lock_guard lock(relay.mu);
  const size_t spans = request["spans"].size();
  if (relay.stopping || !relay.client || relay.queue.size() >= kTraceRelayMaxQueuedBatches) {
    relay.droppedSpans += spans;
    return;
  }
  relay.queue.push_back(std::move(request));
  relay.changed.notify_all();
}

void traceBatchRelay::run() {
  std::unique_lock lock(state_->mu);
  for (;;) {
    state_->changed.wait(lock, [&] { return state_->stopping || !state_->queue.empty(); });
    if (state_->queue.empty()) return;
    Json request = std::move(state_->queue.front());
    state_->queue.pop_front();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTraceRelayTimeout);
    CancelScope scope(cancel);
    state_->cancelInFlight = cancel;
    state_->sending = true;
    lock.unlock();
    Status sent = client::RelayTraceSpans(ctx, *state_->client, state_->controlKey, request);
    lock.lock();
    state_->sending = false;
    state_->cancelInFlight = nullptr;
    if (!sent && !state_->firstFailure) state_->firstFailure = sent.error();
    state_->changed.notify_all();
  }
}

Status traceBatchRelay::finish(Clock::time_point deadline) {
  {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_until(lock, deadline, [&] { return state_->queue.empty() && !state_->sending; });
    state_->stopping = true;
    state_->droppedSpans += [&] {
      size_t n = 0;
      for (const auto& request : state_->queue) n += request["spans"].size();
      return n;
    }();
    state_->queue.clear();
    if (state_->cancelInFlight) state_->cancelInFlight();
    state_->changed.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(state_->mu);
  if (state_->firstFailure) return Unexpected(*state_->firstFailure);
  if (state_->droppedSpans > 0)
    return Failf("relay trace spans: dropped {} spans the platform did not take in time", state_->droppedSpans);
  return {};
}

void writeTraceRelayFailure(std::ostream* stderrStream, const Error& err) {
  if (!stderrStream) return;
  // The host reads standard error line by line: text from the server must
  // not start a line of its own.
  *stderrStream << "trace_relay_failed: " << EscapeControls(client::FormatAPIErrorDiagnostic(err)) << "\n";
}

}  // namespace ravo::commands
