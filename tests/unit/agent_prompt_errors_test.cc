/*
 * Checks how a failed prompt becomes the error sent to the host, its text, its structured data and
 * the diagnostics written beside it. The builder tests feed events, tools and session errors into
 * an acpPromptErrorBuilder and compare the encoded JSON of its result as text, so key order and
 * the absence of unset fields are pinned too. The message tests cover trimming, prefixes and the
 * fallback used when an error says nothing. The last test sends one failure to both the diagnostic
 * line and the log file and looks for leaked credentials in each.
 */
#include "agent/acp_prompt_errors.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "opencode/opencode_event_mapper.h"
#include "opencode/opencode_prompt_loop.h"
#include "support/test_env.h"

namespace ravo::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using opencode::openCodeEventStreamDiagnosticError;
using opencode::openCodeSessionErrorDetails;

constexpr int kInvalidRequest = -32600;

// With `update` set, the builder records the last event type as tool_call_update, so observeTool
// alone moves that field on.
opencode::openCodeMappedToolEvent Tool(std::string id, std::string status, std::string kind, bool update) {
  opencode::openCodeMappedToolEvent t;
  t.ID = std::move(id);
  t.Status = std::move(status);
  t.Kind = std::move(kind);
  t.Update = update;
  return t;
}

// Puts `cause` under a diagnostic that carries the session, event type and raw payload, the shape
// the builder and the message functions look for.
Error Diagnostic(std::optional<Error> cause, openCodeEventStreamDiagnosticError diag) {
  return opencode::newOpenCodeEventStreamDiagnosticError(cause, std::move(diag));
}

TEST(PromptErrorBuilder, ReportsWhatTheAgentWasDoingLast) {
  acpPromptErrorBuilder builder("ses_1");
  builder.observeEvent("agent_message_chunk");
  builder.observeTool(Tool("call_1", "pending", "bash", false));
  // A second report of the same call replaces its status: pending gives way to in_progress, and
  // the JSON below shows only the latter.
  builder.observeTool(Tool("call_1", "in_progress", "bash", true));
  builder.observeEvent("");  // changes nothing

  // The message is trimmed at both ends, while the phase is taken over as given.
  acpPromptErrorResult r = builder.result(kInvalidRequest, "event_stream", "  opencode event stream: boom \n");
  EXPECT_EQ(r.code, kInvalidRequest);
  EXPECT_EQ(r.message, "opencode event stream: boom");
  ASSERT_TRUE(r.data);
  EXPECT_EQ(EncodeJSON(encodeACPPromptErrorData(*r.data)),
            R"({"kind":"opencode_prompt_error","phase":"event_stream","runtime":"opencode","openCodeSessionId":"ses_1",)"
            R"("lastEventType":"tool_call_update","lastToolCallId":"call_1","lastToolStatus":"in_progress",)"
            R"("lastToolKind":"bash"})");

  // A result is a copy: later events do not change an error already sent.
  builder.observeEvent("done");
  EXPECT_EQ(r.data->lastEventType, "tool_call_update");
  EXPECT_EQ(builder.snapshot().lastEventType, "done");
}

TEST(PromptErrorBuilder, ContinuationIncompleteCarriesTheCursorAndItsPhase) {
  struct Case {
    bool committed;
    const char* phase;
  };
  // The phase is derived from toolResultsCommitted and replaces the "event_stream" handed to
  // result(): true gives post_tool_resume, false gives tool_outstanding.
  for (auto c : {Case{true, "post_tool_resume"}, Case{false, "tool_outstanding"}}) {
    SCOPED_TRACE(c.phase);
    acpPromptErrorBuilder builder("ses_1");
    // The continuation error sits beneath a wrapping error, so the builder has to search the chain
    // and not just look at the outermost error.
    Error err = Error::Wrap("stream", opencode::newOpenCodeContinuationIncompleteError(
                                          "ses_1", {.version = 1,
                                                    .userMessageId = "msg_u",
                                                    .assistantMessageId = "msg_a",
                                                    .toolResultsCommitted = c.committed}));
    builder.observeOpenCodeSessionError(&err, "gpt-5.4-mini");
    acpPromptErrorResult r = builder.result(kInvalidRequest, "event_stream", err.Message());
    ASSERT_TRUE(r.data);
    // In the format string doubled braces are literal. After toolResultsCommitted come one
    // placeholder and two closing braces, which end the continuation and the whole object. The
    // model id passed above does not appear in this kind of error.
    EXPECT_EQ(EncodeJSON(encodeACPPromptErrorData(*r.data)),
              fmt::format(R"({{"kind":"opencode_continuation_incomplete","phase":"{}","runtime":"opencode",)"
                          R"("code":"OPENCODE_COMPACTION_CONTINUATION_INCOMPLETE","openCodeSessionId":"ses_1",)"
                          R"("retryable":false,"continuation":{{"version":1,"userMessageId":"msg_u",)"
                          R"("assistantMessageId":"msg_a","toolResultsCommitted":{}}}}})",
                          c.phase, c.committed));
  }
}

