#include "client/device_auth.h"

namespace ravo::client {
namespace {

std::string DevicePath(const std::string& deviceId, const char* action) {
  // The id is used as the server handed it out.
  return "/api/v1/cli/device-authorizations/" + deviceId + "/" + action;
}

// Body shared by complete and cancel. Polling builds its own because it also sets
// claimRegistrationInvite.
Json SecretBody(const std::string& deviceSecret) {
  Json body = Json::object();
  body["deviceSecret"] = deviceSecret;
  return body;
}

// Writes into `out` as it goes, so an error leaves it partly filled; the poll then returns the
// error and drops the object. Members that are structured types are decoded through config, plain
// strings through the table below.
Status DecodeTokenResponse(const Json& j, TokenResponse& out) {
  auto r = JsonObjectReader::Open(j, "TokenResponse");
  if (!r) return Unexpected(r.error());
  // An absent invite leaves the optional empty, which ValidateApprovedTokenResponse accepts.
  if (const Json* v = r->Member("registrationInvite")) {
    auto inv = config::DecodeRegistrationInvite(*v);
    if (!inv) return Unexpected(inv.error());
    out.registrationInvite = *inv;
  }
  // Pairs each JSON key with the field it fills. The first string that fails to decode ends the
  // loop, so the order here decides which error is reported.
  for (auto [key, field] : {std::pair{"controlKeyId", &out.controlKeyId}, std::pair{"status", &out.status},
                            std::pair{"controlKey", &out.controlKey}, std::pair{"runtimeKey", &out.runtimeKey},
                            std::pair{"apiUrl", &out.apiUrl}, std::pair{"riduUrl", &out.riduUrl}}) {
    if (auto s = r->String(key, *field); !s) return s;
  }
  // Without this member `user` stays empty. That is fine for decoding, but an approved response is
  // later refused for it.
  if (const Json* v = r->Member("user")) {
    auto u = config::DecodeUser(*v);
    if (!u) return Unexpected(u.error());
    out.user = std::move(*u);
  }
  if (const Json* v = r->Member("expiresAt")) {
    auto t = config::DecodeTimestamp(*v, "TokenResponse.expiresAt");
    if (!t) return Unexpected(t.error());
    out.expiresAt = *t;
  }
  return {};
}

}  // namespace

Result<CreateDeviceAuthorizationResponse> CreateDeviceAuthorization(const Context& ctx, const Client& c,
                                                                    const CreateDeviceAuthorizationRequest& req) {
  Json body = Json::object();
  body["capabilities"] = Json::object({{"completionReceipt", true}});
  body["cliVersion"] = req.cliVersion;
  body["host"] = req.host;
  body["profile"] = req.profile;
  CreateDeviceAuthorizationResponse out;
  JsonDecoder decode = [&](const Json& j) -> Status {
    auto r = JsonObjectReader::Open(j, "CreateDeviceAuthorizationResponse");
    if (!r) return Unexpected(r.error());
    if (const Json* caps = r->Member("capabilities")) {
      auto cr = JsonObjectReader::Open(*caps, "DeviceAuthorizationCapabilities");
      if (!cr) return Unexpected(cr.error());
      if (auto s = cr->Bool("completionReceipt", out.completionReceipt); !s) return s;
    }
    for (auto [key, field] : {std::pair{"deviceId", &out.deviceId}, std::pair{"userCode", &out.userCode},
                              std::pair{"deviceSecret", &out.deviceSecret},
                              std::pair{"activationUrl", &out.activationUrl}, std::pair{"status", &out.status}}) {
      if (auto s = r->String(key, *field); !s) return s;
    }
    if (auto s = r->Int64("pollIntervalSeconds", out.pollIntervalSeconds); !s) return s;
    if (const Json* v = r->Member("expiresAt")) {
      auto t = config::DecodeTimestamp(*v, "CreateDeviceAuthorizationResponse.expiresAt");
      if (!t) return Unexpected(t.error());
      out.expiresAt = *t;
    }
    return {};
  };
  // Sent once: each call registers another authorization.
  if (auto s = c.DoJSONWithAuth(ctx, "POST", "/api/v1/cli/device-authorizations", &body, &decode, "",
                                BodyKind::kOnce);
      !s)
    return Unexpected(s.error());
  if (out.deviceId.empty() || out.userCode.empty() || out.deviceSecret.empty() || out.activationUrl.empty())
    return Fail("device authorization response missing required fields");
  if (out.pollIntervalSeconds < 1) return Fail("device authorization response pollIntervalSeconds must be positive");
  return out;
}

// Succeeds for whatever status the server reports, so a response without keys is not an error at
// this level. The caller looks at `status` to decide whether to poll again or validate.
Result<TokenResponse> PollDeviceAuthorizationToken(const Context& ctx, const Client& c, const std::string& deviceId,
                                                   const std::string& deviceSecret) {
  Json body = Json::object();
  body["claimRegistrationInvite"] = true;
  body["deviceSecret"] = deviceSecret;
  TokenResponse out;
  JsonDecoder decode = [&](const Json& j) { return DecodeTokenResponse(j, out); };
  // The body holds the device secret, hence BodyKind::kSecret, as in complete and cancel.
  if (auto s = c.DoJSONWithAuth(ctx, "POST", DevicePath(deviceId, "token"), &body, &decode, "", BodyKind::kSecret); !s)
    return Unexpected(s.error());
  return out;
}

Status CompleteDeviceAuthorization(const Context& ctx, const Client& c, const std::string& deviceId,
                                   const std::string& deviceSecret) {
  Json body = SecretBody(deviceSecret);
  std::string status;
  JsonDecoder decode = [&](const Json& j) -> Status {
    auto r = JsonObjectReader::Open(j, "CompleteDeviceAuthorizationResponse");
    if (!r) return Unexpected(r.error());
    return r->String("status", status);
  };
  // Sent once (which also keeps the secret from any redirect): completing
  // consumes the authorization, so a repeat is refused.
  if (auto s = c.DoJSONWithAuth(ctx, "POST", DevicePath(deviceId, "complete"), &body, &decode, "", BodyKind::kOnce);
      !s)
    return s;
  if (status != "completed") return Failf("device completion returned {}", Quote(status));
  return {};
}

Status CancelDeviceAuthorization(const Context& ctx, const Client& c, const std::string& deviceId,
                                 const std::string& deviceSecret) {
  Json body = SecretBody(deviceSecret);
  // Any JSON object counts as an acknowledgement and its members are ignored; an array or string
  // is refused.
  JsonDecoder decode = [](const Json& j) -> Status {
    if (!j.is_object())
      return Failf("json: cannot unmarshal {} into value of type CancelDeviceAuthorizationResponse", JsonTypeName(j));
    return {};
  };
  return c.DoJSONWithAuth(ctx, "POST", DevicePath(deviceId, "cancel"), &body, &decode, "", BodyKind::kSecret);
}

// Authenticates with the control key stored in the revocation itself, so it does not depend on
// whichever account is signed in now. The ids in the body name the credential and the user it is
// expected to belong to.
Status RevokeDeviceCredentials(const Context& ctx, const Client& c, const config::PendingRevocation& revocation) {
  Json body = Json::object();
  body["controlKeyId"] = revocation.controlKeyId;
  body["expectedAppUserId"] = revocation.appUserId;
  // Starts false so that only an explicit confirmation from the server lets the call succeed.
  bool revoked = false;
  JsonDecoder decode = [&](const Json& j) -> Status {
    auto r = JsonObjectReader::Open(j, "RevokeDeviceCredentialsResponse");
    if (!r) return Unexpected(r.error());
    return r->Bool("revoked", revoked);
  };
  if (auto s = c.DoJSONWithAuth(ctx, "POST", "/api/v1/cli/logout", &body, &decode, revocation.controlKey); !s)
    return s;
  if (!revoked) return Fail("device revocation was not confirmed");
  return {};
}

// Checks in a fixed order and reports the first failure. The status comes first, so a response in
// another state is described as such and not as one with missing keys.
Status ValidateApprovedTokenResponse(const TokenResponse& response) {
  if (response.status != "approved") return Fail("token response status must be approved");
  if (IsBlank(response.controlKey)) return Fail("approved token response missing controlKey");
  if (IsBlank(response.runtimeKey)) return Fail("approved token response missing runtimeKey");
  if (!response.user) return Fail("approved token response missing user");
  if (auto s = config::ValidateUser(*response.user); !s)
    return Wrapped("approved token response invalid user", s.error());
  // Reads response.user, so it must stay below the check that the user is present. An invite for
  // account "a1" with user "u2" is refused, as is one with a blank deviceAuthorizationId.
  if (const auto& inv = response.registrationInvite;
      inv && (inv->accountId != response.user->id || IsBlank(inv->deviceAuthorizationId)))
    return Fail("approved token response registrationInvite is not bound to user and device");
  // Both URLs are optional: an empty one is skipped, a given one must be absolute.
  if (!response.apiUrl.empty())
    if (auto s = ValidateAbsoluteURL(response.apiUrl); !s) return Wrapped("approved token response apiUrl", s.error());
  if (!response.riduUrl.empty())
    if (auto s = ValidateAbsoluteURL(response.riduUrl); !s)
      return Wrapped("approved token response riduUrl", s.error());
  return {};
}

}  // namespace ravo::client
