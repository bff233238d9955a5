// The media API's request conventions: idempotent submissions, Kinora
// attribution, raw responses for downloads, and the redirect policy that
// keeps credentials and attribution on their origin.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "core/http_redirect.h"

namespace ravo::client {

// The submission paths: what a command's recovery record names as its
// endpoint, and what the client posts the stored payload to.
inline constexpr const char* kMediaImageGenerationsPath = "/api/v1/media/images/generations";
inline constexpr const char* kMediaImageEditsPath = "/api/v1/media/images/edits";
inline constexpr const char* kMediaVideoTasksPath = "/api/v1/media/videos/tasks";
// Followed by the operation, "speech" or "music".
inline constexpr const char* kMediaAudioPathPrefix = "/api/v1/media/audio/";

// The Kinora attribution job id for media submissions, empty when none applies.
Result<std::string> KinoraJobID(const std::string& baseURL);
bool IsMediaTaskSubmission(const std::string& method, const std::string& path);

// The redirect policy of media clients: credentials and attribution never
// follow a redirect to another scheme or host. Defers to `inner` afterwards.
RedirectPolicy SecureMediaRedirects(RedirectPolicy inner);

// A media API request, with idempotency and attribution headers.
Status DoMediaJSON(const Context& ctx, const Client& c, const std::string& method, const std::string& path,
                   const Json* body, const JsonDecoder* out, const std::string& controlKey,
                   const std::string& idempotencyKey);

// The same with a body that is JSON text already encoded, sent byte for
// byte, and an answer decoded from its text. `sendOnce` keeps the HTTP
// layer from sending the body twice (an idempotency key always does).
Status DoMediaRawJSON(const Context& ctx, const Client& c, const std::string& method, const std::string& path,
                      const std::string* body, const RawJsonDecoder* out, const std::string& controlKey,
                      const std::string& idempotencyKey, bool sendOnce = false);

// A request for an absolute URL handed out by a server (presigned): only
// http and https with a host pass, so libcurl never sees another scheme
// ("file:", "ftp:" ...). Fails with "invalid absolute HTTP URL".
Result<HttpRequest> NewAbsoluteRequest(const std::string& method, const std::string& rawURL);

// Sees the headers of a 2xx answer before its first body byte; false ends
// the transfer (the callback keeps its own reason).
using MediaHeadersHook = std::function<bool(const Headers& headers)>;

// A raw media response for downloads; non-2xx becomes an APIError. With
// `onBody`, 2xx body bytes stream to it; error bodies are kept for the
// APIError. A transfer ended by `onHeaders` or `onBody` returns the
// response with a body error.
Result<HttpResponse> OpenMediaResponse(const Context& ctx, const Client& c, const std::string& method,
                                       const std::string& rawURL, const std::string& controlKey,
                                       std::function<bool(std::string_view)> onBody = nullptr,
                                       MediaHeadersHook onHeaders = nullptr);

}  // namespace ravo::client
