#include "core/http_redirect.h"

#include "core/curl_handles.h"
#include "core/text.h"

namespace ravo {
namespace {

// The port a URL reaches, its scheme's default when none is written.
std::string EffectivePort(const Url& url) {
  std::string_view host = url.host;
  size_t colon = std::string_view::npos;
  if (host.starts_with("[")) {
    // In "[::1]:8080" the "]:" is at 4, so colon is 5 and the port starts at 6; the colons inside
    // the brackets are passed over.
    if (auto close = host.find("]:"); close != std::string_view::npos) colon = close + 1;
  } else {
    colon = host.rfind(':');
  }
  // A colon with nothing after it, as in "example.com:", counts as no port.
  if (colon != std::string_view::npos && colon + 1 < host.size()) return std::string(host.substr(colon + 1));
  return url.scheme == "https" ? "443" : "80";
}

// The body of a redirect answer is kept only in case the redirect is not
// followed and the answer is handed back; it is never large.
constexpr size_t kMaxHeldRedirectBody = 65536;

// A redirect answer withheld from the request's callbacks.
struct HeldRedirect {
  bool held = false;
  bool cut = false;
  std::string body;
};

// `request` with callbacks that hold back redirect answers.
HttpRequest HoldingRedirects(const HttpRequest& request, HeldRedirect& held) {
  // The callbacks set below refer to `held`, so it must outlive the exchange that uses the
  // returned request.
  HttpRequest hop = request;
  if (!request.onHeaders && !request.onBody) return hop;
  // Installed even when the caller has only onBody, because the body callback relies on held.held
  // being decided by the headers first.
  hop.onHeaders = [&held, user = request.onHeaders](int status, const Headers& headers) {
    held.held = IsRedirectStatus(status) && HeaderGet(headers, "Location");
    if (!held.held && user) user(status, headers);
  };
  if (request.onBody)
    hop.onBody = [&held, user = request.onBody](int status, std::string_view chunk) {
      if (!held.held) return user(status, chunk);
      // Cannot wrap: the size stops at the cap, and reaching it ends the transfer. With 65000
      // bytes held, at most 536 of the next chunk are kept.
      held.body.append(chunk.substr(0, kMaxHeldRedirectBody - held.body.size()));
      held.cut = held.body.size() == kMaxHeldRedirectBody;
      // Returning false makes the transport abort; HandBack then clears the body error this
      // causes.
      return !held.cut;
    };
  return hop;
}

// Hands back an answer that was not followed; a held redirect reaches the
// caller's header callback now.
HttpResponse HandBack(const HttpRequest& request, HeldRedirect& held, HttpResponse response) {
  if (!held.held) return response;
  response.body = std::move(held.body);
  if (held.cut) response.bodyError.reset();  // cut on purpose, not broken
  if (request.onHeaders) request.onHeaders(response.status, response.headers);
  return response;
}

}  // namespace

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && EqualFold(a.Hostname(), b.Hostname()) && EffectivePort(a) == EffectivePort(b);
}

bool ShouldKeepSensitiveHeaders(const Url& initial, const Url& next) {
  std::string a = ToLower(initial.Hostname()), b = ToLower(next.Hostname());
  if (a == b) return true;
  // Only a subdomain of the first host qualifies: from example.com, "api.example.com" passes, but
  // "badexample.com" fails on the dot test. Going from a subdomain up to its parent fails too.
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

Result<std::string> ResolveReference(const std::string& base, const std::string& location) {
  curl::UrlHandle u(curl_url());
  if (u && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) == CURLUE_OK) {
      curl::String full(raw);
      return std::string(full.get());
    }
  }
  return Failf("failed to parse Location header {}", Quote(location));
}

