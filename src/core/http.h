// HTTP requests and responses, and the one interface every layer speaks.
// The layers: a transport does one exchange per call (http_transport.h); the
// redirect layer follows redirects and holds the overall time budget above
// any transport (http_redirect.h); proxies are chosen from the environment
// snapshot (http_proxy.h).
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

// Lets another thread end a transfer at any moment: the transfer wakes at
// once (it does not wait for the next byte) and ends with an error carrying
// `HttpTransferStopped`. Shared by the copies of a request, so it reaches
// every hop of a redirect chain.
class HttpStop {
 public:
  HttpStop();
  void Stop() const { cancel_(); }
  bool Stopped() const { return ctx_.Done(); }
  // For transports: runs `fn` once Stop is called (at once if it was).
  int OnStop(std::function<void()> fn) const { return ctx_.OnCancel(std::move(fn)); }
  void RemoveCallback(int id) const { ctx_.RemoveCallback(id); }

 private:
  explicit HttpStop(std::pair<Context, std::function<void()>> scope)
      : ctx_(std::move(scope.first)), cancel_(std::move(scope.second)) {}
  Context ctx_;
  std::function<void()> cancel_;
};

// Payload of the error that ends a transfer stopped through its HttpStop.
struct HttpTransferStopped {};
// Payload of the error that ends a body after `after` without a byte.
struct HttpIdleTimeout {
  std::chrono::milliseconds after;
};

// What kind of network failure ended an exchange, when the transport knows;
// carried as the payload of its error (found with As<>()).
enum class NetworkFailureKind {
  kOther,
  kProxy,              // connecting through the proxy failed
  kDNS,                // the name did not resolve
  kTLS,                // certificate or TLS record failure
  kConnectionRefused,
  kConnectionReset,
  kConnectionClosed,   // the peer closed the connection early
};
struct NetworkFailure {
  NetworkFailureKind kind = NetworkFailureKind::kOther;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // A body read piece by piece in place of `body` (an upload streamed from a
  // file): exactly `bodyLength` bytes are sent, under that Content-Length;
  // a reader that ends early or fails ends the exchange with an error. It
  // is read once, so a 307/308 answer is handed back instead of followed.
  // The reader fills up to `n` bytes and returns how many (0 = end).
  std::function<Result<size_t>(char* buf, size_t n)> bodyReader;
  int64_t bodyLength = 0;
  // Starts the streamed body over from its first byte; returns false when it
  // cannot. Lets the transport resend it on a fresh connection when a pooled
  // one turns out dead; without it that case fails.
  std::function<bool()> bodyRewind;
  // The request (with its body, if any) must reach the server at most once:
  // no retry on a reused connection and no 307/308 redirect (the 3xx
  // response is returned).
  bool bodyNotResendable = false;
  // The body holds a secret meant for the origin it is sent to: a 307/308 to
  // another origin is not followed (the 3xx response is returned).
  bool bodyStaysOnOrigin = false;
  // The body is taken as the bytes on the wire: no content coding is asked
  // for and none is decoded (a blob is hashed as it was stored, and a small
  // compressed answer cannot inflate into a huge one).
  bool rawContent = false;
  // Called once with the status and headers of the response, before the
  // first byte of its body reaches `onBody`.
  std::function<void(int status, const Headers& headers)> onHeaders;
  // When set, response body bytes (with the response status) are passed here
  // instead of being buffered; returning false aborts the transfer. The
  // sink bounds what it keeps; the transport's body cap does not apply.
  std::function<bool(int status, std::string_view chunk)> onBody;
  // Once the headers are in, a body that brings no byte for this long ends
  // with an HttpIdleTimeout error. 0 = none.
  std::chrono::milliseconds idleTimeout{0};
  // Ends the transfer when stopped; absent = only the context ends it.
  std::shared_ptr<const HttpStop> stop;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // of the exchange that produced this response
  // Set when the headers arrived but reading the body failed (also when it
  // outgrew the transport's body cap, went idle or was stopped).
  std::optional<Error> bodyError;
};

// Anything that performs a request. Implementations are safe for concurrent use.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;
};

// True for an error that means no response was obtained (connection, DNS,
// TLS, time-out, cancellation).
bool IsTransportError(const Error& err);

// The errors a transfer ends with when stopped or idle; both found with As<>().
Error TransferStoppedError();
Error IdleTimeoutError(std::chrono::milliseconds after);

// A duration as Go writes one: "45s", "1m30s", "250ms", "1.5s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace ravo
