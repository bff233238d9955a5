#include "commands/trace_relay.h"

#include "client/api_error.h"
#include "client/trace_relay.h"
#include "commands/control.h"
#include "core/text.h"

namespace ravo::commands {

Status relayTraceSpans(const Context& ctx, const Dependencies& deps,
                       const std::shared_ptr<agent::TraceContext>& trace) {
  if (!trace) return {};
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  if (!deps.NewClient) return Fail("missing API client factory");
  // The spans of a run cut short by a signal are worth the most: they are
  // sent under a context of their own rather than the cancelled one.
  Context base = ctx.Done() ? Context::Background() : ctx;
  auto [relayCtx, cancel] = Context::WithTimeout(base, kTraceRelayTimeout);
  CancelScope scope(std::move(cancel));
  return client::RelayTraceSpans(relayCtx, deps.NewClient(Trim(profile.APIURL)), profile.ControlKey,
                                 trace->RelayRequest());
}

void writeTraceRelayFailure(std::ostream* stderrStream, const Error& err) {
  if (!stderrStream) return;
  // The host reads standard error line by line: text from the server must
  // not start a line of its own.
  *stderrStream << "trace_relay_failed: " << EscapeControls(client::FormatAPIErrorDiagnostic(err)) << "\n";
}

}  // namespace ravo::commands
