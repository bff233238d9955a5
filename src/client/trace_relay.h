// The trace relay endpoint: all spans of an agent run in one request.
#pragma once

#include <string>

#include "client/client.h"
#include "core/json.h"

namespace ravo::client {

// POST /api/v1/traces/spans with the relay request as its JSON body and the
// control key as bearer. The answer's body is not used.
Status RelayTraceSpans(const Context& ctx, const Client& c, const std::string& controlKey, const Json& request);

}  // namespace ravo::client
