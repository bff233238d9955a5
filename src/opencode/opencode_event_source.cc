/*
 * Hands the prompt loop one event at a time, first from a queue of replay events and then from a
 * live SSE connection. When a live read fails because the stream went idle, the source fetches the
 * session's stored messages, opens a new connection and queues those messages as synthetic events,
 * which the same read loop then returns. Connecting and closing may overlap on different threads,
 * so the current body, the reader and the closed flag change only under the mutex, while blocking
 * work stays outside it.
 */
#include "opencode/opencode_event_source.h"

#include <ostream>

#include "core/json.h"
#include "core/json_raw.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo::opencode {

namespace {

// A live event's shape, with `properties` holding one member; keys in
// sorted order, the raw value copied as the server wrote it.
std::string SyntheticEvent(std::string_view type, std::string_view property, std::string_view rawValue) {
  std::string event;
  event.reserve(rawValue.size() + type.size() + property.size() + 40);
  // All three pieces are spliced in unescaped, so the raw value must already be valid JSON. With
  // session.idle, sessionID and "s1" in its quotes, the result is
  // {"properties":{"sessionID":"s1"},"type":"session.idle"}.
  event.append(R"({"properties":{")").append(property).append(R"(":)").append(rawValue);
  event.append(R"(},"type":")").append(type).append(R"("})");
  return event;
}

// The `id` and `type` strings of a raw part; empty when absent or not strings.
std::pair<std::string, std::string> PartIdentity(std::string_view rawPart) {
  std::pair<std::string, std::string> out;
  auto members = SplitRawJSONObject(rawPart);
  // A part that can't be split yields two empty strings, so queueReplay matches none of its
  // filters and still replays it.
  if (!members) return out;
  for (const auto& m : *members) {
    if (!m.value.starts_with('"')) continue;
    if (m.key == "id") out.first = DecodeRawJSONString(m.value);
    if (m.key == "type") out.second = DecodeRawJSONString(m.value);
  }
  return out;
}

}  // namespace

recoveringOpenCodeEventSource::recoveringOpenCodeEventSource(const Context& ctx, openCodeClient client,
                                                             std::string sessionID)
    : ctx_(ctx), client_(std::move(client)), sessionID_(std::move(sessionID)), idleTimeout_(client_.idleTimeout()) {
  // Replaces the caller's context with a child, so cancel_ ends this source's requests without
  // cancelling the caller.
  std::tie(ctx_, cancel_) = Context::WithCancel(ctx);
}

recoveringOpenCodeEventSource::~recoveringOpenCodeEventSource() { Close(); }

Result<std::shared_ptr<recoveringOpenCodeEventSource>> recoveringOpenCodeEventSource::Open(const Context& ctx,
                                                                                           openCodeClient client,
                                                                                           std::string sessionID) {
  std::shared_ptr<recoveringOpenCodeEventSource> source(
      new recoveringOpenCodeEventSource(ctx, std::move(client), std::move(sessionID)));
  RAVO_TRY(source->connect());
  return source;
}

// Serves both the first connection and each reconnect. A failure before the swap leaves the
// earlier body and reader in place.
Status recoveringOpenCodeEventSource::connect() {
  HttpRequest request = client_.eventStreamRequest();
  if (auto url = Url::Parse(request.url); !url) return Wrapped("build opencode event request", url.error());
  RAVO_ASSIGN_OR_RETURN(std::shared_ptr<idleClosingBody> body,
                        idleClosingBody::Open(ctx_, client_.http(), std::move(request), idleTimeout_,
                                              client_.requestDeadline()));
  if (int status = body->status(); status < 200 || status > 299) {
    body->Close();
    return Failf("opencode event stream returned HTTP {}", status);
  }
  // The reader takes its own share of the body, so it must be built before the body is moved away
  // below.
  auto reader = std::make_shared<openCodeSSEReader>(body, kOpenCodeSSEMaxLineBytes, kOpenCodeSSEMaxEventBytes);
  std::shared_ptr<idleClosingBody> previous;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Close may have run while the request was opening. It could not have seen this new body, so
    // the body is closed here instead of being installed.
    closed = closed_;
    if (closed) {
      previous = std::move(body);
    } else {
      previous = std::exchange(body_, std::move(body));
      reader_ = std::move(reader);
    }
  }
  // A body is closed outside the lock: closing waits for its transfer to end.
  if (previous) previous->Close();
  if (closed) return Fail("opencode event stream closed");
  return {};
}