TEST(PromptErrorBuilder, ExhaustedRetriesSuggestOtherModelsAndOnlyThen) {
  openCodeSessionErrorDetails details{
      .StatusCode = 429, .RetryExhausted = true, .RetryAttempts = 4, .TotalAttempts = 5, .RequestID = "req_9"};
  // The builder reads the retry counts, status and request id from SessionError, not from the text
  // of the cause.
  Error exhausted = Diagnostic(Error("opencode session error: rate limited"),
                               {.SessionID = "ses_1", .EventType = "session.error", .SessionError = details});
  acpPromptErrorBuilder builder("ses_1");
  builder.observeOpenCodeSessionError(&exhausted, "gpt-5.4-mini");
  auto data = builder.result(kInvalidRequest, "event_stream", "x").data;
  // Unlike the continuation case, the phase given to result() is kept here; only the kind changes.
  // The diagnostic's event type does not show up as lastEventType, since observeEvent was never
  // called.
  EXPECT_EQ(EncodeJSON(encodeACPPromptErrorData(*data)),
            R"({"kind":"opencode_retry_exhausted","phase":"event_stream","runtime":"opencode",)"
            R"("openCodeSessionId":"ses_1","modelId":"gpt-5.4-mini","statusCode":429,"retryable":false,)"
            R"("retryAttempts":4,"totalAttempts":5,"requestId":"req_9",)"
            R"("userActions":["switch_model","retry_later","new_session"]})");

  // This builder sees three errors in turn, and none may leave a trace: one whose retries are not
  // used up, one without a diagnostic, and a null pointer.
  acpPromptErrorBuilder untouched("ses_1");
  details.RetryExhausted = false;
  Error stillRetrying = Diagnostic(Error("e"), {.SessionID = "ses_1", .SessionError = details});
  Error plain("opencode event stream closed");
  untouched.observeOpenCodeSessionError(&stillRetrying, "m");
  untouched.observeOpenCodeSessionError(&plain, "m");
  untouched.observeOpenCodeSessionError(nullptr, "m");
  EXPECT_EQ(EncodeJSON(encodeACPPromptErrorData(*untouched.result(kInvalidRequest, "p", "x").data)),
            R"({"kind":"opencode_prompt_error","phase":"p","runtime":"opencode","openCodeSessionId":"ses_1"})");
}

TEST(PromptErrorBuilder, ResultMessagesAndBillingHints) {
  acpPromptErrorBuilder builder("ses_1");
  // The phrase is recognised although it is capitalised, written with a space and surrounded by
  // other words.
  auto broke = builder.result(kInvalidRequest, "prompt_async", "opencode prompt: Insufficient Balance in wallet");
  EXPECT_EQ(broke.data->code, "insufficient_balance");
  EXPECT_EQ(broke.data->accountAction, "recharge");
  EXPECT_EQ(builder.result(kInvalidRequest, "p", "rate limited").data->code, "");

  // Text that ends in a colon has no detail after it. promptErrorMessage returns an empty string
  // for it, and result() then puts in a full sentence so the host never gets a blank message.
  Error colon("opencode prompt:");
  auto empty = builder.result(kInvalidRequest, "prompt_async", promptErrorMessage("opencode prompt", &colon));
  EXPECT_EQ(empty.message, "opencode prompt failed before returning a structured error");

  // Without a builder there is nothing to report as data, but the message is still trimmed.
  auto bare = promptErrorResult(nullptr, kInvalidRequest, "timeout", " opencode prompt timed out after 30m0s ");
  EXPECT_EQ(bare.message, "opencode prompt timed out after 30m0s");
  EXPECT_FALSE(bare.data);

  // The message "402" says nothing about a balance; the match comes from the payload's code, found
  // through the wrapper.
  EXPECT_TRUE(isInsufficientBalanceError(
      Error::Wrap("stream", Error::WithPayload("402", opencode::openCodeUpstreamStatusError{"insufficient_balance"}))));
  // A payload code outranks the text: the words fit, but the code is another one, so the answer is
  // false.
  EXPECT_FALSE(isInsufficientBalanceError(
      Error::WithPayload("insufficient balance", opencode::openCodeUpstreamStatusError{"unauthorized"})));
}

TEST(PromptErrorMessages, PrefixedErrorText) {
  struct Case {
    const char* prefix;
    // nullopt stands for a null error pointer, which is different from an error with blank text,
    // though both must give an empty message.
    std::optional<std::string> text;
    const char* want;
  };
  // An empty prefix adds no ": " either. Blank text and text ending in a colon both count as no
  // message, even with a prefix.
  for (const auto& c : std::vector<Case>{{"opencode prompt", "HTTP 500 ", "opencode prompt: HTTP 500"},
                                         {"", "  HTTP 500", "HTTP 500"},
                                         {"opencode prompt", std::nullopt, ""},
                                         {"opencode prompt", "   ", ""},
                                         {"opencode prompt", "decode answer:", ""}}) {
    SCOPED_TRACE(c.want);
    std::optional<Error> err;
    if (c.text) err.emplace(*c.text);
    EXPECT_EQ(promptErrorMessage(c.prefix, err ? &*err : nullptr), c.want);
  }
}

