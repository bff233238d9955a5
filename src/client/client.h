// The platform client: control-plane JSON requests with the bearer
// credential and workspace header, the media API client with its redirect
// policy, and the APIError model every caller branches on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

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

// Marks the transport failure of a raw media request; found with As<>().
struct MediaDownloadTransportError {};

// The patterns compiled once at start; construction aborts on a bad pattern.
struct Patterns {
  RE2 billingTimestamp;
  RE2 creditAmount;
  RE2 mediaJobID;
  RE2 shareSlug;
  static const Patterns& Get();
};

Status ValidateAbsoluteURL(const std::string& raw);
// The Kinora attribution job id for media submissions, empty when none applies.
Result<std::string> KinoraJobID(const std::string& baseURL);
bool IsMediaTaskSubmission(const std::string& method, const std::string& path);

// Decodes a successful response body; its error is wrapped by the caller.
using JsonDecoder = std::function<Status(const Json&)>;

// kSecret: the request body holds a secret for the platform itself, so it is
// never replayed to another origin by a 307/308 redirect (that redirect
// answer fails as a non-2xx status).
enum class BodyKind { kPlain, kSecret };

class Client {
 public:
  static Client New(std::string baseURL, std::shared_ptr<HTTPClient> httpClient = nullptr);
  static Client NewMedia(std::string baseURL, std::shared_ptr<HTTPClient> httpClient = nullptr);

  Client WithWorkspaceID(const std::string& id) const;
  const std::string& BaseURL() const { return baseURL_; }
  const std::string& WorkspaceID() const { return workspaceID_; }
  const std::shared_ptr<HTTPClient>& HttpClient() const { return httpClient_; }
  const std::shared_ptr<HTTPClient>& UploadCommitClient() const { return uploadCommitClient_; }
  const std::shared_ptr<HTTPClient>& TransferClient() const { return transferClient_; }

  // A control-plane or Ridu request; `body` and `out` are optional.
  Status DoJSONWithAuth(const Context& ctx, const std::string& method, const std::string& path, const Json* body,
                        const JsonDecoder* out, const std::string& bearer,
                        BodyKind bodyKind = BodyKind::kPlain) const;
  // A media API request, with idempotency and attribution headers.
  Status DoMediaJSON(const Context& ctx, const std::string& method, const std::string& path, const Json* body,
                     const JsonDecoder* out, const std::string& controlKey, const std::string& idempotencyKey) const;
  // A raw media response for downloads; non-2xx becomes an APIError.
  Result<HttpResponse> OpenMediaResponse(const Context& ctx, const std::string& method, const std::string& rawURL,
                                         const std::string& controlKey,
                                         std::function<bool(std::string_view)> onBody = nullptr) const;
  // With `onBody`, 2xx body bytes stream to it; error bodies are kept for
  // the APIError.

  Result<config::User> GetMe(const Context& ctx, const std::string& controlKey) const;

 private:
  void AddAuthHeaders(Headers& headers, const std::string& bearer) const;
  // baseURL + path, the JSON body with its content type, and the auth headers.
  HttpRequest NewJSONRequest(const std::string& method, const std::string& path, const Json* body,
                             const std::string& bearer) const;

  std::string baseURL_;
  std::shared_ptr<HTTPClient> httpClient_;
  std::shared_ptr<HTTPClient> uploadCommitClient_;
  std::shared_ptr<HTTPClient> transferClient_;
  std::string workspaceID_;
};

// The redirect policy of media clients: credentials and attribution never
// follow a redirect to another scheme or host.
RedirectPolicy SecureMediaRedirects(RedirectPolicy inner);

}  // namespace ravo::client
