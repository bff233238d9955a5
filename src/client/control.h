// Control-plane endpoints about the signed-in account.
#pragma once

#include <string>

#include "client/client.h"
#include "config/config.h"

namespace ravo::client {

// GET /api/v1/me with the control key; the user is validated.
Result<config::User> GetMe(const Context& ctx, const Client& c, const std::string& controlKey);

}  // namespace ravo::client
