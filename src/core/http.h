// HTTP over libcurl. Each transport (CurlHTTPClient) owns its connection
// pool; requests are cancellable through the Context within milliseconds
// (curl's multi interface woken on cancel). Redirects are followed here, not
// by curl, so a hook can inspect and edit every hop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace ravo {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header helpers.
std::optional<std::string> HeaderGet(const Headers& h, std::string_view name);
void HeaderDel(Headers& h, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // The body must reach the server at most once: no retry on a reused
  // connection and no 307/308 redirect (the 3xx response is returned).
  bool bodyNotResendable = false;
  // The body holds a secret meant for the origin it is sent to: a 307/308 to
  // another origin is not followed (the 3xx response is returned).
  bool bodyStaysOnOrigin = false;
  // When set, response body bytes (with the response status) are passed here
  // instead of being buffered; returning false aborts the transfer. The
  // sink bounds what it keeps; the transport's body cap does not apply.
  std::function<bool(int status, std::string_view chunk)> onBody;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // after redirects
  // Set when the headers arrived but reading the body failed (also when it
  // outgrew the transport's body cap).
  std::optional<Error> bodyError;
};

// Anything that performs a request. Implementations are safe for concurrent use.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;
};

enum class RedirectDecision { kFollow, kUseLastResponse };
// Called before following a redirect: `next` may be edited; `via` holds the
// requests made so far, oldest first.
using RedirectPolicy =
    std::function<Result<RedirectDecision>(HttpRequest& next, const std::vector<HttpRequest>& via)>;

struct TransportOptions {
  std::chrono::milliseconds overallTimeout{0};  // whole exchange incl. body; 0 = none
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds responseHeaderTimeout{0};  // 0 = none
  std::chrono::milliseconds expectContinueTimeout{1000};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleConnTimeout{90};
  long maxIdleConns = 100;
  // Largest buffered response body, counted after content decoding; a longer
  // one ends the transfer with a body error. 0 = none.
  size_t maxBodyBytes = size_t(64) << 20;
  RedirectPolicy checkRedirect;  // absent: follow up to 10 redirects
};

class CurlHTTPClient : public HTTPClient {
 public:
  // A transport with a connection pool of its own.
  explicit CurlHTTPClient(TransportOptions options = {});
  // A transport on the process-wide default pool, shared by every client
  // built this way.
  static std::shared_ptr<CurlHTTPClient> OnDefaultPool(TransportOptions options);
  ~CurlHTTPClient() override;
  CurlHTTPClient(const CurlHTTPClient&) = delete;
  CurlHTTPClient& operator=(const CurlHTTPClient&) = delete;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override;

  const TransportOptions& Options() const { return options_; }
  // A client with the same options and policy `policy`, sharing this pool.
  std::shared_ptr<CurlHTTPClient> WithRedirectPolicy(RedirectPolicy policy) const;

 private:
  struct Pool;
  CurlHTTPClient(TransportOptions options, std::shared_ptr<Pool> pool);
  Result<HttpResponse> DoOnce(const Context& ctx, const HttpRequest& request, Clock::time_point overallDeadline);

  TransportOptions options_;
  std::shared_ptr<Pool> pool_;
};

// True for an error that means no response was obtained (connection, DNS,
// TLS, time-out, cancellation).
bool IsTransportError(const Error& err);

}  // namespace ravo
