/*
 * Turns each call on the OpenCode server into one HTTP request and one verdict. The public methods
 * build a path and perhaps a JSON body and hand them, through doJSON, to send, which sets the
 * deadline, adds the credentials, caps the body and sorts the answer into success, missing session
 * or other failure. Decoders write into locals of the calling method by reference, which works
 * because send runs them before it returns. Copies of a client share one HTTP transport but hold
 * their own credentials and time-outs. The event stream's request is only built here and does not
 * pass through send.
 */
#include "opencode/opencode_client.h"

#include "core/base64.h"
#include "core/http_redirect.h"
#include "core/http_transport.h"
#include "core/json_raw.h"
#include "core/text.h"
#include "core/url.h"
#include "opencode/opencode_event_source.h"
#include "runtime/diagnostic_redaction.h"

namespace ravo::opencode {

namespace {

// The transport gets the same limit that send counts against in its body callback; both read the
// one constant, so they change together.
TransportOptions OpenCodeTransportOptions() {
  TransportOptions options;
  options.maxBodyBytes = kOpenCodeMaxResponseBytes;
  return options;
}

// Each call makes a separate transport. newOpenCodeClient calls it once and the copies of that
// client share the result, while abort calls it anew each time.
std::shared_ptr<HTTPClient> NewHTTPClient() {
  // No overall time-out: a prompt's requests and the event stream may last
  // as long as the turn does.
  return std::make_shared<RedirectingClient>(std::make_shared<CurlTransport>(OpenCodeTransportOptions()));
}

// The value of the member `key` of a raw object; the last one wins, as
// when the object is decoded.
std::optional<std::string_view> RawMember(const std::vector<RawJSONMember>& members, std::string_view key) {
  // For {"id":"a","id":"b"} this ends at "b". The result is a view, good only while the text
  // behind `members` lives, so callers copy what they keep.
  std::optional<std::string_view> found;
  for (const auto& m : members)
    if (m.key == key) found = m.value;
  return found;
}

}  // namespace

// `detail` is the trimmed body of the answer. When it is empty the message stops at "session not
// found" instead of ending in a bare colon.
std::string openCodeSessionNotFoundError::text() const {
  if (detail.empty()) return fmt::format("opencode {} {}: session not found", method, path);
  return fmt::format("opencode {} {}: session not found: {}", method, path, detail);
}

// Empty members are left out rather than sent as "", so a plain text part becomes
// {"type":"text","text":"hi"}. Only `type` is written whatever it holds.
Json openCodePromptPart::toJSON() const {
  Json j = Json::object();
  j["type"] = type;
  if (!text.empty()) j["text"] = text;
  if (!data.empty()) j["data"] = data;
  if (!mime.empty()) j["mime"] = mime;
  if (!url.empty()) j["url"] = url;
  if (!filename.empty()) j["filename"] = filename;
  return j;
}

// `parts` is written even when the list is empty; promptAsync refuses that case before it gets
// here.
Json openCodePromptRequest::toJSON() const {
  Json j = Json::object();
  if (!messageID.empty()) j["messageID"] = messageID;
  if (model) j["model"] = Json{{"providerID", model->providerID}, {"modelID", model->modelID}};
  Json list = Json::array();
  for (const auto& p : parts) list.push_back(p.toJSON());
  j["parts"] = std::move(list);
  return j;
}

// Paths are appended to baseURL_ as they stand and begin with "/", so a slash kept at the end
// would give "//session".
openCodeClient newOpenCodeClient(const std::string& baseURL) {
  openCodeClient c;
  c.baseURL_ = TrimRight(baseURL, '/');
  c.http_ = NewHTTPClient();
  return c;
}

// The copy shares http_ with the original, which itself stays without credentials. The server
// splits the pair at the first colon, so `user` must not contain one; "a" and "b" give "a:b", sent
// as "YTpi".
openCodeClient openCodeClient::withBasicAuth(std::string_view user, std::string_view password) const {
  openCodeClient c = *this;
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  std::string token = Base64Encode(credentials);
  // The header's value gives the password away as well as the password does.
  agent::registerDiagnosticSecret(token);
  c.authorization_ = "Basic " + token;
  return c;
}

// Worked out anew at each call, so a change to eventIdleTimeout counts from the next call on.
std::chrono::milliseconds openCodeClient::idleTimeout() const {
  return eventIdleTimeout.count() > 0 ? eventIdleTimeout : kOpenCodeDefaultEventIdleTimeout;
}

std::chrono::milliseconds openCodeClient::requestDeadline() const {
  return requestTimeout.count() > 0 ? requestTimeout : kOpenCodeDefaultRequestTimeout;
}

// Without credentials no header is added at all, rather than an empty one.
void openCodeClient::addAuth(Headers& headers) const {
  if (!authorization_.empty()) headers.emplace_back("Authorization", authorization_);
}

// The usual way into send, on the shared transport. Only abort goes round it, to supply a
// transport of its own.
Status openCodeClient::doJSON(const Context& ctx, const std::string& method, const std::string& path,
                              const Json* input, const Decoder& decode, std::initializer_list<int> accepted) const {
  return send(ctx, *http_, method, path, input, decode, accepted);
}

// The order of the verdicts matters: a transport failure comes first, then the accepted statuses
// with their body checks, then the missing session, and last any other status with its text.
Status openCodeClient::send(const Context& ctx, HTTPClient& http, const std::string& method, const std::string& path,
                            const Json* input, const Decoder& decode, std::initializer_list<int> accepted) const {
  HttpRequest req;
  req.method = method;
  if (input) {
    // Encoding a Json value cannot fail short of invalid UTF-8 in a string.
    try {
      req.body = EncodeJSON(*input);
    } catch (const std::exception& e) {
      return Wrapped("marshal opencode request", Error(e.what()));
    }
  }
  req.url = baseURL_ + path;
  // The parsed URL is used only as a check. A malformed base URL fails here, before anything is
  // sent, and the string itself goes into the request.
  if (auto url = Url::Parse(req.url); !url) return Wrapped("build opencode request", url.error());
  req.headers.emplace_back("Content-Type", "application/json");
  addAuth(req.headers);

  // Expected answers are kept whole (up to the transport's cap); of any
  // other answer no more than kOpenCodeErrorBodyBytes is read.
  auto isAccepted = [accepted](int status) {
    // Copying an initializer_list copies no elements. They belong to the caller's call expression,
    // so isAccepted may be used only until send returns.
    for (int a : accepted)
      if (a == status) return true;
    return false;
  };
  struct Bodies {
    std::string ok, error;
    bool tooLarge = false;
  };
  // Owned by the callback as well, so the buffers live as long as any copy of it does.
  auto bodies = std::make_shared<Bodies>();
  req.onBody = [bodies, isAccepted](int status, std::string_view chunk) {
    if (isAccepted(status)) {
      // Written as a subtraction so that the sum cannot overflow; ok never grows past the limit,
      // so the difference cannot wrap either. With 10 bytes left, a chunk of 10 still fits, while
      // one of 11 is dropped whole and sets tooLarge.
      if (chunk.size() > kOpenCodeMaxResponseBytes - bodies->ok.size()) {
        bodies->tooLarge = true;
        return false;
      }
      bodies->ok.append(chunk);
      return true;
    }
    // The chunk is clipped to the room left: with 4000 bytes held, a chunk of 200 adds 96, and
    // false then ends the reading at 4096.
    bodies->error.append(chunk.substr(0, kOpenCodeErrorBodyBytes - bodies->error.size()));
    return bodies->error.size() < kOpenCodeErrorBodyBytes;
  };
  // Derived from `ctx`, so the request ends at the caller's cancellation or at our own deadline,
  // whichever comes first.
  auto [requestCtx, stopRequest] = Context::WithTimeout(ctx, requestDeadline());
  CancelScope requestScope(stopRequest);
  auto sent = http.Do(requestCtx, req);
  if (!sent) {
    // Our own deadline, not the caller's: say which request got no answer.
    if (!ctx.Done() && requestCtx.Done())
      return Wrapped(fmt::format("opencode {} {}: no answer within {}", method, path, FormatDuration(requestDeadline())),
                     sent.error());
    return Unexpected(sent.error());
  }
  HttpResponse& response = *sent;

  // tooLarge is tested before bodyError, so a body we cut off ourselves is reported by its size,
  // whatever error the cut left behind.
  if (isAccepted(response.status)) {
    if (response.status == 204) return {};
    if (bodies->tooLarge)
      return Wrapped("decode opencode response",
                     Error(fmt::format("response body exceeds {} bytes", kOpenCodeMaxResponseBytes)));
    if (response.bodyError) return Wrapped("decode opencode response", *response.bodyError);
    // Nothing came through the callback but the transport buffered a body: take that one, or the
    // decoder would see an empty answer.
    if (bodies->ok.empty() && !response.body.empty()) bodies->ok = std::move(response.body);
    // OpenCode answers a route it does not have with its web application's
    // page, status 200: that is no answer of the call.
    std::string contentType = ToLower(HeaderGet(response.headers, "Content-Type").value_or(""));
    // A prefix test on the lower-cased value, so "Text/HTML; charset=utf-8" matches too. It must
    // come before the branch without a decoder, so that every accepted web page gets this message.
    if (contentType.starts_with("text/html"))
      return Failf("opencode {} {} returned HTTP {} with a web page, not JSON: the server has no such route", method,
                   path, response.status);
    // Without a decoder an empty body is a success and any other must parse: "true" passes, "OK"
    // fails. With a decoder even an empty body is handed over, and the decoder judges it.
    if (!decode) {
      if (Trim(bodies->ok).empty()) return {};
      if (auto doc = ParseJSON(bodies->ok); !doc)
        return Failf("opencode {} {} returned HTTP {} with a body that is not JSON: {}", method, path,
                     response.status, doc.error().Message());
      return {};
    }
    if (auto st = decode(bodies->ok); !st) return Wrapped("decode opencode response", st.error());
    return {};
  }
  // An answer handed back unread by the redirect layer comes buffered.
  if (bodies->error.empty() && !response.body.empty())
    bodies->error = response.body.substr(0, kOpenCodeErrorBodyBytes);
  std::string text = Trim(bodies->error);
  // A server may report the missing session under another status, so the body's text counts as
  // well, as far as it was read: a 400 with "NotFoundError" in it ends here like a 404.
  if (response.status == 404 || text.find("NotFoundError") != std::string::npos) {
    openCodeSessionNotFoundError notFound{method, path, text};
    // The message must be built before notFound is moved into the payload, which would leave its
    // strings unspecified.
    std::string message = notFound.text();
    return Unexpected(Error::WithPayload(std::move(message), std::move(notFound)));
  }
  if (text.empty()) return Failf("opencode {} {} returned HTTP {}", method, path, response.status);
  return Failf("opencode {} {} returned HTTP {}: {}", method, path, response.status, text);
}

Result<std::string> openCodeClient::createSession(const Context& ctx, const std::string& directory) const {
  std::string path = "/session";
  // Escaped, so that an "&" or "#" in a directory name stays part of the value.
  if (!directory.empty()) path += "?directory=" + QueryEscape(directory);
  Json input = Json::object();
  std::string id;
  RAVO_TRY(doJSON(
      ctx, "POST", path, &input,
      [&](std::string_view body) -> Status {
        RAVO_ASSIGN_OR_RETURN(Json doc, ParseJSON(body));
        RAVO_ASSIGN_OR_RETURN(auto reader, JsonObjectReader::Open(doc, "opencode session"));
        return reader.String("id", id);
      },
      {200, 201}));
  // An empty id would otherwise pass as a session and give later paths such as
  // "/session//message".
  if (id.empty()) return Fail("opencode create session response missing id");
  return id;
}

// Success means only that the server took the prompt: the answer is checked to be JSON or empty,
// and nothing about the turn is read from it.
Status openCodeClient::promptAsync(const Context& ctx, const std::string& sessionID,
                                   const openCodePromptRequest& request) const {
  if (request.parts.empty()) return Fail("opencode prompt requires at least one part");
  Json input = request.toJSON();
  return doJSON(ctx, "POST", "/session/" + PathEscape(sessionID) + "/prompt_async", &input, nullptr, {204, 200});
}

// The request still goes through send, so credentials and deadline apply as elsewhere. Only a 200
// whose body is the JSON value true counts as success; a 204 is refused.
Status openCodeClient::abort(const Context& ctx, const std::string& sessionID) const {
  // A transport of its own: an abort must not queue behind the requests of
  // the turn it ends. Its connections close when it goes.
  auto fresh = NewHTTPClient();
  Json input = Json::object();
  bool aborted = false;
  RAVO_TRY(send(
      ctx, *fresh, "POST", "/session/" + PathEscape(sessionID) + "/abort", &input,
      [&](std::string_view body) -> Status {
        RAVO_ASSIGN_OR_RETURN(Json doc, ParseJSON(body));
        // get<bool>() throws on a value of another type, so the type is checked first and becomes
        // an ordinary error.
        if (!doc.is_boolean()) return Failf("cannot unmarshal {} into a boolean", JsonTypeName(doc));
        aborted = doc.get<bool>();
        return {};
      },
      {200}));
  if (!aborted) return Fail("opencode abort returned false");
  return {};
}

Status openCodeClient::replyPermission(const Context& ctx, const std::string& sessionID, const std::string& requestID,
                                       const std::string& reply) const {
  // The trimmed ids are both tested and sent: " p1 " goes out as "p1", and one of blanks alone
  // fails before any request. `reply` is passed on unchecked.
  std::string session = Trim(sessionID), request = Trim(requestID);
  if (session.empty()) return Fail("opencode permission reply missing session id");
  if (request.empty()) return Fail("opencode permission reply missing request id");
  Json input = {{"response", reply}};
  return doJSON(ctx, "POST", "/session/" + PathEscape(session) + "/permissions/" + PathEscape(request), &input,
                nullptr, {204, 200});
}

Status openCodeClient::rejectQuestion(const Context& ctx, const std::string& requestID) const {
  std::string request = Trim(requestID);
  if (request.empty()) return Fail("opencode question reject missing request id");
  Json input = Json::object();
  return doJSON(ctx, "POST", "/question/" + PathEscape(request) + "/reject", &input, nullptr, {204, 200});
}

Status openCodeClient::continueSession(const Context& ctx, const std::string& sessionID,
                                       const openCodeContinuation& cursor) const {
  // Only the two message ids of the cursor travel; its version and toolResultsCommitted stay on
  // this side.
  Json input = {{"userMessageID", cursor.userMessageId}, {"assistantMessageID", cursor.assistantMessageId}};
  return doJSON(ctx, "POST", "/session/" + PathEscape(sessionID) + "/continue", &input, nullptr, {200});
}

// Splits the text without decoding the messages, so members and number spellings unknown here
// survive unchanged. One malformed message fails the whole list.
Result<std::vector<openCodeRawMessage>> openCodeClient::sessionMessagesRaw(const Context& ctx,
                                                                          const std::string& sessionID) const {
  std::vector<openCodeRawMessage> messages;
  RAVO_TRY(doJSON(
      ctx, "GET", "/session/" + PathEscape(sessionID) + "/message", nullptr,
      [&](std::string_view body) -> Status {
        RAVO_ASSIGN_OR_RETURN(auto elements, SplitRawJSONArray(body));
        messages.reserve(elements.size());
        for (std::string_view element : elements) {
          // A null element keeps its place: [null, {...}] gives two entries, the first with info
          // "null" and no parts.
          if (element == "null") {
            messages.push_back({"null", {}});
            continue;
          }
          auto members = SplitRawJSONObject(element);
          if (!members) return Fail("cannot unmarshal a message that is not an object");
          openCodeRawMessage message;
          // Copied out of the body, since the views into it are worthless once send has returned.
          message.info = std::string(RawMember(*members, "info").value_or("null"));
          if (auto parts = RawMember(*members, "parts"); parts && *parts != "null") {
            auto list = SplitRawJSONArray(*parts);
            if (!list) return Fail("cannot unmarshal message parts that are not an array");
            for (std::string_view p : *list) message.parts.emplace_back(p);
          }
          messages.push_back(std::move(message));
        }
        return {};
      },
      {200}));
  return messages;
}

// More lenient than the listing it builds on: a message whose info lacks a usable role or id is
// passed over, not an error. The set folds repeated ids into one.
Result<std::set<std::string>> openCodeClient::userMessageIDs(const Context& ctx, const std::string& sessionID) const {
  RAVO_ASSIGN_OR_RETURN(auto messages, sessionMessagesRaw(ctx, sessionID));
  std::set<std::string> ids;
  for (const auto& m : messages) {
    auto members = SplitRawJSONObject(m.info);
    if (!members) continue;  // null or not an object: no id to collect
    auto role = RawMember(*members, "role");
    auto id = RawMember(*members, "id");
    // These are raw values, so a leading quote is what marks a string; a numeric id such as 5 is
    // skipped before decoding.
    if (!role || !id || !role->starts_with('"') || !id->starts_with('"')) continue;
    // Compared after decoding, so a role spelled with JSON escapes still matches.
    if (DecodeRawJSONString(*role) != "user") continue;
    if (std::string value = DecodeRawJSONString(*id); !value.empty()) ids.insert(std::move(value));
  }
  return ids;
}

Result<bool> openCodeClient::sessionIdle(const Context& ctx, const std::string& sessionID) const {
  // Starts as true because the server's map need not list a session: a null map, a missing entry
  // and a null entry all leave it idle. Only an entry with a type other than "idle" turns it
  // false.
  bool idle = true;
  RAVO_TRY(doJSON(
      ctx, "GET", "/session/status", nullptr,
      [&](std::string_view body) -> Status {
        RAVO_ASSIGN_OR_RETURN(Json doc, ParseJSON(body));
        if (doc.is_null()) return {};
        if (!doc.is_object()) return Failf("cannot unmarshal {} into a session status map", JsonTypeName(doc));
        auto it = doc.find(sessionID);
        if (it == doc.end() || it->is_null()) return {};
        RAVO_ASSIGN_OR_RETURN(auto reader, JsonObjectReader::Open(*it, "opencode session status"));
        std::string type;
        RAVO_TRY(reader.String("type", type));
        idle = type == "idle";
        return {};
      },
      {200}));
  return idle;
}

// Sent by others through http() and not by send, so the credentials must be added here, and the
// caller has to set its own deadline.
HttpRequest openCodeClient::eventStreamRequest() const {
  HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + "/event";
  addAuth(req.headers);
  return req;
}

Result<std::shared_ptr<recoveringOpenCodeEventSource>> openCodeClient::openEventSource(
    const Context& ctx, const std::string& sessionID) const {
  return recoveringOpenCodeEventSource::Open(ctx, *this, sessionID);
}

}  // namespace ravo::opencode