void recoveringOpenCodeEventSource::bindMapper(std::function<bool(const std::string& partID)> seenStep) {
  seenStep_ = std::move(seenStep);
}

void recoveringOpenCodeEventSource::Close() {
  std::shared_ptr<idleClosingBody> body;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    body = body_;
  }
  // The body first, so a blocked read reports the close; then the context,
  // which ends a reconnect or a replay request in flight.
  if (body) body->Close();
  cancel_();
}

Result<std::string> recoveringOpenCodeEventSource::readEvent() {
  for (;;) {
    if (!queued_.empty()) {
      std::string event = std::move(queued_.front());
      queued_.pop_front();
      return event;
    }
    std::shared_ptr<openCodeSSEReader> reader;
    {
      std::lock_guard lock(mu_);
      reader = reader_;
    }
    // Reads without the lock, which Close needs to reach the body. The local pointer keeps the
    // reader alive meanwhile.
    auto event = reader->readEvent(ctx_);
    if (event) return event;
    if (!isOpenCodeEventStreamIdle(event.error()) || ctx_.Done()) return event;
    // The count is never reset by a successful read, so the limit covers the source's whole life:
    // with 3 allowed, the fourth silence fails.
    if (recoveries_ >= kOpenCodeMaxEventStreamRecoveries)
      return Failf("opencode event stream stayed silent for {} after {} reconnects", FormatDuration(idleTimeout_),
                   recoveries_);
    ++recoveries_;
    if (auto st = recover(); !st) return Wrapped("recover idle opencode event stream", st.error());
  }
}

Status recoveringOpenCodeEventSource::recover() {
  diagnostic(fmt::format("opencode_event_stream_idle: session={} silent_for={} action=reconnect attempt={}\n",
                         EscapeControls(sessionID_), FormatDuration(idleTimeout_), recoveries_));
  RAVO_ASSIGN_OR_RETURN(auto messages, client_.sessionMessagesRaw(ctx_, sessionID_));
  // Reconnecting before asking whether the session is idle lets events sent after that answer
  // arrive on the new stream.
  RAVO_TRY(connect());
  RAVO_ASSIGN_OR_RETURN(bool idle, client_.sessionIdle(ctx_, sessionID_));
  // The first snapshot may predate the end of the turn.
  if (idle) {
    RAVO_ASSIGN_OR_RETURN(messages, client_.sessionMessagesRaw(ctx_, sessionID_));
  }
  size_t replayed = queueReplay(messages);
  // Queued last, so the reader gets the replayed messages before the idle event. The id is
  // JSON-encoded because the value is inserted raw, and this event is not counted in replayed.
  if (idle) queued_.push_back(SyntheticEvent("session.idle", "sessionID", EncodeJSON(Json(sessionID_))));
  diagnostic(fmt::format("opencode_event_stream_recovered: session={} session_idle={} replayed_events={}\n",
                         EscapeControls(sessionID_), idle, replayed));
  return {};
}

size_t recoveringOpenCodeEventSource::queueReplay(const std::vector<openCodeRawMessage>& messages) {
  size_t count = 0;
  for (const auto& message : messages) {
    // Each message's info goes ahead of its parts. A message with three parts, one of them a
    // compaction, queues and counts three events.
    queued_.push_back(SyntheticEvent("message.updated", "info", message.info));
    ++count;
    for (const auto& part : message.parts) {
      auto [id, type] = PartIdentity(part);
      if (type == "compaction") continue;
      if ((type == "step-start" || type == "step-finish") && seenStep_ && seenStep_(id)) continue;
      queued_.push_back(SyntheticEvent("message.part.updated", "part", part));
      ++count;
    }
  }
  return count;
}

void recoveringOpenCodeEventSource::diagnostic(const std::string& line) const {
  if (!client_.diagnostics) return;
  *client_.diagnostics << line;
  client_.diagnostics->flush();
}

}  // namespace ravo::opencode
