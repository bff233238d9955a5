// The libcurl transport: one exchange per call, no redirect following (see
// http_redirect.h). Each transport owns a connection pool, or shares the
// process-wide default one; requests are cancellable through the Context
// (and an HttpStop) within milliseconds, as the poll loop is woken at once.
#pragma once

#include <chrono>
#include <memory>

#include "core/http.h"

namespace ravo {

struct TransportOptions {
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds responseHeaderTimeout{0};  // 0 = none
  std::chrono::milliseconds expectContinueTimeout{1000};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleConnTimeout{90};
  long maxIdleConns = 100;
  // Largest buffered response body, counted after content decoding; a longer
  // one ends the transfer with a body error. 0 = none.
  size_t maxBodyBytes = size_t(64) << 20;
};

class CurlTransport : public HTTPClient {
 public:
  // A transport with a connection pool of its own.
  explicit CurlTransport(TransportOptions options = {});
  // A transport on the process-wide default pool, shared by every transport
  // built this way.
  static std::shared_ptr<CurlTransport> OnDefaultPool(TransportOptions options = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override;

  const TransportOptions& Options() const { return options_; }

 private:
  struct Pool;
  CurlTransport(TransportOptions options, std::shared_ptr<Pool> pool);

  TransportOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace ravo
