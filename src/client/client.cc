#include "client/client.h"

#include <cstdlib>

#include "core/text.h"
#include "core/url.h"

namespace ravo::client {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMediaSubmissionPaths[] = {
    "/api/v1/media/images/generations", "/api/v1/media/images/edits", "/api/v1/media/videos/tasks",
    "/api/v1/media/audio/speech",       "/api/v1/media/audio/music",
};

// Cuts to `limit` code points, appending "…" when something was cut.
std::string TruncateRunes(const std::string& s, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (count == limit) return s.substr(0, i) + "\u2026";
    unsigned char c = s[i];
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  }
  return s;
}

constexpr size_t kMaxErrorCodeRunes = 256;
constexpr size_t kMaxErrorMessageRunes = 1024;
// Successful raw media bodies kept in memory when the caller gives no sink;
// large downloads go to a sink.
constexpr size_t kMaxBufferedMediaBody = size_t(64) << 20;

}  // namespace

std::string APIError::Text() const {
  if (!Code.empty()) return fmt::format("API request failed with status {}: {}", StatusCode, Code);
  return fmt::format("API request failed with status {}", StatusCode);
}

Error MakeError(APIError apiError) {
  std::string text = apiError.Text();
  return Error::WithPayload(std::move(text), std::move(apiError));
}

APIError ParseAPIError(int status, std::string_view body) {
  APIError out;
  out.StatusCode = status;
  out.Body = std::string(body);
  auto json = ParseJSON(body);
  if (!json || !json->is_object()) return out;
  auto message = json->find("message");
  if (message != json->end() && !message->is_null() && !message->is_string()) return out;
  // Codes and messages end up in error texts: a server cannot make one
  // longer than these.
  auto code = [](const Json& v) { return TruncateRunes(v.get_ref<const std::string&>(), kMaxErrorCodeRunes); };
  auto text = [](const Json& v) { return TruncateRunes(v.get_ref<const std::string&>(), kMaxErrorMessageRunes); };
  if (message != json->end() && message->is_string()) out.Message = text(*message);
  auto error = json->find("error");
  if (error == json->end()) return out;
  if (error->is_string()) {
    out.Code = code(*error);
  } else if (error->is_object()) {
    if (auto c = error->find("code"); c != error->end() && c->is_string()) out.Code = code(*c);
    if (auto m = error->find("message"); m != error->end() && m->is_string()) out.Message = text(*m);
  }
  return out;
}

std::string FormatAPIErrorDiagnostic(const std::optional<Error>& err) {
  if (!err) return "";
  std::string text = err->Message();
  const APIError* apiError = err->As<APIError>();
  if (!apiError) return text;
  auto json = ParseJSON(apiError->Body);
  if (!json || !json->is_object()) return text;
  auto issues = json->find("issues");
  if (issues == json->end() || !issues->is_array() || issues->empty()) return text;
  std::vector<std::pair<std::string, std::string>> parsed;
  for (const auto& issue : *issues) {
    if (issue.is_null()) {
      parsed.emplace_back();
      continue;
    }
    if (!issue.is_object()) return text;
    std::string path, message;
    auto p = issue.find("path"), m = issue.find("message");
    if (p != issue.end() && !p->is_null()) {
      if (!p->is_string()) return text;
      path = p->get<std::string>();
    }
    if (m != issue.end() && !m->is_null()) {
      if (!m->is_string()) return text;
      message = m->get<std::string>();
    }
    parsed.emplace_back(std::move(path), std::move(message));
  }
  std::vector<std::string> details;
  for (size_t i = 0; i < parsed.size() && i < 3; ++i) {
    std::string path = TruncateRunes(Trim(parsed[i].first), 128);
    std::string message = TruncateRunes(Trim(parsed[i].second), 256);
    if (!path.empty() && !message.empty())
      details.push_back(path + ": " + message);
    else if (!path.empty())
      details.push_back(path);
    else if (!message.empty())
      details.push_back(message);
  }
  if (parsed.size() > 3) {
    size_t more = parsed.size() - 3;
    details.push_back(fmt::format("{} more {}", more, more == 1 ? "issue" : "issues"));
  }
  if (details.empty()) return text;
  return fmt::format("{} ({})", text, fmt::join(details, "; "));
}

