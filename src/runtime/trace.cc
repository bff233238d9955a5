/*
 * Records a run's spans in memory and encodes them as JSON relay requests. Each span is one record
 * shared by the caller's handle and the context's list; ending it may push the ended spans past a
 * size limit, in which case they leave the list as a batch for the sink, and RelayRequest encodes
 * what is left. Attributes are filtered as they arrive, with text masked, normalised and cut. The
 * run identity is added at encoding time, so replacing it also changes spans recorded earlier but
 * not yet relayed. One mutex guards the list, the identity, the batch state and the changing parts
 * of the spans.
 */
#include "runtime/trace.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>

#include "core/random.h"
#include "core/text.h"
#include "runtime/diagnostic_redaction.h"

namespace ravo::agent {

namespace {

// Counted in code points, not bytes: 512 four-byte characters pass uncut at 2048 bytes.
constexpr size_t kTraceTextMaxCodePoints = 512;

// The only attribute keys that may leave the machine in a span: none of them
// can carry prompt text, a path or a credential.
const std::unordered_set<std::string_view>& allowedTraceAttributes() {
  // The views point at string literals, which live as long as the program. A key missing here is
  // dropped without notice, so a new attribute has to be added to this set before it shows up in a
  // span.
  static const std::unordered_set<std::string_view> keys = {
      "zuv.client.source",
      "zuv.request.role",
      "zuv.runtime.name",
      "zuv.runtime.version",
      "zuv.runtime.context_budget",
      "zuv.runtime.context_budget_configured",
      "zuv.runtime.session_lifecycle",
      "zuv.cli.version",
      "zuv.cli.host_platform",
      "zuv.cli.exit_code",
      "zuv.cli.success",
      "zuv.ridu_models.cache_age_seconds",
      "zuv.ridu_models.fetch_error_kind",
      "zuv.opencode.model",
      "zuv.opencode.provider",
      "zuv.opencode.request_outcome",
      "zuv.opencode.error_code",
      "zuv.opencode.stop_reason",
      "zuv.opencode.step_index",
      "zuv.opencode.retry_attempt",
      "zuv.opencode.input_tokens",
      "zuv.opencode.output_tokens",
      "zuv.opencode.total_tokens",
      "zuv.opencode.reasoning_tokens",
      "zuv.opencode.cache_read_tokens",
      "zuv.opencode.cache_write_tokens",
      "zuv.opencode.model_request_count",
      "zuv.opencode.primary_model_request_count",
      "zuv.opencode.step_count",
      "zuv.opencode.retry_count",
      "zuv.opencode.first_generation_input_tokens",
      "zuv.opencode.max_generation_input_tokens",
      "zuv.opencode.cumulative_generation_input_tokens",
      "zuv.opencode.input_replay_factor",
      "zuv.opencode.input_growth_factor",
      "zuv.opencode.max_consecutive_same_error",
      "zuv.opencode.retry_exhausted",
      "zuv.opencode.total_attempts",
      "zuv.opencode.status_code",
      "mirelo.run_id",
      "mirelo.session_id",
      "mirelo.run_attempt",
      "mirelo.runtime_generation_id",
      "otel.status_code",
      "otel.status_description",
  };
  return keys;
}

// The value as it may be relayed, or nothing when its type is not allowed or
// the text normalises to nothing. Non-finite doubles are dropped too: JSON
// has no way to write them.
std::optional<Json> filterTraceValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      std::string text = truncateTraceText(value.get_ref<const std::string&>());
      if (text.empty()) return std::nullopt;
      return Json(std::move(text));
    }
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
      return value;
    case Json::value_t::number_unsigned: {
      uint64_t n = value.get<uint64_t>();
      // Accepted unsigned values are rewritten as signed, which gives integers one JSON type.
      // 9223372036854775807 is kept, and one more is dropped rather than wrapped to a negative
      // number.
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return Json(static_cast<int64_t>(n));
    }
    case Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) return std::nullopt;
      return value;
    default:
      return std::nullopt;
  }
}

using SpanAttributes = std::map<std::string, Json, std::less<>>;

// Later values of a key replace earlier ones.
void mergeAllowedAttributes(SpanAttributes& into, const TraceAttributes& attrs) {
  const auto& allowed = allowedTraceAttributes();
  for (const auto& [key, value] : attrs) {
    if (!allowed.contains(key)) continue;
    // A value that is filtered out does not erase an earlier accepted one under the same key.
    if (auto kept = filterTraceValue(value)) into.insert_or_assign(key, std::move(*kept));
  }
}

