/*
 * Posts the request under the caller's control key and hands the client's status back unchanged.
 */
#include "client/trace_relay.h"

namespace ravo::client {

Status RelayTraceSpans(const Context& ctx, const Client& c, const std::string& controlKey, const Json& request) {
  return c.DoJSONWithAuth(ctx, "POST", "/api/v1/traces/spans", &request, nullptr, controlKey);
}

}  // namespace ravo::client
