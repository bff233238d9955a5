// A transport for unit tests that need no socket: it records every request
// it is given and answers from a script, in order. Answers reach the
// request's callbacks the way the real transport delivers them (headers,
// then the body in one chunk), or are buffered into the response.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"

namespace ravo::testing {

class RecordingTransport : public HTTPClient {
 public:
  // The next request is answered with this status, headers and body.
  RecordingTransport& Reply(int status, Headers headers = {}, std::string body = "") {
    return Answer([=](const HttpRequest&) -> Result<HttpResponse> {
      return HttpResponse{.status = status, .headers = headers, .body = body};
    });
  }
  // The next request fails without a response.
  RecordingTransport& FailWith(Error error) {
    return Answer([error](const HttpRequest&) -> Result<HttpResponse> { return Unexpected(error); });
  }
  // The next request is answered by `answer`, which sees the request.
  RecordingTransport& Answer(std::function<Result<HttpResponse>(const HttpRequest&)> answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
    return *this;
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
    std::function<Result<HttpResponse>(const HttpRequest&)> answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (script_.empty())
        return Unexpected(Error("recording transport: no answer scripted for " + request.method + " " + request.url,
                                ErrorCode::kTransport));
      answer = std::move(script_.front());
      script_.pop_front();
    }
    if (auto err = ctx.Err()) return Unexpected(*err);
    auto response = answer(request);
    if (!response) return response;
    response->url = request.url;
    if (request.onHeaders) request.onHeaders(response->status, response->headers);
    if (request.onBody) {
      std::string body = std::move(response->body);
      response->body.clear();
      if (!body.empty() && !request.onBody(response->status, body))
        response->bodyError = Error("response body consumer stopped", ErrorCode::kTransport);
    }
    return response;
  }

  // Every request given so far, oldest first.
  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Answers scripted but not yet used.
  size_t Unused() const {
    std::lock_guard lock(mu_);
    return script_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::function<Result<HttpResponse>(const HttpRequest&)>> script_;
  std::vector<HttpRequest> requests_;
};

}  // namespace ravo::testing