// The code point at s[i] and the bytes it takes. Anything that is not valid
// UTF-8 (stray bytes, overlong forms, surrogates) counts as one U+FFFD per
// byte, as a JSON encoder would write it anyway.
std::pair<char32_t, size_t> decodeCodePoint(std::string_view s, size_t i) {
  // A length of 1 makes the caller's loop advance on bad input and lets decoding resume at the
  // very next byte.
  constexpr std::pair<char32_t, size_t> kInvalid{0xFFFD, 1};
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = byte(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp;
  // These bounds apply to the second byte alone. Narrowing them after E0 and F0 shuts out overlong
  // forms, after ED the surrogates, and after F4 anything above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of the text is invalid; this test must precede the loop, which
  // would otherwise read past the end.
  if (i + n > s.size()) return kInvalid;
  for (size_t k = 1; k < n; ++k) {
    unsigned char b = byte(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return kInvalid;
    // Each continuation byte adds six bits. E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// White space as Unicode defines it (the Latin-1 spaces and category Zs,
// line and paragraph separators).
bool isTraceSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  // The zero-width space U+200B lies just outside the range and is kept as text.
  return cp >= 0x2000 && cp <= 0x200A;
}

// Surrogates and values above U+10FFFF are not checked for; decodeCodePoint never returns them.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A decimal string keeps every digit: present-day nanosecond counts are above 2^53, past which
// JSON readers that use doubles lose precision.
std::string unixNanos(std::chrono::system_clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The attempt number as the host wrote it, when it reads as an integer.
std::optional<int64_t> parseRunAttempt(std::string_view text) {
  // This is looser than the environment check: a sign and leading zeros are accepted, so "+07"
  // reads as 7. The range is narrower, though, since the result must fit a signed 64-bit integer.
  bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // Negative numbers reach one further: a magnitude of 2^63 is valid just with a minus sign.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negating in unsigned arithmetic avoids the signed overflow that the lowest value would cause.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

// The name, ids and start time are fixed before the span joins the context's list, which is why
// TraceSpan::spanID can read without the lock. The end time, attributes, status and ended flag
// change under the owner's mutex.
struct traceSpan {
  std::string name;
  std::string spanID;
  std::string parentSpan;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  SpanAttributes attributes;
  struct Status {
    std::string code;
    std::string message;
  };
  std::optional<Status> status;
  bool ended = false;
};

std::string truncateTraceText(std::string_view raw) {
  // Credentials are masked before the cut, so none is sent even in part.
  const std::string masked = maskDiagnosticSecrets(std::string(raw));
  const std::string_view text = masked;
  std::string out;
  out.reserve(std::min(text.size(), kTraceTextMaxCodePoints * 4));
  size_t count = 0;
  // Remembering this position lets an overlong text be cut on a code point boundary without
  // decoding it again.
  size_t cutAt = 0;  // the byte length of the first 511 code points
  // False once the text is longer than the limit.
  auto emit = [&](char32_t cp) {
    // Exactly 512 code points fit uncut. The 513th is refused, and the result becomes 511 code
    // points plus the ellipsis, again 512.
    if (count == kTraceTextMaxCodePoints) return false;
    appendUTF8(out, cp);
    if (++count == kTraceTextMaxCodePoints - 1) cutAt = out.size();
    return true;
  };
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = decodeCodePoint(text, i);
    i += n;
    if (isTraceSpace(cp)) {
      // A space is held back until visible text follows, so leading and trailing runs vanish: "  a
      // b " becomes "a b". Trailing space therefore never causes a cut.
      pendingSpace = !out.empty();
      continue;
    }
    // Either write can hit the limit. After 511 code points the held space is the 512th and the
    // next character fails; the resize then removes that space before the ellipsis is added.
    if ((pendingSpace && !emit(' ')) || !emit(cp)) {
      out.resize(cutAt);
      return out + "\u2026";
    }
    pendingSpace = false;
  }
  return out;
}

// This creates the ids but records no root span. The caller has to start one with RootSpanID as
// the forced id, or children will name a parent that is never relayed. The object must be owned by
// a shared_ptr because start calls shared_from_this.
Result<std::shared_ptr<TraceContext>> TraceContext::New(std::string_view cliVersion, const MireloTrace& trace) {
  RAVO_ASSIGN_OR_RETURN(std::string traceID, RandomHex(16));
  RAVO_ASSIGN_OR_RETURN(std::string rootSpanID, RandomHex(8));
  std::shared_ptr<TraceContext> ctx(new TraceContext());
  ctx->traceID_ = std::move(traceID);
  ctx->rootSpanID_ = std::move(rootSpanID);
  // In the W3C format 00 is the version and 01 the sampled flag; the 16 and 8 random bytes give
  // the required 32 and 16 hex digits.
  ctx->traceparent_ = "00-" + ctx->traceID_ + "-" + ctx->rootSpanID_ + "-01";
  ctx->cliVersion_ = Trim(cliVersion);
  ctx->trace_ = trace;
  return ctx;
}

void TraceContext::WithMireloTrace(const MireloTrace& trace) {
  std::lock_guard lock(mu_);
  trace_ = trace;
}

// Returns a copy, since a reference would be read after the lock is released.
MireloTrace TraceContext::Trace() const {
  std::lock_guard lock(mu_);
  return trace_;
}

TraceSpan TraceContext::start(std::string_view name, std::string_view parent, std::string_view forcedSpanID,
                              const TraceAttributes& attrs) {
  auto span = std::make_shared<traceSpan>();
  span->name = std::string(name);
  span->parentSpan = std::string(parent);
  if (!forcedSpanID.empty()) {
    span->spanID = std::string(forcedSpanID);
  } else {
    auto id = RandomHex(8);
    if (!id) {
      // The kernel-seeded generator does not fail in practice; a run whose
      // spans cannot have ids is broken beyond what a span could report.
      std::fprintf(stderr, "generate span id: %s\n", id.error().Message().c_str());
      std::abort();
    }
    span->spanID = std::move(*id);
  }
  // No lock is needed yet, as the span is not shared until it is pushed below. The start time is
  // taken after the filtering, so that work does not count towards the span.
  mergeAllowedAttributes(span->attributes, attrs);
  span->start = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mu_);
    spans_.push_back(span);
  }
  return TraceSpan(shared_from_this(), std::move(span));
}

TraceSpan TraceContext::startChild(std::string_view name, const TraceAttributes& attrs) {
  return start(name, rootSpanID_, "", attrs);
}

TraceSpan startTraceSpan(const std::shared_ptr<TraceContext>& trace, std::string_view name,
                         const TraceAttributes& attrs) {
  // The absent handle can be ended like a real one, so callers need no check for a missing trace.
  if (!trace) return TraceSpan();
  return trace->startChild(name, attrs);
}

void TraceSpan::end(std::string_view code, std::string_view message, const TraceAttributes& extra) const {
  if (!span_ || !owner_) return;
  auto now = std::chrono::system_clock::now();
  SpanAttributes merged;
  mergeAllowedAttributes(merged, extra);
  // Masking and normalising happen before the lock is taken, which keeps the locked part short.
  // Without a code the message is ignored.
  std::string text = code.empty() ? std::string() : truncateTraceText(message);
  // The owner's lock makes "only the first end counts" hold when two tasks
  // end the same span, and keeps a relay from reading a half-ended span.
  std::optional<Json> batch;
  TraceBatchSink sink;
  {
    std::lock_guard lock(owner_->mu_);
    // A later end changes nothing at all: its time, status and extra attributes are discarded, and
    // the span is not counted twice towards a batch.
    if (span_->ended) return;
    span_->ended = true;
    span_->end = now;
    for (auto& [key, value] : merged) span_->attributes.insert_or_assign(key, std::move(value));
    if (!code.empty()) {
      // Written after the merge, so the status given by `code` replaces any otel.status_code the
      // caller passed as an attribute.
      span_->attributes.insert_or_assign("otel.status_code", Json(std::string(code)));
      if (!text.empty()) span_->attributes.insert_or_assign("otel.status_description", Json(text));
      // The text is moved from here, so this must stay after the attribute that copies it.
      span_->status = traceSpan::Status{std::string(code), std::move(text)};
    }
    // The span must be fully updated by now, because it is measured and possibly encoded in this
    // call.
    batch = owner_->takeBatchLocked(*span_);
    // The sink is copied under the lock because relayInBatches may replace it at the same time.
    if (batch) sink = owner_->batchSink_;
  }
  // Called with the lock released: the mutex is not recursive, so a sink that started or ended a
  // span of this trace would otherwise deadlock.
  if (batch) sink(std::move(*batch));
}

std::string TraceSpan::spanID() const { return span_ ? span_->spanID : std::string(); }

void endTraceErr(const TraceSpan& span, const Error* err, const TraceAttributes& extra) {
  if (err)
    span.end(kTraceStatusError, err->Message(), extra);
  else
    span.end(kTraceStatusOK, "", extra);
}

void endTraceErr(const TraceSpan& span, const Status& result, const TraceAttributes& extra) {
  endTraceErr(span, result.has_value() ? nullptr : &result.error(), extra);
}

namespace {

// Empty without a run id, whatever else is set. An attempt that does not read as an integer is
// left out while the other fields stay. The workspace id is not relayed.
SpanAttributes runIdentityAttributes(const MireloTrace& trace) {
  SpanAttributes identity;
  if (trace.Present()) {
    identity["mirelo.run_id"] = trace.RunID;
    if (!trace.SessionID.empty()) identity["mirelo.session_id"] = trace.SessionID;
    if (auto attempt = parseRunAttempt(trace.RunAttempt)) identity["mirelo.run_attempt"] = *attempt;
    if (!trace.RuntimeGenerationID.empty()) identity["mirelo.runtime_generation_id"] = trace.RuntimeGenerationID;
  }
  return identity;
}

Json relaySpan(const traceSpan& span, const SpanAttributes& identity, std::chrono::system_clock::time_point now) {
  Json out = Json::object();
  out["name"] = span.name;
  out["spanId"] = span.spanID;
  if (!span.parentSpan.empty()) out["parentSpanId"] = span.parentSpan;
  out["startTimeUnixNano"] = unixNanos(span.start);
  // A span still running is shown as ending at `now`; its record is not changed, so it can end
  // properly later.
  out["endTimeUnixNano"] = unixNanos(span.ended ? span.end : now);
  SpanAttributes attributes = span.attributes;
  // The identity is applied last and wins over span attributes of the same name.
  for (const auto& [key, value] : identity) attributes.insert_or_assign(key, value);
  if (!attributes.empty()) {
    Json attrs = Json::object();
    for (const auto& [key, value] : attributes) attrs[key] = value;
    out["attributes"] = std::move(attrs);
  }
  if (span.ended && span.status) {
    Json status = Json::object();
    status["code"] = span.status->code;
    if (!span.status->message.empty()) status["message"] = span.status->message;
    out["status"] = std::move(status);
  }
  return out;
}

}  // namespace

// The caller must hold mu_, since the identity and the span records are read here. The identity is
// built once, so all spans in a request carry the same one.
Json TraceContext::relayRequestLocked(const std::vector<std::shared_ptr<traceSpan>>& spans,
                                      std::chrono::system_clock::time_point now) const {
  const SpanAttributes identity = runIdentityAttributes(trace_);
  Json relayed = Json::array();
  for (const auto& span : spans) relayed.push_back(relaySpan(*span, identity, now));

  Json resource = Json::object();
  resource["service.name"] = "ravo-cli";
  if (!cliVersion_.empty()) resource["service.version"] = cliVersion_;

  Json request = Json::object();
  request["traceId"] = traceID_;
  request["resourceAttributes"] = std::move(resource);
  request["spans"] = std::move(relayed);
  return request;
}

// Nothing is removed: a second call returns the same spans again, with later end times for those
// still running.
Json TraceContext::RelayRequest() const {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  return relayRequestLocked(spans_, now);
}

void TraceContext::relayInBatches(size_t limitBytes, TraceBatchSink sink) {
  std::lock_guard lock(mu_);
  batchLimitBytes_ = limitBytes;
  batchSink_ = std::move(sink);
  endedBytes_ = 0;
  // Spans that ended before batching began count too.
  const SpanAttributes identity = runIdentityAttributes(trace_);
  // Nothing is handed over here even if the total already passes the limit; the check runs when
  // the next span ends.
  for (const auto& span : spans_)
    if (span->ended) endedBytes_ += EncodeJSON(relaySpan(*span, identity, span->end)).size();
}

// Needs mu_ held and a span already marked as ended. Without a sink nothing is counted or removed,
// and spans stay for RelayRequest.
std::optional<Json> TraceContext::takeBatchLocked(const traceSpan& ended) {
  if (!batchSink_) return std::nullopt;
  endedBytes_ += EncodeJSON(relaySpan(ended, runIdentityAttributes(trace_), ended.end)).size();
  // Reaching the limit is enough. With a limit of 65536 and 65000 bytes held, a span of 600 bytes
  // brings the total to 65600 and releases the batch. The request's own envelope is not counted,
  // so the body is somewhat larger.
  if (endedBytes_ < batchLimitBytes_) return std::nullopt;
  std::vector<std::shared_ptr<traceSpan>> batch;
  std::erase_if(spans_, [&](const std::shared_ptr<traceSpan>& span) {
    if (!span->ended) return false;
    // The batch shares ownership, so the records outlive their removal from the list until they
    // are encoded.
    batch.push_back(span);
    return true;
  });
  // Zero is exact, as no ended span remains in the list.
  endedBytes_ = 0;
  return relayRequestLocked(batch, std::chrono::system_clock::now());
}

}  // namespace ravo::agent
