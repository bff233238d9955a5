#include "client/trace_relay.h"

namespace ravo::client {

Status RelayTraceSpans(const Context& ctx, const Client& c, const std::string& controlKey, const Json& request) {
  // Sent once: the platform appends what it receives, so a repeat would
  // record every span twice.
  return c.DoJSONWithAuth(ctx, "POST", "/api/v1/traces/spans", &request, nullptr, controlKey, BodyKind::kOnce);
}

}  // namespace ravo::client
