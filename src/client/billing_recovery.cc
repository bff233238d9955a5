/*
 * Drives one billing recovery on the platform from creation to its end, each step being a single
 * HTTP request through Call. The public functions check their arguments first, so a blank id or
 * token fails before anything is sent. Call then sends the request, decodes the answer and refuses
 * one without an operation id or a positive version. No state is kept here: the caller carries the
 * operation id, the retry token and the version from earlier answers into the later calls, and a
 * resume needs all three.
 */
#include "client/billing_recovery.h"

#include <fmt/format.h>

namespace ravo::client {
namespace {

constexpr const char* kRecoveries = "/api/v1/billing/recoveries";

// Without this check a blank id would still build a path: "/api/v1/billing/recoveries//resume" for
// a resume, which names no operation.
Status CheckOperationID(const std::string& operationID) {
  if (Trim(operationID).empty()) return Fail("billing recovery operationId is required");
  return {};
}

// Trims the id just as CheckOperationID does, so what was checked is what is sent. The suffix is
// appended as it stands and must bring its own leading slash.
std::string OperationPath(const std::string& operationID, std::string_view suffix = "") {
  return fmt::format("{}/{}{}", kRecoveries, PathEscape(Trim(operationID)), suffix);
}

// Every POST moves the operation on (creates it, pauses it and starts a
// top-up, resumes it under its version, finishes it): sent at most once.
Result<BillingRecoveryResponse> Call(const Context& ctx, const Client& c, const std::string& controlKey,
                                     const char* method, const std::string& path, const Json* body) {
  // The string_view makes this compare the text; == on two const char* would compare addresses. A
  // GET only reads, so it goes out as kPlain.
  const BodyKind kind = std::string_view(method) == "POST" ? BodyKind::kOnce : BodyKind::kPlain;
  BillingRecoveryResponse out;
  // Fills `out` by reference while DoJSONWithAuth runs. An error from here comes back with the
  // client's decode prefix.
  JsonDecoder decode = [&](const Json& j) -> Status {
    RAVO_ASSIGN_OR_RETURN(out, DecodeBillingRecoveryResponse(j));
    return {};
  };
  RAVO_TRY(c.DoJSONWithAuth(ctx, method, path, body, &decode, controlKey, kind));
  // The decoder accepts absent members, so a 2xx answer of {} arrives here with an empty id and
  // version 0. These two checks turn it into an error.
  if (Trim(out.OperationID).empty()) return Fail("billing recovery response missing operationId");
  if (out.Version <= 0) return Fail("billing recovery response version must be positive");
  return out;
}

}  // namespace

std::string BillingRecoveryTimeText(const Timestamp& t) { return t.zero ? "0001-01-01T00:00:00Z" : FormatRFC3339(t); }

// The type is checked before presence, so a time that is not a string fails. An absent one leaves
// `out` as it was, but a present one must parse as RFC 3339.
Status DecodeBillingRecoveryTime(const JsonObjectReader& r, const char* key, Timestamp& out) {
  std::string raw;
  RAVO_TRY(r.String(key, raw));
  if (!r.Member(key)) return {};
  RAVO_ASSIGN_OR_RETURN(out, ParseRFC3339(raw));
  return {};
}

// Checks types only. Which members must be filled is decided by Call and, for the retry token, by
// CreateBillingRecovery.
Result<BillingRecoveryResponse> DecodeBillingRecoveryResponse(const Json& j) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "BillingRecoveryResponse"));
  BillingRecoveryResponse out;
  RAVO_TRY(r.String("operationId", out.OperationID));
  RAVO_TRY(r.String("retryToken", out.RetryToken));
  RAVO_TRY(r.String("status", out.Status));
  RAVO_TRY(r.Int64("version", out.Version));
  RAVO_TRY(r.String("pauseRequestId", out.PauseRequestID));
  RAVO_TRY(r.String("autoTopupAttemptId", out.AutoTopupAttemptID));
  RAVO_TRY(r.String("autoTopupAttemptStatus", out.AutoTopupAttemptStatus));
  RAVO_TRY(r.String("autoTopupFailureReason", out.AutoTopupFailureReason));
  RAVO_TRY(r.Bool("manualTopupRequired", out.ManualTopupRequired));
  RAVO_TRY(DecodeBillingRecoveryTime(r, "createdAt", out.CreatedAt));
  RAVO_TRY(DecodeBillingRecoveryTime(r, "updatedAt", out.UpdatedAt));
  return out;
}

Result<BillingRecoveryResponse> CreateBillingRecovery(const Context& ctx, const Client& c,
                                                      const std::string& controlKey) {
  // An empty object rather than no body: a null pointer would send neither a body nor a content
  // type.
  Json body = Json::object();
  RAVO_ASSIGN_OR_RETURN(auto created, Call(ctx, c, controlKey, "POST", kRecoveries, &body));
  // Demanded only at creation, because ResumeBillingRecovery refuses a blank token. The platform
  // has already answered with success by now, so this failure does not mean that nothing was
  // created.
  if (Trim(created.RetryToken).empty()) return Fail("billing recovery response missing retryToken");
  return created;
}

Result<BillingRecoveryResponse> MarkBillingRecoveryInsufficientBalance(const Context& ctx, const Client& c,
                                                                       const std::string& controlKey,
                                                                       const std::string& operationID,
                                                                       const std::string& pauseRequestID) {
  RAVO_TRY(CheckOperationID(operationID));
  if (Trim(pauseRequestID).empty()) return Fail("billing recovery pauseRequestId is required");
  // The request id goes out as the caller gave it; trimming served only the blank test above.
  Json body = {{"pauseRequestId", pauseRequestID}};
  return Call(ctx, c, controlKey, "POST", OperationPath(operationID, "/insufficient-balance"), &body);
}

Result<BillingRecoveryResponse> GetBillingRecovery(const Context& ctx, const Client& c, const std::string& controlKey,
                                                   const std::string& operationID) {
  RAVO_TRY(CheckOperationID(operationID));
  return Call(ctx, c, controlKey, "GET", OperationPath(operationID), nullptr);
}

Result<BillingRecoveryResponse> ResumeBillingRecovery(const Context& ctx, const Client& c,
                                                      const std::string& controlKey, const std::string& operationID,
                                                      const std::string& retryToken, int64_t expectedVersion) {
  RAVO_TRY(CheckOperationID(operationID));
  if (Trim(retryToken).empty()) return Fail("billing recovery retryToken is required");
  // Call never returns a version below 1, so a smaller one cannot come from an earlier answer.
  if (expectedVersion <= 0) return Fail("billing recovery expectedVersion must be positive");
  Json body = {{"retryToken", retryToken}, {"expectedVersion", expectedVersion}};
  return Call(ctx, c, controlKey, "POST", OperationPath(operationID, "/resume"), &body);
}

Result<BillingRecoveryResponse> FinishBillingRecovery(const Context& ctx, const Client& c,
                                                      const std::string& controlKey, const std::string& operationID,
                                                      const std::string& outcome) {
  RAVO_TRY(CheckOperationID(operationID));
  Json body = Json::object();
  // The outcome joins the path unescaped, unlike the id: "cancel" gives the suffix "/cancel".
  return Call(ctx, c, controlKey, "POST", OperationPath(operationID, "/" + outcome), &body);
}

}  // namespace ravo::client
