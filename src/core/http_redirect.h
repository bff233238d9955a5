// Redirect following as a layer above any transport. The rules are plain
// functions, so every client gets the same policy whatever transport it is
// built on; the layer also holds the overall time budget of a request, which
// spans every hop and the reading of the body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/url.h"

namespace ravo {

enum class RedirectDecision { kFollow, kUseLastResponse };
// Called before following a redirect: `next` may be edited; `via` holds the
// requests made so far, oldest first.
using RedirectPolicy =
    std::function<Result<RedirectDecision>(HttpRequest& next, const std::vector<HttpRequest>& via)>;

constexpr size_t kMaxRedirects = 10;

// 301, 302, 303, 307 and 308.
bool IsRedirectStatus(int status);
// Same scheme, host (any case) and port, default ports written or not.
bool SameOrigin(const Url& a, const Url& b);
// Credentials and cookies survive a redirect only to the same host or one of
// its subdomains.
bool ShouldKeepSensitiveHeaders(const Url& initial, const Url& next);
// `location` resolved against `base`.
Result<std::string> ResolveReference(const std::string& base, const std::string& location);

// The request a redirect answer leads to, with its method, body and headers
// rewritten: 301/302/303 turn into a GET without body, 307/308 keep method
// and body. Nothing when the answer is handed back as it is: not a redirect,
// no Location, or a 307/308 whose body must not be resent or must stay on
// its origin. An error for a Location that cannot be followed.
Result<std::optional<HttpRequest>> NextRedirectRequest(const HttpRequest& initial, const HttpRequest& current,
                                                       const HttpResponse& response);

// Applies `policy`; when it is absent, stops after kMaxRedirects.
Result<RedirectDecision> CheckRedirect(const RedirectPolicy& policy, HttpRequest& next,
                                       const std::vector<HttpRequest>& via);

struct ClientOptions {
  // The whole request: every hop, headers and body. 0 = none.
  std::chrono::milliseconds timeout{0};
  RedirectPolicy checkRedirect;  // absent: follow up to 10 redirects
};

class RedirectingClient : public HTTPClient {
 public:
  RedirectingClient(std::shared_ptr<HTTPClient> transport, ClientOptions options = {});

  // Sends `request` and follows redirects. The callbacks of the request see
  // only the answer handed back: a redirect that is followed reaches neither
  // `onHeaders` nor `onBody`.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override;

  const ClientOptions& Options() const { return options_; }
  const std::shared_ptr<HTTPClient>& Transport() const { return transport_; }
  // The same transport and time budget under another policy.
  std::shared_ptr<RedirectingClient> WithRedirectPolicy(RedirectPolicy policy) const;

 private:
  Result<HttpResponse> Follow(const Context& ctx, const HttpRequest& request) const;

  std::shared_ptr<HTTPClient> transport_;
  ClientOptions options_;
};

}  // namespace ravo
