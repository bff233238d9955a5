/*
 * Fetches the account behind a control key and hands it back only after config::ValidateUser
 * accepts it, so a well-formed answer with a bad user still fails.
 */
#include "client/control.h"

namespace ravo::client {

Result<config::User> GetMe(const Context& ctx, const Client& c, const std::string& controlKey) {
  config::User user;
  JsonDecoder decode = [&](const Json& j) -> Status {
    RAVO_ASSIGN_OR_RETURN(user, config::DecodeUser(j));
    return {};
  };
  RAVO_TRY(c.DoJSONWithAuth(ctx, "GET", "/api/v1/me", nullptr, &decode, controlKey));
  if (auto s = config::ValidateUser(user); !s) return Wrapped("/api/v1/me response invalid user", s.error());
  return user;
}

}  // namespace ravo::client
