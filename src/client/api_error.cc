/*
 * Turns a non-2xx answer into an APIError, carries it as the payload of an Error, and lets callers
 * sort failures by it later. ParseAPIError keeps the raw body and extracts a bounded code and
 * message; MakeError wraps the result so that As<APIError>() can find it again. The classifiers
 * test that payload, while FormatAPIErrorDiagnostic parses the kept body a second time for
 * validation issues.
 */
#include "client/api_error.h"

#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::client {
namespace {

// Cuts to `limit` code points, appending "…" when something was cut.
std::string TruncateRunes(const std::string& s, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (count == limit) return s.substr(0, i) + "\u2026";
    unsigned char c = s[i];
    // The lead byte gives the length of a UTF-8 sequence, so valid text is cut between characters:
    // with limit 3, "añbc" is cut after 4 bytes to "añb…". A stray continuation byte counts as one
    // code point.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  }
  return s;
}

constexpr size_t kMaxErrorCodeRunes = 256;
constexpr size_t kMaxErrorMessageRunes = 1024;

}  // namespace

std::string APIError::Text() const {
  if (!Code.empty()) return fmt::format("API request failed with status {}: {}", StatusCode, Code);
  return fmt::format("API request failed with status {}", StatusCode);
}

Error MakeError(APIError apiError) {
  // Rendered first, because the next line moves apiError away.
  std::string text = apiError.Text();
  return Error::WithPayload(std::move(text), std::move(apiError));
}

APIError ParseAPIError(int status, std::string_view body) {
  APIError out;
  out.StatusCode = status;
  out.Body = std::string(body);
  auto json = ParseJSON(body);
  // A body that is not a JSON object still gives an APIError with status and raw body, only
  // without code and message.
  if (!json || !json->is_object()) return out;
  auto message = json->find("message");
  // A top-level message of another type, say a number, ends parsing here, so the error code stays
  // empty too.
  if (message != json->end() && !message->is_null() && !message->is_string()) return out;
  // Codes and messages end up in error texts: a server cannot make one
  // longer than these.
  auto code = [](const Json& v) { return TruncateRunes(v.get_ref<const std::string&>(), kMaxErrorCodeRunes); };
  auto text = [](const Json& v) { return TruncateRunes(v.get_ref<const std::string&>(), kMaxErrorMessageRunes); };
  if (message != json->end() && message->is_string()) out.Message = text(*message);
  auto error = json->find("error");
  if (error == json->end()) return out;
  if (error->is_string()) {
    out.Code = code(*error);
  } else if (error->is_object()) {
    if (auto c = error->find("code"); c != error->end() && c->is_string()) out.Code = code(*c);
    // Runs after the top-level message, so a nested one wins:
    // {"message":"a","error":{"code":"x","message":"b"}} gives code x and message b.
    if (auto m = error->find("message"); m != error->end() && m->is_string()) out.Message = text(*m);
  }
  return out;
}

std::string FormatAPIErrorDiagnostic(const std::optional<Error>& err) {
  if (!err) return "";
  std::string text = err->Message();
  const APIError* apiError = err->As<APIError>();
  if (!apiError) return text;
  auto json = ParseJSON(apiError->Body);
  if (!json || !json->is_object()) return text;
  auto issues = json->find("issues");
  if (issues == json->end() || !issues->is_array() || issues->empty()) return text;
  // All issues are collected before one is printed, since a single malformed entry drops them all.
  std::vector<std::pair<std::string, std::string>> parsed;
  for (const auto& issue : *issues) {
    if (issue.is_null()) {
      // A null entry prints nothing but still counts towards the total below.
      parsed.emplace_back();
      continue;
    }
    if (!issue.is_object()) return text;
    std::string path, message;
    auto p = issue.find("path"), m = issue.find("message");
    if (p != issue.end() && !p->is_null()) {
      if (!p->is_string()) return text;
      path = p->get<std::string>();
    }
    if (m != issue.end() && !m->is_null()) {
      if (!m->is_string()) return text;
      message = m->get<std::string>();
    }
    parsed.emplace_back(std::move(path), std::move(message));
  }
  std::vector<std::string> details;
  for (size_t i = 0; i < parsed.size() && i < 3; ++i) {
    std::string path = TruncateRunes(Trim(parsed[i].first), 128);
    std::string message = TruncateRunes(Trim(parsed[i].second), 256);
    if (!path.empty() && !message.empty())
      details.push_back(path + ": " + message);
    else if (!path.empty())
      details.push_back(path);
    else if (!message.empty())
      details.push_back(message);
  }
  if (parsed.size() > 3) {
    // Counts entries beyond the first three, blank or not: 4 issues add "1 more issue", 5 add "2
    // more issues".
    size_t more = parsed.size() - 3;
    details.push_back(fmt::format("{} more {}", more, more == 1 ? "issue" : "issues"));
  }
  if (details.empty()) return text;
  return fmt::format("{} ({})", text, fmt::join(details, "; "));
}

bool IsRetryableAPIError(const Error& err) {
  // An APIError payload settles the answer, so a 404 returns false without asking
  // IsTransportError.
  if (const APIError* e = err.As<APIError>())
    return e->StatusCode == 408 || e->StatusCode == 429 || e->StatusCode >= 500;
  return IsTransportError(err);
}

bool IsRetryableMediaDownloadError(const Error& err) {
  if (err.As<MediaDownloadTransportError>()) return true;
  if (const APIError* e = err.As<APIError>()) return e->StatusCode >= 500 && e->StatusCode <= 599;
  return false;
}

bool IsSuspendedAccountError(const Error& err) {
  const APIError* e = err.As<APIError>();
  if (!e || e->StatusCode != 403) return false;
  if (e->Code == "user_banned") return true;
  // This code alone is not enough: one of the two phrases must also appear, in this exact case, in
  // the message kept by ParseAPIError.
  return e->Code == "forbidden_api_key" && (e->Message.find("This account has been suspended.") != std::string::npos ||
                                            e->Message.find("api key owner banned") != std::string::npos);
}

std::string supportEmail() {
  std::string configured = Trim(Getenv("RAVO_SUPPORT_EMAIL"));
  return configured.empty() ? kDefaultSupportEmail : configured;
}

namespace {
constexpr const char* kAccountSuspendedTitle = "Account temporarily suspended";
std::string accountSuspensionNotice() {
  return fmt::format(
      "We detected abnormal payment risk on this account and have temporarily suspended account access. If you "
      "believe this is a mistake, please contact {} and we will help investigate.",
      supportEmail());
}
}  // namespace

std::string AccountSuspendedMessage() { return std::string(kAccountSuspendedTitle) + "\n" + accountSuspensionNotice(); }

Error AccountSuspendedError() { return Error::Join({Error(kAccountSuspendedTitle), Error(accountSuspensionNotice())}); }

bool IsBillingRecoveryNotFoundError(const Error& err) {
  const APIError* e = err.As<APIError>();
  if (!e || e->StatusCode != 404) return false;
  std::string code = Trim(e->Code);
  // A 404 without a code also counts, for example one whose body was not JSON; a different code
  // does not.
  return code.empty() || code == "recovery_not_found";
}

}  // namespace ravo::client
