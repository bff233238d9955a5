// The event loop of one prompt. OpenCode answers a prompt on its
// server-wide event stream, which also carries other sessions, earlier
// turns, replays after a reconnect and automatic compactions that start a
// new assistant message mid-turn. The loop picks out this prompt's events,
// answers permission requests and rejects questions on the way, feeds the
// lifecycle tracker, adds up token usage and decides how the turn ended:
// normally, with an error, or as a compaction continuation the host can
// resume with its cursor.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "opencode/opencode_client.h"
#include "opencode/opencode_event_source.h"
#include "opencode/opencode_event_types.h"
#include "opencode/opencode_lifecycle.h"

namespace ravo::opencode {

// The prompt user message id that stands for the session's next new user
// message: the one the prompt about to be sent creates.
inline constexpr std::string_view kOpenCodeNextUserMessage = "__next_user_message__";

inline constexpr std::string_view kOpenCodeSSEEndedBeforeCompletion = "opencode SSE ended before prompt completion";
// Model calls of one turn that may fail in a row (a stream cut short, an
// answer that is not one) before the turn is given up: OpenCode itself
// starts the next call at once, without end.
inline constexpr int kOpenCodeMaxFailedModelSteps = 3;

// A model step whose finish reason says it brought no answer.
bool openCodeModelStepFailed(std::string_view reason);
inline constexpr std::string_view kOpenCodeContinuationIncompleteText =
    "opencode compaction continuation ended before prompt completion";

// Payload of the error of a turn that stopped while a compaction
// continuation still had tool work pending; the cursor lets the host resume
// it with `_session/continue`.
struct openCodeContinuationIncomplete {
  std::string SessionID;
  openCodeContinuation Continuation;
};
Error newOpenCodeContinuationIncompleteError(std::string sessionID, openCodeContinuation cursor);

// What one run of the loop listens for and where it hands events.
struct openCodePromptStreamOptions {
  std::string sessionID;
  // kOpenCodeNextUserMessage, a known user message id, or empty for no
  // filtering at all.
  std::string promptUserMessageID;
  // User messages that existed before the prompt: never adopted as its own.
  std::set<std::string> existingUserMessageIDs;
  // Called once, when the stream has delivered its first event. May be empty.
  std::function<void()> ready;
  // Finished steps and retry attempts, for the prompt's observability. May be empty.
  std::function<void(const openCodeMappedEvent&)> observe;
  // Everything the bridge must relay; an error ends the loop with it.
  std::function<Status(const openCodeMappedEvent&)> emit;
  // The cursor of a continuation being resumed.
  std::optional<openCodeContinuation> continuation;
  // The lifecycle tracker's clock.
  openCodeClockMs now = openCodeSystemNowMs;
};

// How the loop answers OpenCode's requests; an empty handler leaves the
// request unanswered.
struct openCodeRequestHandlers {
  std::function<Status(const Context&, const openCodePermissionRequest&)> permission;
  std::function<Status(const Context&, const openCodeQuestionRequest&)> question;
};

// Reads `source` until the prompt's turn ends. Succeeds when the turn ended
// normally (the final `Done` has been emitted); otherwise fails with the
// context's error, an openCodeEventStreamDiagnosticError for an event that
// could not be mapped, "reply opencode permission: …" / "reply opencode
// question: …", the emit error, "opencode SSE ended before prompt
// completion", an openCodeContinuationIncomplete error, "read opencode
// SSE: …", or, after kOpenCodeMaxFailedModelSteps failed model steps in a
// row, "opencode model call failed N times in a row …". Once a step has
// failed, the text and reasoning of the next ones are held until their step
// ends: relayed when it brought an answer, dropped when it failed too, so
// the host does not get the same partial text once per retry.
Status readOpenCodeEventsAfterObserved(const Context& ctx, openCodeEventSource& source,
                                       const openCodePromptStreamOptions& options,
                                       const openCodeRequestHandlers& handlers);

// Opens the server's event stream for the session (a failure to connect is
// returned at once), runs the loop over it with the auto-policy's permission
// replies and question rejections sent through `client`, and closes the
// stream when the loop returns.
Status streamEventsReadyAfterObserved(const openCodeClient& client, const Context& ctx,
                                      const openCodePromptStreamOptions& options);

}  // namespace ravo::opencode
