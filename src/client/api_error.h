// The error model of the platform: APIError for a non-2xx answer, its
// diagnostic rendering, and the classifications callers branch on. Each
// classification looks through the whole chain of wrapped causes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ravo::client {

// A non-2xx answer of the platform.
struct APIError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string Body;
  std::string Text() const;
};

Error MakeError(APIError apiError);
APIError ParseAPIError(int status, std::string_view body);
// The error text plus up to three validation issues from an APIError body.
std::string FormatAPIErrorDiagnostic(const std::optional<Error>& err);
bool IsRetryableAPIError(const Error& err);
bool IsRetryableMediaDownloadError(const Error& err);
bool IsSuspendedAccountError(const Error& err);
bool IsBillingRecoveryNotFoundError(const Error& err);

// Where the suspension notice sends users, unless RAVO_SUPPORT_EMAIL names
// another address.
inline constexpr const char* kDefaultSupportEmail = "support@zuv.design";
std::string supportEmail();
// What a user of a suspended account is told, everywhere: "Account
// temporarily suspended", a newline, the suspension notice.
std::string AccountSuspendedMessage();
// The same two lines as an error, joined so that each prints as a line of its own.
Error AccountSuspendedError();

// Marks the transport failure of a raw media request; found with As<>().
struct MediaDownloadTransportError {};

}  // namespace ravo::client