bool IsRetryableAPIError(const Error& err) {
  if (const APIError* e = err.As<APIError>())
    return e->StatusCode == 408 || e->StatusCode == 429 || e->StatusCode >= 500;
  return IsTransportError(err);
}

bool IsRetryableMediaDownloadError(const Error& err) {
  if (err.As<MediaDownloadTransportError>()) return true;
  if (const APIError* e = err.As<APIError>()) return e->StatusCode >= 500 && e->StatusCode <= 599;
  return false;
}

bool IsSuspendedAccountError(const Error& err) {
  const APIError* e = err.As<APIError>();
  if (!e || e->StatusCode != 403) return false;
  if (e->Code == "user_banned") return true;
  return e->Code == "forbidden_api_key" && (e->Message.find("This account has been suspended.") != std::string::npos ||
                                            e->Message.find("api key owner banned") != std::string::npos);
}

bool IsBillingRecoveryNotFoundError(const Error& err) {
  const APIError* e = err.As<APIError>();
  if (!e || e->StatusCode != 404) return false;
  std::string code = Trim(e->Code);
  return code.empty() || code == "recovery_not_found";
}

const Patterns& Patterns::Get() {
  static const Patterns* patterns = [] {
    auto* p = new Patterns{
        RE2(R"(^((\d\d[2468][048]|\d\d[13579][26]|\d\d0[48]|[02468][048]00|[13579][26]00)-02-29|\d{4}-((0[13578]|1[02])-(0[1-9]|[12]\d|3[01])|(0[469]|11)-(0[1-9]|[12]\d|30)|(02)-(0[1-9]|1\d|2[0-8])))T([01]\d|2[0-3]):[0-5]\d(:[0-5]\d(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})$)"),
        RE2(R"(^(0|[1-9]\d*)$)"),
        RE2(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)"),
        RE2(R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)"),
    };
    for (const RE2* re : {&p->billingTimestamp, &p->creditAmount, &p->mediaJobID, &p->shareSlug})
      if (!re->ok()) {
        fmt::print(stderr, "invalid built-in pattern {}: {}\n", re->pattern(), re->error());
        std::abort();
      }
    return p;
  }();
  return *patterns;
}

Status ValidateAbsoluteURL(const std::string& raw) {
  auto url = Url::Parse(raw);
  if (!url) return Wrapped("is invalid", url.error());
  if (url->scheme.empty() || url->host.empty()) return Fail("is invalid");
  return {};
}

bool IsMediaTaskSubmission(const std::string& method, const std::string& path) {
  if (method != "POST") return false;
  for (const char* p : kMediaSubmissionPaths)
    if (path == p) return true;
  return false;
}

Result<std::string> KinoraJobID(const std::string& baseURL) {
  const auto* prod = config::FindBuiltin("prod");
  if (!EqualFold(TrimRight(baseURL, '/'), prod->APIURL)) return std::string();
  std::string product = Getenv("RAVO_SOURCE_PRODUCT");
  std::string jobID = Getenv("RAVO_KINORA_JOB_ID");
  if (jobID.empty() && product != "kinora") return std::string();
  if (product != "kinora" || !RE2::FullMatch(jobID, Patterns::Get().mediaJobID))
    return Fail("Kinora attribution requires RAVO_SOURCE_PRODUCT=kinora and a UUID in RAVO_KINORA_JOB_ID");
  return ToLower(jobID);
}

