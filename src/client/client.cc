/*
 * Builds the platform's HTTP requests and turns their answers into a Status. A request flows from
 * NewJSONRequest through SendJSON, which adds JSON parsing, to SendRawJSON, which sends it and
 * sorts failures into transport, body, status and decoding. A Client is a value: the With
 * functions return changed copies that share the same transports through shared pointers.
 */
#include "client/client.h"

#include "client/media.h"
#include "core/http_redirect.h"
#include "core/http_transport.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo::client {

using namespace std::chrono_literals;

// The messages leave out what is invalid, so the caller has to name the value. A relative text
// such as "/api/v1" is refused whether or not it parses, having no scheme and no host.
Status ValidateAbsoluteURL(const std::string& raw) {
  auto url = Url::Parse(raw);
  if (!url) return Wrapped("is invalid", url.error());
  if (url->scheme.empty() || url->host.empty()) return Fail("is invalid");
  return {};
}

Client Client::New(std::string baseURL, std::shared_ptr<HTTPClient> transport) {
  Client c;
  // Request paths begin with a slash, so one left at the end of the base would double it.
  c.baseURL_ = TrimRight(baseURL, '/');
  if (transport) {
    // uploadCommitClient_ stays null on this branch, and UploadCommitClient() falls back on
    // httpClient_.
    c.httpClient_ = std::make_shared<RedirectingClient>(std::move(transport));
    c.transferClient_ = c.httpClient_;
    return c;
  }
  // The control plane and the upload commit share this transport and its connections; the two time
  // limits belong to the redirect layers around it.
  auto shared = CurlTransport::OnDefaultPool();
  c.httpClient_ = std::make_shared<RedirectingClient>(shared, ClientOptions{.timeout = 15s});
  c.uploadCommitClient_ = std::make_shared<RedirectingClient>(shared, ClientOptions{.timeout = 60s});
  // With no overall limit on transfers, these limits per phase are what ends an attempt that
  // cannot connect (10 s) or gets no response headers (60 s).
  TransportOptions transfer;
  transfer.connectTimeout = 10s;
  transfer.keepAlive = 30s;
  transfer.responseHeaderTimeout = 60s;
  transfer.expectContinueTimeout = 1s;
  transfer.idleConnTimeout = 90s;
  transfer.maxIdleConns = 100;
  c.transferClient_ = std::make_shared<RedirectingClient>(std::make_shared<CurlTransport>(transfer));
  return c;
}

Client Client::NewMedia(std::string baseURL, std::shared_ptr<HTTPClient> transport) {
  Client c;
  c.baseURL_ = TrimRight(baseURL, '/');
  ClientOptions options;
  if (!transport) {
    transport = CurlTransport::OnDefaultPool();
    options.timeout = 300s;
  }
  // Built as a local first because the media policy wraps the redirect check the layer already
  // has. The other two transports stay null, so every role uses this one.
  RedirectingClient layer(std::move(transport), std::move(options));
  c.httpClient_ = layer.WithRedirectPolicy(SecureMediaRedirects(layer.Options().checkRedirect));
  return c;
}

// A blank id clears the workspace on the copy, and its requests then carry no workspace header.
Client Client::WithWorkspaceID(const std::string& id) const {
  Client c = *this;
  c.workspaceID_ = Trim(id);
  return c;
}

Client Client::WithResourceTransferObserver(ResourceTransferObserver observer) const {
  Client c = *this;
  c.resourceTransferObserver_ = std::move(observer);
  return c;
}

// The duration is taken at this call, so call it as soon as the step ends.
void Client::ObserveResourceTransfer(const std::string& name, Clock::time_point start) const {
  if (resourceTransferObserver_) resourceTransferObserver_({name, Clock::now() - start});
}

// Headers are appended, not replaced: calling this twice on one list would leave two Authorization
// entries.
void Client::AddAuthHeaders(Headers& headers, const std::string& bearer) const {
  std::string token = Trim(bearer);
  if (token.empty()) return;
  headers.emplace_back("Authorization", "Bearer " + token);
  if (!workspaceID_.empty()) headers.emplace_back("x-ravo-workspace-id", workspaceID_);
}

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

Status Client::SendJSON(const Context& ctx, HTTPClient& transport, const HttpRequest& request,
                        const std::string& path, const JsonDecoder* out, const RequestTexts& texts) const {
  if (!out) return SendRawJSON(ctx, transport, request, path, nullptr, texts);
  // `parse` and the decoder it refers to are used before SendRawJSON returns. Its errors go back
  // bare because SendRawJSON adds the decode prefix to parse and decode failures alike.
  RawJsonDecoder parse = [&](std::string_view body) -> Status {
    auto json = ParseJSON(body);
    if (!json) return Unexpected(json.error());
    return (*out)(*json);
  };
  return SendRawJSON(ctx, transport, request, path, &parse, texts);
}

Status Client::SendRawJSON(const Context& ctx, HTTPClient& transport, const HttpRequest& request,
                           const std::string& path, const RawJsonDecoder* out, const RequestTexts& texts) const {
  auto response = transport.Do(ctx, request);
  if (!response) return Wrapped(fmt::format("{} {} {}", texts.perform, request.method, path), response.error());
  // Tested before the status, so an error answer cut off midway is reported as a read failure and
  // not as an API error built from part of a body.
  if (response->bodyError) return Wrapped(texts.read, *response->bodyError);
  if (response->status < 200 || response->status > 299)
    return Unexpected(MakeError(ParseAPIError(response->status, response->body)));
  // Without a decoder the body is not looked at, so any 2xx answer succeeds, even an empty one.
  if (!out) return {};
  if (auto s = (*out)(response->body); !s) return Wrapped(texts.decode, s.error());
  return {};
}

Status Client::DoJSONWithAuth(const Context& ctx, const std::string& method, const std::string& path,
                              const Json* body, const JsonDecoder* out, const std::string& bearer,
                              BodyKind bodyKind) const {
  HttpRequest req = NewJSONRequest(method, path, body, bearer);
  req.bodyStaysOnOrigin = bodyKind == BodyKind::kSecret;
  req.bodyNotResendable = bodyKind == BodyKind::kOnce;
  return SendJSON(ctx, *httpClient_, req, path, out);
}

Status Client::DoRawJSONWithAuth(const Context& ctx, const std::string& method, const std::string& path,
                                 const std::string* body, const RawJsonDecoder* out, const std::string& bearer,
                                 bool sendOnce) const {
  // No body is passed because NewJSONRequest would encode a Json tree, and this text is already
  // encoded. The content type then goes in front, giving the same header order as there.
  HttpRequest req = NewJSONRequest(method, path, nullptr, bearer);
  req.bodyNotResendable = sendOnce;
  if (body) {
    req.body = *body;
    req.headers.emplace(req.headers.begin(), "Content-Type", "application/json");
  }
  return SendRawJSON(ctx, *httpClient_, req, path, out);
}

}  // namespace ravo::client