Result<std::optional<HttpRequest>> NextRedirectRequest(const HttpRequest& initial, const HttpRequest& current,
                                                       const HttpResponse& response) {
  auto location = HeaderGet(response.headers, "Location");
  if (!IsRedirectStatus(response.status) || !location) return std::nullopt;
  bool keepsBody = response.status == 307 || response.status == 308;
  // A request sent once is not repeated, with a body or without one (a
  // bodyless POST that creates something is no safer to send twice).
  if (keepsBody && current.bodyNotResendable) return std::nullopt;
  if (keepsBody && current.bodyReader) return std::nullopt;  // already consumed

  RAVO_ASSIGN_OR_RETURN(Url initialUrl, Url::Parse(initial.url));
  HttpRequest next = current;
  RAVO_ASSIGN_OR_RETURN(next.url, ResolveReference(current.url, *location));
  if (keepsBody && current.body && current.bodyStaysOnOrigin) {
    auto targetUrl = Url::Parse(next.url);
    if (!targetUrl || !SameOrigin(initialUrl, *targetUrl)) return std::nullopt;
  }
  if (!keepsBody) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.body.reset();
    next.bodyReader = nullptr;
    next.bodyLength = 0;
    HeaderDel(next.headers, "Content-Type");
    HeaderDel(next.headers, "Content-Length");
  }
  RAVO_ASSIGN_OR_RETURN(Url nextUrl, Url::Parse(next.url));
  if (nextUrl.scheme != "http" && nextUrl.scheme != "https")
    return Failf("redirect to unsupported protocol scheme {}", Quote(nextUrl.scheme));
  if (!ShouldKeepSensitiveHeaders(initialUrl, nextUrl)) {
    for (const char* h : {"Authorization", "WWW-Authenticate", "Cookie", "Cookie2"}) HeaderDel(next.headers, h);
  }
  return std::optional<HttpRequest>(std::move(next));
}

Result<RedirectDecision> CheckRedirect(const RedirectPolicy& policy, HttpRequest& next,
                                       const std::vector<HttpRequest>& via) {
  // A caller's policy replaces the built-in limit entirely, so it must bound the chain itself.
  if (policy) return policy(next, via);
  // `via` already includes the request just answered, so it holds 1 entry at the first redirect,
  // and at most kMaxRedirects requests are sent.
  if (via.size() >= kMaxRedirects) return Failf("stopped after {} redirects", kMaxRedirects);
  return RedirectDecision::kFollow;
}

RedirectingClient::RedirectingClient(std::shared_ptr<HTTPClient> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

// The new client shares the transport and copies the options; this one keeps its own policy.
std::shared_ptr<RedirectingClient> RedirectingClient::WithRedirectPolicy(RedirectPolicy policy) const {
  ClientOptions options = options_;
  options.checkRedirect = std::move(policy);
  return std::make_shared<RedirectingClient>(transport_, std::move(options));
}

Result<HttpResponse> RedirectingClient::Do(const Context& parent, const HttpRequest& request) {
  // Zero or a negative timeout means no budget of its own; only the caller's context limits the
  // chain.
  if (options_.timeout.count() <= 0) return Follow(parent, request);
  auto [ctx, cancel] = Context::WithTimeout(parent, options_.timeout);
  auto result = Follow(ctx, request);
  cancel();
  // The budget of this client ran out, not the caller's: say so.
  auto ownTimeout = [&](const Error& err) {
    // An idle body carries the same error code, so its payload rules it out. If the parent is
    // done, the error is passed on unchanged.
    return err.Is(ErrorCode::kDeadlineExceeded) && !err.As<HttpIdleTimeout>() && !parent.Done() &&
           Clock::now() >= *ctx.Deadline();
  };
  if (!result && ownTimeout(result.error()))
    return Unexpected(Error::DeadlineExceeded("Client.Timeout exceeded while awaiting headers"));
  // Here the headers had arrived, so the response is kept and just its body error is reworded.
  if (result && result->bodyError && ownTimeout(*result->bodyError))
    result->bodyError = Error::DeadlineExceeded("Client.Timeout or context cancellation while reading body");
  return result;
}

Result<HttpResponse> RedirectingClient::Follow(const Context& ctx, const HttpRequest& request) const {
  std::vector<HttpRequest> via;
  HttpRequest current = request;
  for (;;) {
    // Fresh for each hop, so a held redirect leaves nothing behind for the next answer.
    HeldRedirect held;
    RAVO_ASSIGN_OR_RETURN(HttpResponse response, transport_->Do(ctx, HoldingRedirects(current, held)));
    RAVO_ASSIGN_OR_RETURN(std::optional<HttpRequest> next, NextRedirectRequest(request, current, response));
    if (!next) return HandBack(current, held, std::move(response));
    // Recorded before the check, so the policy sees each request sent so far, oldest first.
    via.push_back(current);
    RAVO_ASSIGN_OR_RETURN(RedirectDecision decision, CheckRedirect(options_.checkRedirect, *next, via));
    if (decision == RedirectDecision::kUseLastResponse) return HandBack(current, held, std::move(response));
    current = std::move(*next);
  }
}

}  // namespace ravo
