/*
 * Builds and sends the media API's HTTP requests and opens raw downloads. JSON calls take their
 * request from newMediaRequest, which adds credentials, attribution and the idempotency key, and
 * hand it to the client to send. Downloads use an absolute URL, collect or stream the body through
 * callbacks that share one state object, and turn a non-2xx answer into an APIError.
 * IsMediaTaskSubmission decides on attribution twice, when a request is built and when a redirect
 * is followed, so both follow one list of paths.
 */
#include "client/media.h"

#include "config/config.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo::client {
namespace {

// Paths are compared whole, so a submission endpoint left out of this list is sent without
// attribution. The audio entries must stay equal to kMediaAudioPathPrefix plus the operation.
constexpr const char* kMediaSubmissionPaths[] = {
    kMediaImageGenerationsPath, kMediaImageEditsPath, kMediaVideoTasksPath,
    "/api/v1/media/audio/speech", "/api/v1/media/audio/music",
};

// Successful raw media bodies kept in memory when the caller gives no sink;
// large downloads go to a sink.
constexpr size_t kMaxBufferedMediaBody = size_t(64) << 20;
// No more than this of an error body is read for the APIError.
constexpr size_t kErrorBodyCap = 65536;

}  // namespace

// POST to "/api/v1/media/videos/tasks" matches; the same path with "/t1" or a query string after
// it does not.
bool IsMediaTaskSubmission(const std::string& method, const std::string& path) {
  if (method != "POST") return false;
  for (const char* p : kMediaSubmissionPaths)
    if (path == p) return true;
  return false;
}

Result<std::string> KinoraJobID(const std::string& baseURL) {
  const auto* prod = config::FindBuiltin("prod");
  // This test comes before the environment is read, so against another base URL badly set
  // variables cause no error.
  if (!EqualFold(TrimRight(baseURL, '/'), prod->APIURL)) return std::string();
  std::string product = Getenv("RAVO_SOURCE_PRODUCT");
  std::string jobID = Getenv("RAVO_KINORA_JOB_ID");
  // With neither variable pointing to Kinora there is no attribution. A job id without the product
  // is a half-made setup and fails below instead of being dropped silently.
  if (jobID.empty() && product != "kinora") return std::string();
  if (product != "kinora" || !RE2::FullMatch(jobID, Patterns::Get().mediaJobID))
    return Fail("Kinora attribution requires RAVO_SOURCE_PRODUCT=kinora and a UUID in RAVO_KINORA_JOB_ID");
  return ToLower(jobID);
}

// The origin is compared with the first request of the chain, not the previous hop: for A to B to
// C, C is checked against A. Headers are removed before `inner` runs, so it judges the request as
// it would be sent.
RedirectPolicy SecureMediaRedirects(RedirectPolicy inner) {
  return [inner = std::move(inner)](HttpRequest& next, const std::vector<HttpRequest>& via) -> Result<RedirectDecision> {
    auto first = Url::Parse(via.front().url);
    auto target = Url::Parse(next.url);
    // A URL that does not parse counts as another origin, and so does a change from http to https
    // on the same host.
    bool crossOrigin = !first || !target || first->scheme != target->scheme ||
                       !EqualFold(first->host, target->host);
    if (crossOrigin) {
      for (const char* h : {"Authorization", "x-ravo-workspace-id", "Idempotency-Key"}) HeaderDel(next.headers, h);
    }
    // Attribution also goes when the origin is unchanged but the request is no longer a
    // submission, for instance after a redirect turned the POST into a GET.
    if (crossOrigin || !target || !IsMediaTaskSubmission(next.method, target->path)) {
      HeaderDel(next.headers, "X-Source-Product");
      HeaderDel(next.headers, "X-Kinora-Job-Id");
    }
    return CheckRedirect(inner, next, via);
  };
}

namespace {

// The request of a media API call: credentials, attribution on task
// submissions, and the idempotency key, with which the body is sent once.
Result<HttpRequest> newMediaRequest(const Client& c, const std::string& method, const std::string& path,
                                    const std::string& controlKey, const std::string& idempotencyKey) {
  HttpRequest req = c.NewJSONRequest(method, path, nullptr, controlKey);
  // With a blank control key KinoraJobID is not called, so its environment errors cannot stop the
  // request.
  if (!IsBlank(controlKey) && IsMediaTaskSubmission(method, path)) {
    RAVO_ASSIGN_OR_RETURN(std::string jobID, KinoraJobID(c.BaseURL()));
    if (!jobID.empty()) {
      req.headers.emplace_back("X-Source-Product", "kinora");
      req.headers.emplace_back("X-Kinora-Job-Id", jobID);
    }
  }
  // A key of blanks only counts as no key: no header is added and the body stays resendable.
  if (std::string key = Trim(idempotencyKey); !key.empty()) {
    req.headers.emplace_back("Idempotency-Key", key);
    req.bodyNotResendable = true;
  }
  return req;
}

void setJSONBody(HttpRequest& req, std::string body) {
  req.body = std::move(body);
  req.headers.emplace(req.headers.begin(), "Content-Type", "application/json");
}

constexpr RequestTexts kMediaTexts{"perform media request", "read media response body", "decode media response JSON"};

}  // namespace

