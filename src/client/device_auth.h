// Device-authorization endpoints of the sign-in flow and credential revocation.
#pragma once

#include <optional>
#include <string>

#include "client/client.h"
#include "config/config.h"

namespace ravo::client {

// Sent to the server as given, empty strings included.
struct CreateDeviceAuthorizationRequest {
  std::string cliVersion;
  std::string host;
  std::string profile;
};

// On success the id, code, secret and activation URL are non-empty; `status` and `expiresAt` carry
// no such promise.
struct CreateDeviceAuthorizationResponse {
  bool completionReceipt = false;
  std::string deviceId;
  std::string userCode;
  std::string deviceSecret;
  std::string activationUrl;
  // In seconds, and at least 1 in a returned response; the default of 0 is refused.
  int64_t pollIntervalSeconds = 0;
  std::string status;
  Timestamp expiresAt;
};

// Answer to one poll, in any state of the authorization. Keys, user and invite can be relied on
// only after ValidateApprovedTokenResponse has passed.
struct TokenResponse {
  // Optional even on approval; when present, its accountId must equal the user's id.
  std::optional<config::RegistrationInvite> registrationInvite;
  std::string controlKeyId;
  std::string status;
  std::string controlKey;
  std::string runtimeKey;
  std::optional<config::User> user;
  std::string apiUrl;
  std::string riduUrl;
  Timestamp expiresAt;
};

Result<CreateDeviceAuthorizationResponse> CreateDeviceAuthorization(const Context& ctx, const Client& c,
                                                                    const CreateDeviceAuthorizationRequest& req);
// A returned value means the poll was answered, not that sign-in was approved.
Result<TokenResponse> PollDeviceAuthorizationToken(const Context& ctx, const Client& c, const std::string& deviceId,
                                                   const std::string& deviceSecret);
Status CompleteDeviceAuthorization(const Context& ctx, const Client& c, const std::string& deviceId,
                                   const std::string& deviceSecret);
Status CancelDeviceAuthorization(const Context& ctx, const Client& c, const std::string& deviceId,
                                 const std::string& deviceSecret);
// Revokes a credential on `c`, which must be built for the revocation's API URL.
Status RevokeDeviceCredentials(const Context& ctx, const Client& c, const config::PendingRevocation& revocation);

// Call this before storing or using the keys of a polled response.
Status ValidateApprovedTokenResponse(const TokenResponse& response);

}  // namespace ravo::client