RedirectPolicy SecureMediaRedirects(RedirectPolicy inner) {
  return [inner = std::move(inner)](HttpRequest& next, const std::vector<HttpRequest>& via) -> Result<RedirectDecision> {
    auto first = Url::Parse(via.front().url);
    auto target = Url::Parse(next.url);
    bool crossOrigin = !first || !target || first->scheme != target->scheme ||
                       !EqualFold(first->host, target->host);
    if (crossOrigin) {
      for (const char* h : {"Authorization", "x-ravo-workspace-id", "Idempotency-Key"}) HeaderDel(next.headers, h);
    }
    if (crossOrigin || !target || !IsMediaTaskSubmission(next.method, target->path)) {
      HeaderDel(next.headers, "X-Source-Product");
      HeaderDel(next.headers, "X-Kinora-Job-Id");
    }
    if (inner) return inner(next, via);
    if (via.size() >= 10) return Fail("stopped after 10 redirects");
    return RedirectDecision::kFollow;
  };
}

Client Client::New(std::string baseURL, std::shared_ptr<HTTPClient> httpClient) {
  Client c;
  c.baseURL_ = TrimRight(baseURL, '/');
  if (httpClient) {
    c.httpClient_ = httpClient;
    c.transferClient_ = httpClient;
    return c;
  }
  TransportOptions control;
  control.overallTimeout = 15s;
  c.httpClient_ = CurlHTTPClient::OnDefaultPool(control);
  TransportOptions commit;
  commit.overallTimeout = 60s;
  c.uploadCommitClient_ = CurlHTTPClient::OnDefaultPool(commit);
  TransportOptions transfer;
  transfer.connectTimeout = 10s;
  transfer.keepAlive = 30s;
  transfer.responseHeaderTimeout = 60s;
  transfer.expectContinueTimeout = 1s;
  transfer.idleConnTimeout = 90s;
  transfer.maxIdleConns = 100;
  c.transferClient_ = std::make_shared<CurlHTTPClient>(transfer);
  return c;
}

Client Client::NewMedia(std::string baseURL, std::shared_ptr<HTTPClient> httpClient) {
  Client c;
  c.baseURL_ = TrimRight(baseURL, '/');
  if (!httpClient) {
    TransportOptions media;
    media.overallTimeout = 300s;
    httpClient = CurlHTTPClient::OnDefaultPool(media);
  }
  if (auto* curl = dynamic_cast<CurlHTTPClient*>(httpClient.get()))
    httpClient = curl->WithRedirectPolicy(SecureMediaRedirects(curl->Options().checkRedirect));
  c.httpClient_ = std::move(httpClient);
  return c;
}

Client Client::WithWorkspaceID(const std::string& id) const {
  Client c = *this;
  c.workspaceID_ = Trim(id);
  return c;
}

void Client::AddAuthHeaders(Headers& headers, const std::string& bearer) const {
  std::string token = Trim(bearer);
  if (token.empty()) return;
  headers.emplace_back("Authorization", "Bearer " + token);
  if (!workspaceID_.empty()) headers.emplace_back("x-ravo-workspace-id", workspaceID_);
}

namespace {

struct RequestTexts {
  const char* perform;
  const char* read;
  const char* decode;
};

Status FinishJSON(const Result<HttpResponse>& response, const std::string& method, const std::string& path,
                  const JsonDecoder* out, const RequestTexts& texts) {
  if (!response) return Wrapped(fmt::format("{} {} {}", texts.perform, method, path), response.error());
  if (response->bodyError) return Wrapped(texts.read, *response->bodyError);
  if (response->status < 200 || response->status > 299)
    return Unexpected(MakeError(ParseAPIError(response->status, response->body)));
  if (!out) return {};
  auto json = ParseJSON(response->body);
  if (!json) return Wrapped(texts.decode, json.error());
  if (auto s = (*out)(*json); !s) return Wrapped(texts.decode, s.error());
  return {};
}

}  // namespace

