// The platform client core: construction with its transports, request
// building (bearer credential, workspace header, JSON body) and the one
// request routine every API area is written over. The areas live beside it:
// control.h, device_auth.h, media.h (and the agent, hub, billing and share
// areas to come), each as functions taking a Client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/api_error.h"
#include "client/patterns.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace ravo::client {

Status ValidateAbsoluteURL(const std::string& raw);

// Decodes a successful response body; its error is wrapped by the caller.
using JsonDecoder = std::function<Status(const Json&)>;
// The same over the body's own text, for answers whose values must reach
// the output digit for digit (they are never decoded into a tree).
using RawJsonDecoder = std::function<Status(std::string_view body)>;

// A timing of one step of a blob transfer ("download_authorization",
// "object_store_download"), for whoever profiles a pull.
struct ResourceTransferObservation {
  std::string Name;
  std::chrono::nanoseconds Duration{0};
};
// Called from transfer workers at once: it must be thread-safe.
using ResourceTransferObserver = std::function<void(const ResourceTransferObservation&)>;

// kSecret: the request body holds a secret for the platform itself, so it is
// never replayed to another origin by a 307/308 redirect (that redirect
// answer fails as a non-2xx status).
// kOnce: the request is not idempotent (it publishes, commits, creates or
// moves state on), so the HTTP layer sends it at most once: no replay on a
// fresh connection when a pooled one turns out dead, no 307/308 redirect
// (so a secret in its body stays where it was sent too). A lost answer is
// the caller's to settle.
enum class BodyKind { kPlain, kSecret, kOnce };

// The prefixes of a JSON request's failures, step by step.
struct RequestTexts {
  const char* perform;  // followed by the method and the path
  const char* read;
  const char* decode;
};
inline constexpr RequestTexts kControlPlaneTexts{"perform request", "read response body", "decode response JSON"};

class Client {
 public:
  // Without a transport, the control plane (15 s per request), the upload
  // commit (60 s) and transfers (no overall limit, a pool of their own) each
  // get theirs. An injected transport serves every role with no overall
  // limit of the client's own. Either way redirects follow the same rules.
  static Client New(std::string baseURL, std::shared_ptr<HTTPClient> transport = nullptr);
  // A media API client (300 s per request without an injected transport);
  // its redirects never carry credentials or attribution to another origin.
  static Client NewMedia(std::string baseURL, std::shared_ptr<HTTPClient> transport = nullptr);

  Client WithWorkspaceID(const std::string& id) const;
  // A copy that reports blob transfer timings to `observer`.
  Client WithResourceTransferObserver(ResourceTransferObserver observer) const;
  // Reports a step that began at `start` (nothing without an observer).
  void ObserveResourceTransfer(const std::string& name, Clock::time_point start) const;
  const std::string& BaseURL() const { return baseURL_; }
  const std::string& WorkspaceID() const { return workspaceID_; }
  // Never null: without transports of their own, the upload commit and
  // transfers use HttpClient().
  HTTPClient& HttpClient() const { return *httpClient_; }
  HTTPClient& UploadCommitClient() const { return uploadCommitClient_ ? *uploadCommitClient_ : *httpClient_; }
  HTTPClient& TransferClient() const { return transferClient_ ? *transferClient_ : *httpClient_; }

  // Adds the bearer credential and, with it, the workspace header.
  void AddAuthHeaders(Headers& headers, const std::string& bearer) const;
  // baseURL + path, the JSON body with its content type, and the auth headers.
  HttpRequest NewJSONRequest(const std::string& method, const std::string& path, const Json* body,
                             const std::string& bearer) const;
  // The request routine: sends `request` (built for `path`) on `transport`,
  // turns a non-2xx answer into an APIError and decodes a 2xx body into
  // `out` when given.
  Status SendJSON(const Context& ctx, HTTPClient& transport, const HttpRequest& request, const std::string& path,
                  const JsonDecoder* out, const RequestTexts& texts = kControlPlaneTexts) const;
  Status SendRawJSON(const Context& ctx, HTTPClient& transport, const HttpRequest& request, const std::string& path,
                     const RawJsonDecoder* out, const RequestTexts& texts = kControlPlaneTexts) const;

  // A control-plane or Ridu request; `body` and `out` are optional.
  Status DoJSONWithAuth(const Context& ctx, const std::string& method, const std::string& path, const Json* body,
                        const JsonDecoder* out, const std::string& bearer,
                        BodyKind bodyKind = BodyKind::kPlain) const;
  // A control-plane request whose body is JSON text already encoded
  // (optional) and whose answer is decoded from its text. `sendOnce`: the
  // body reaches the server at most once (see HttpRequest).
  Status DoRawJSONWithAuth(const Context& ctx, const std::string& method, const std::string& path,
                           const std::string* body, const RawJsonDecoder* out, const std::string& bearer,
                           bool sendOnce = false) const;

 private:
  std::string baseURL_;
  std::shared_ptr<HTTPClient> httpClient_;
  std::shared_ptr<HTTPClient> uploadCommitClient_;
  std::shared_ptr<HTTPClient> transferClient_;
  std::string workspaceID_;
  ResourceTransferObserver resourceTransferObserver_;
};

}  // namespace ravo::client