TEST(PromptErrorMessages, EventStreamFailures) {
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // Holds a request id inside properties and an Authorization header, so one event exercises both
  // the lookup of the id and the redaction.
  std::string errorEvent =
      R"({"type":"session.error","properties":{"sessionID":"ses_1","requestId":"req_7",)"
      R"("error":{"headers":{"Authorization":"Bearer sk-live-secret"}}}})";
  // The parentheses list event, session and request in that order and leave out what is missing;
  // with none of them the parentheses go too. In the first case " ses_1 " is trimmed to "ses_1".
  // For a session.error the redacted payload takes the place of the cause's text.
  std::vector<Case> cases = {
      {"no message, details only",
       Diagnostic(Error("parse opencode message.updated:"), {.SessionID = " ses_1 ", .EventType = "message.updated"}),
       "opencode event stream failed without a structured error message (event=message.updated, session=ses_1)"},
      {"message with details",
       Diagnostic(Error("parse opencode event: bad json"), {.SessionID = "ses_1", .Raw = R"({"requestId":"req_3"})"}),
       "opencode event stream: parse opencode event: bad json (session=ses_1, request=req_3)"},
      {"a session error shows its redacted payload",
       Diagnostic(Error("opencode session error: ..."),
                  {.SessionID = "ses_1", .EventType = "session.error", .Raw = errorEvent}),
       R"(opencode event stream: {"type":"session.error","properties":{"sessionID":"ses_1","requestId":"req_7",)"
       R"("error":{"headers":{"Authorization":"<redacted>"}}}} (event=session.error, session=ses_1, request=req_7))"},
      {"a plain error", Error("read opencode SSE: connection reset"),
       "opencode event stream: read opencode SSE: connection reset"},
      {"a plain error with nothing to say", Error("read opencode SSE:"),
       "opencode event stream failed without a structured error message"},
      {"a diagnostic with nothing at all", Diagnostic(Error("x:"), {}),
       "opencode event stream failed without a structured error message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openCodeEventStreamPromptErrorMessage(c.err), c.want);
  }
}

TEST(PromptErrorDiagnostics, EventStreamFailureLineAndLogRecordKeepSecretsOut) {
  ravo::testing::TempDir dir;
  agentRuntimeLogger logger(dir / "logs/agent-runtime.jsonl");
  std::string raw =
      R"({"type":"session.error","properties":{"sessionID":"ses_9","error":{"message":"token=sk-live-secret rejected"}}})";
  // The diagnostic has no session of its own, so the line and the record must fall back to the
  // "ses_9" given by the caller.
  Error err = Diagnostic(Error("opencode session error: token=sk-live-secret rejected"),
                         {.SessionID = "", .EventType = "session.error", .Raw = raw});

  std::ostringstream out;
  writeOpenCodeEventStreamFailureDiagnostic(&out, &logger, "acp_1", "ses_9", "event_stream", err);
  std::string line = out.str();
  EXPECT_THAT(line, Not(HasSubstr("sk-live-secret")));
  std::string redacted =
      R"({"type":"session.error","properties":{"sessionID":"ses_9","error":{"message":"token=<redacted> rejected"}}})";
  // The error field is the redacted payload in quotes, and raw is the same payload without them.
  EXPECT_EQ(line, fmt::format("opencode_event_stream_failure: phase=event_stream session=ses_9 error={} log={} raw={}\n",
                              Quote(redacted), logger.path(), redacted));

  std::ifstream in(logger.path());
  std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(record, HasSubstr(R"("opencodeSessionId":"ses_9")"));
  EXPECT_THAT(record, Not(HasSubstr("sk-live-secret")));

  // Without a logger the summary is still given; other errors write nothing.
  std::ostringstream bare;
  // Here the diagnostic names ses_2, which wins over the caller's ses_9. With no raw payload the
  // error field falls back to the cause's text, "e".
  Error empty = Diagnostic(Error("e"), {.SessionID = "ses_2", .EventType = "message.updated"});
  writeOpenCodeEventStreamFailureDiagnostic(&bare, nullptr, "acp_1", "ses_9", "event_stream_start", empty);
  EXPECT_EQ(bare.str(),
            "opencode_event_stream_failure: phase=event_stream_start session=ses_2 error=\"e\" log=unavailable "
            "raw=<empty>\n");
  std::ostringstream none;
  // A plain error is not an event stream diagnostic, so nothing is printed even though a logger is
  // present.
  writeOpenCodeEventStreamFailureDiagnostic(&none, &logger, "acp_1", "ses_9", "event_stream", Error("closed"));
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace ravo::agent
