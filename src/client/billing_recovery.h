// Billing recovery endpoints: the platform's record of a prompt paused for
// an insufficient wallet balance, from its creation to its resume and end.
#pragma once

#include <cstdint>
#include <string>

#include "client/client.h"
#include "core/text.h"

namespace ravo::client {

inline constexpr const char* kRecoveryWaitingPayment = "waiting_payment";
inline constexpr const char* kRecoveryWaitingAutoTopup = "waiting_auto_topup";
inline constexpr const char* kRecoveryRetryAvailable = "retry_available";
inline constexpr const char* kRecoveryResuming = "resuming";
inline constexpr const char* kRecoveryCompleted = "completed";
inline constexpr const char* kRecoveryFailed = "failed";
inline constexpr const char* kRecoveryCanceled = "canceled";

struct BillingRecoveryResponse {
  std::string OperationID;
  std::string RetryToken;
  std::string Status;
  int64_t Version = 0;
  std::string PauseRequestID;
  std::string AutoTopupAttemptID;
  std::string AutoTopupAttemptStatus;
  std::string AutoTopupFailureReason;
  bool ManualTopupRequired = false;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
};

// Times as the platform and the replay file write them: RFC 3339 with
// fractional seconds, an unset time as the zero time "0001-01-01T00:00:00Z".
std::string BillingRecoveryTimeText(const Timestamp& t);
// Reads the time `key` of `r` when present.
Status DecodeBillingRecoveryTime(const JsonObjectReader& r, const char* key, Timestamp& out);

Result<BillingRecoveryResponse> DecodeBillingRecoveryResponse(const Json& j);

// Each fails before sending anything when an argument it needs is missing,
// and checks the answer's operation id and version.
Result<BillingRecoveryResponse> CreateBillingRecovery(const Context& ctx, const Client& c,
                                                      const std::string& controlKey);
Result<BillingRecoveryResponse> MarkBillingRecoveryInsufficientBalance(const Context& ctx, const Client& c,
                                                                       const std::string& controlKey,
                                                                       const std::string& operationID,
                                                                       const std::string& pauseRequestID);
Result<BillingRecoveryResponse> GetBillingRecovery(const Context& ctx, const Client& c, const std::string& controlKey,
                                                   const std::string& operationID);
Result<BillingRecoveryResponse> ResumeBillingRecovery(const Context& ctx, const Client& c,
                                                      const std::string& controlKey, const std::string& operationID,
                                                      const std::string& retryToken, int64_t expectedVersion);
// `outcome` is "complete", "fail" or "cancel": the last path segment.
Result<BillingRecoveryResponse> FinishBillingRecovery(const Context& ctx, const Client& c,
                                                      const std::string& controlKey, const std::string& operationID,
                                                      const std::string& outcome);

}  // namespace ravo::client
