// The HTTP client of the private OpenCode server: JSON requests for
// sessions, prompts, aborts, permission replies, question rejections and
// continuations, with one error model, and the server's event stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace ravo::opencode {

class recoveringOpenCodeEventSource;

// Silence after which the event stream is treated as dead.
inline constexpr std::chrono::milliseconds kOpenCodeDefaultEventIdleTimeout{45000};
// How long one request may take when the caller gives it no earlier
// deadline: a server that stopped answering (suspended, wedged) must not
// hold a turn or a reconnect for ever.
inline constexpr std::chrono::milliseconds kOpenCodeDefaultRequestTimeout{30000};
// The most of an unexpected answer's body that is read into an error.
inline constexpr size_t kOpenCodeErrorBodyBytes = 4096;
// The most of an expected answer's body that is read (a session's message
// list carries every attachment of its history).
inline constexpr size_t kOpenCodeMaxResponseBytes = size_t(256) << 20;

// Payload of the error of an answer that names a missing session; a lost
// session is told from other failures by this type, never by the text.
struct openCodeSessionNotFoundError {
  std::string method;
  std::string path;
  std::string detail;
  std::string text() const;
};

struct openCodeModel {
  std::string providerID;
  std::string modelID;
};

struct openCodePromptPart {
  std::string type;  // "text" or "file"
  std::string text;
  std::string data;  // standard base64
  std::string mime;
  std::string url;
  std::string filename;
  Json toJSON() const;
};

struct openCodePromptRequest {
  std::string messageID;
  std::optional<openCodeModel> model;
  std::vector<openCodePromptPart> parts;
  Json toJSON() const;
};

// The cursor of a continuation after a compaction.
struct openCodeContinuation {
  int64_t version = 0;
  std::string userMessageId;
  std::string assistantMessageId;
  bool toolResultsCommitted = false;
};

// One stored message, its members kept as the server wrote them.
struct openCodeRawMessage {
  std::string info;                // a JSON value ("null" when absent)
  std::vector<std::string> parts;  // JSON values
};

class openCodeClient {
 public:
  // Where recovery diagnostics go; absent writes none.
  std::ostream* diagnostics = nullptr;
  // Zero or less means kOpenCodeDefaultEventIdleTimeout.
  std::chrono::milliseconds eventIdleTimeout{0};
  // The deadline of each request, the event stream's wait for its answer
  // included. Zero or less means kOpenCodeDefaultRequestTimeout.
  std::chrono::milliseconds requestTimeout{0};

  // A copy that sends HTTP basic authentication with every request, the
  // event stream and aborts included.
  openCodeClient withBasicAuth(std::string_view user, std::string_view password) const;

  const std::string& baseURL() const { return baseURL_; }
  std::chrono::milliseconds idleTimeout() const;
  std::chrono::milliseconds requestDeadline() const;

  Result<std::string> createSession(const Context& ctx, const std::string& directory) const;
  Status promptAsync(const Context& ctx, const std::string& sessionID, const openCodePromptRequest& request) const;
  Status abort(const Context& ctx, const std::string& sessionID) const;
  Status replyPermission(const Context& ctx, const std::string& sessionID, const std::string& requestID,
                         const std::string& reply) const;
  Status rejectQuestion(const Context& ctx, const std::string& requestID) const;
  Status continueSession(const Context& ctx, const std::string& sessionID, const openCodeContinuation& cursor) const;
  Result<std::set<std::string>> userMessageIDs(const Context& ctx, const std::string& sessionID) const;
  Result<std::vector<openCodeRawMessage>> sessionMessagesRaw(const Context& ctx, const std::string& sessionID) const;
  Result<bool> sessionIdle(const Context& ctx, const std::string& sessionID) const;
  // A connected event stream of the server, recovering from silence by
  // replaying `sessionID`. Runs, and reconnects, under `ctx`.
  Result<std::shared_ptr<recoveringOpenCodeEventSource>> openEventSource(const Context& ctx,
                                                                         const std::string& sessionID) const;

  // The request routine: `input` (absent: no body) is sent as JSON; an
  // answer with one of `accepted` statuses is handed to `decode` (not for
  // 204). An accepted answer other than 204 must be JSON even when nothing
  // is decoded from it: a server without the route answers with its web
  // page, which is no success. Each request ends at requestDeadline().
  using Decoder = std::function<Status(std::string_view body)>;
  Status doJSON(const Context& ctx, const std::string& method, const std::string& path, const Json* input,
                const Decoder& decode, std::initializer_list<int> accepted) const;

  // The GET of the event stream, ready to send through http().
  HttpRequest eventStreamRequest() const;
  const std::shared_ptr<HTTPClient>& http() const { return http_; }

 private:
  friend openCodeClient newOpenCodeClient(const std::string& baseURL);
  Status send(const Context& ctx, HTTPClient& http, const std::string& method, const std::string& path,
              const Json* input, const Decoder& decode, std::initializer_list<int> accepted) const;
  void addAuth(Headers& headers) const;

  std::string baseURL_;
  std::shared_ptr<HTTPClient> http_;
  std::string authorization_;  // the header value; never part of a message
};

// A client of the server at `baseURL` (a trailing "/" is dropped), with a
// connection pool of its own and no overall time-out.
openCodeClient newOpenCodeClient(const std::string& baseURL);

}  // namespace ravo::opencode