Status DoMediaJSON(const Context& ctx, const Client& c, const std::string& method, const std::string& path,
                   const Json* body, const JsonDecoder* out, const std::string& controlKey,
                   const std::string& idempotencyKey) {
  RAVO_ASSIGN_OR_RETURN(HttpRequest req, newMediaRequest(c, method, path, controlKey, idempotencyKey));
  if (body) setJSONBody(req, EncodeJSON(*body));
  return c.SendJSON(ctx, c.HttpClient(), req, path, out, kMediaTexts);
}

Status DoMediaRawJSON(const Context& ctx, const Client& c, const std::string& method, const std::string& path,
                      const std::string* body, const RawJsonDecoder* out, const std::string& controlKey,
                      const std::string& idempotencyKey, bool sendOnce) {
  RAVO_ASSIGN_OR_RETURN(HttpRequest req, newMediaRequest(c, method, path, controlKey, idempotencyKey));
  if (body) setJSONBody(req, *body);
  if (sendOnce) req.bodyNotResendable = true;
  return c.SendRawJSON(ctx, c.HttpClient(), req, path, out, kMediaTexts);
}

Result<HttpRequest> NewAbsoluteRequest(const std::string& method, const std::string& rawURL) {
  auto url = Url::Parse(rawURL);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https"))
    return Fail("invalid absolute HTTP URL");
  HttpRequest req;
  req.method = method;
  // The caller's text is kept instead of a URL rebuilt from its parts, which might differ from the
  // one that was signed.
  req.url = rawURL;
  return req;
}

Result<HttpResponse> OpenMediaResponse(const Context& ctx, const Client& c, const std::string& method,
                                       const std::string& rawURL, const std::string& controlKey,
                                       std::function<bool(std::string_view)> onBody, MediaHeadersHook onHeaders) {
  auto built = NewAbsoluteRequest(method, rawURL);
  if (!built) return Wrapped("build media download request", built.error());
  HttpRequest req = std::move(*built);
  c.AddAuthHeaders(req.headers, controlKey);
  // Error bodies are kept for the APIError, and no more than 64 KiB of them
  // is read; success bodies go to the caller's sink or are kept whole.
  struct Bodies {
    std::string ok, error;
    bool capped = false;
    bool okTooLarge = false;
    bool headersRefused = false;
  };
  // Both callbacks record here what happened, and the code after Do reads it to choose the result.
  auto bodies = std::make_shared<Bodies>();
  if (onHeaders)
    req.onHeaders = [onHeaders, bodies](int status, const Headers& headers) {
      // This hook returns nothing, so a refusal is only noted; the body callback ends the transfer
      // at the first chunk.
      if (status >= 200 && status <= 299) bodies->headersRefused = !onHeaders(headers);
    };
  req.onBody = [onBody, bodies](int status, std::string_view chunk) {
    if (status >= 200 && status <= 299) {
      if (bodies->headersRefused) return false;
      if (onBody) return onBody(chunk);
      // Subtracting avoids an overflowing sum and cannot wrap, as `ok` never passes the cap. With
      // 60 MiB kept, a 4 MiB chunk still fits and one byte more is refused.
      if (chunk.size() > kMaxBufferedMediaBody - bodies->ok.size()) {
        bodies->okTooLarge = true;
        return false;
      }
      bodies->ok.append(chunk);
      return true;
    }
    bodies->error.append(chunk.substr(0, kErrorBodyCap - bodies->error.size()));
    bodies->capped = bodies->error.size() == kErrorBodyCap;
    return !bodies->capped;  // stop reading once the cap is reached
  };
  auto response = c.HttpClient().Do(ctx, req);
  if (!response)
    return Unexpected(Error::WrapWithPayload(fmt::format("download media content: {}", response.error().Message()),
                                             MediaDownloadTransportError{}, response.error()));
  int status = response->status;
  if (status >= 200 && status <= 299) {
    // Refused headers come first, then the size cap, whose message replaces any body error already
    // set. A buffered body cut short by a read error is not put into the response.
    if (bodies->headersRefused) {
      // An empty body ends before anything could refuse it.
      if (!response->bodyError) response->bodyError = Error("response headers refused");
    } else if (bodies->okTooLarge)
      response->bodyError = Error(fmt::format("response body exceeds {} MiB", kMaxBufferedMediaBody >> 20));
    else if (!onBody && !response->bodyError)
      response->body = std::move(bodies->ok);
    return response;
  }
  // A redirect answer handed back unfollowed arrives with its body buffered.
  if (bodies->error.empty() && !response->body.empty())
    bodies->error = response->body.substr(0, kErrorBodyCap);
  // Stopping at the cap may itself leave a body error, so that is ignored when capped and the kept
  // text still becomes the APIError.
  if (response->bodyError && !bodies->capped) return Wrapped("read media download error", *response->bodyError);
  return Unexpected(MakeError(ParseAPIError(status, bodies->error)));
}

}  // namespace ravo::client