HttpRequest Client::NewJSONRequest(const std::string& method, const std::string& path, const Json* body,
                                   const std::string& bearer) const {
  HttpRequest req;
  req.method = method;
  req.url = baseURL_ + path;
  if (body) {
    req.body = EncodeJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  AddAuthHeaders(req.headers, bearer);
  return req;
}

Status Client::DoJSONWithAuth(const Context& ctx, const std::string& method, const std::string& path,
                              const Json* body, const JsonDecoder* out, const std::string& bearer,
                              BodyKind bodyKind) const {
  HttpRequest req = NewJSONRequest(method, path, body, bearer);
  req.bodyStaysOnOrigin = bodyKind == BodyKind::kSecret;
  auto response = httpClient_->Do(ctx, req);
  return FinishJSON(response, method, path, out,
                    {"perform request", "read response body", "decode response JSON"});
}

Status Client::DoMediaJSON(const Context& ctx, const std::string& method, const std::string& path, const Json* body,
                           const JsonDecoder* out, const std::string& controlKey,
                           const std::string& idempotencyKey) const {
  HttpRequest req = NewJSONRequest(method, path, body, controlKey);
  if (!IsBlank(controlKey) && IsMediaTaskSubmission(method, path)) {
    auto jobID = KinoraJobID(baseURL_);
    if (!jobID) return Unexpected(jobID.error());
    if (!jobID->empty()) {
      req.headers.emplace_back("X-Source-Product", "kinora");
      req.headers.emplace_back("X-Kinora-Job-Id", *jobID);
    }
  }
  if (std::string key = Trim(idempotencyKey); !key.empty()) {
    req.headers.emplace_back("Idempotency-Key", key);
    req.bodyNotResendable = true;
  }
  auto response = httpClient_->Do(ctx, req);
  return FinishJSON(response, method, path, out,
                    {"perform media request", "read media response body", "decode media response JSON"});
}

Result<HttpResponse> Client::OpenMediaResponse(const Context& ctx, const std::string& method,
                                               const std::string& rawURL, const std::string& controlKey,
                                               std::function<bool(std::string_view)> onBody) const {
  auto url = Url::Parse(rawURL);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https"))
    return Wrapped("build media download request", Error("invalid absolute HTTP URL"));
  HttpRequest req;
  req.method = method;
  req.url = rawURL;
  AddAuthHeaders(req.headers, controlKey);
  // Error bodies are kept for the APIError, and no more than 64 KiB of them
  // is read; success bodies go to the caller's sink or are kept whole.
  constexpr size_t kErrorBodyCap = 65536;
  struct Bodies {
    std::string ok, error;
    bool capped = false;
    bool okTooLarge = false;
  };
  auto bodies = std::make_shared<Bodies>();
  req.onBody = [onBody, bodies](int status, std::string_view chunk) {
    if (status >= 200 && status <= 299) {
      if (onBody) return onBody(chunk);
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
  auto response = httpClient_->Do(ctx, req);
  if (!response)
    return Unexpected(Error::WrapWithPayload(fmt::format("download media content: {}", response.error().Message()),
                                             MediaDownloadTransportError{}, response.error()));
  int status = response->status;
  if (status >= 200 && status <= 299) {
    if (bodies->okTooLarge)
      response->bodyError = Error(fmt::format("response body exceeds {} MiB", kMaxBufferedMediaBody >> 20));
    else if (!onBody && !response->bodyError)
      response->body = std::move(bodies->ok);
    return response;
  }
  if (response->bodyError && !bodies->capped) return Wrapped("read media download error", *response->bodyError);
  return Unexpected(MakeError(ParseAPIError(status, bodies->error)));
}

Result<config::User> Client::GetMe(const Context& ctx, const std::string& controlKey) const {
  config::User user;
  JsonDecoder decode = [&](const Json& j) -> Status {
    auto u = config::DecodeUser(j);
    if (!u) return Unexpected(u.error());
    user = std::move(*u);
    return {};
  };
  if (auto s = DoJSONWithAuth(ctx, "GET", "/api/v1/me", nullptr, &decode, controlKey); !s) return Unexpected(s.error());
  if (auto s = config::ValidateUser(user); !s) return Wrapped("/api/v1/me response invalid user", s.error());
  return user;
}

}  // namespace ravo::client
