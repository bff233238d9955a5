/*
 * Turns a failed request into the error a share command returns, writing a JSON line first when
 * asked. Both entry points clear errno before the write and read it right after, so
 * StdoutWriteError can tell a system failure from a short write.
 */
#include "commands/share_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "client/api_error.h"
#include "commands/output_line.h"
#include "core/json.h"

namespace ravo::commands {
namespace {

// What the failed write of standard output reported, worded like the rest
// of our errors ("write /dev/stdout: broken pipe").
std::string StdoutWriteError(int savedErrno) {
  if (savedErrno == 0) return "write /dev/stdout: short write";
  std::string text = std::strerror(savedErrno);
  // The cast is needed because tolower is undefined for a negative char. Only the first letter
  // changes, so "Broken pipe" becomes "broken pipe".
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return "write /dev/stdout: " + text;
}

}  // namespace

Error shareRequestError(const Dependencies& deps, bool asJSON, std::string_view action, const Error& cause) {
  Error err = Error::Wrap(action, cause);
  if (!asJSON) return err;

  Json payload = Json::object();
  payload["error"] = client::FormatAPIErrorDiagnostic(err);
  if (const client::APIError* api = err.As<client::APIError>()) {
    if (!api->Code.empty()) payload["errorCode"] = api->Code;
    payload["status"] = api->StatusCode;
  }
  errno = 0;
  if (!writeOutputLine(*deps.Stdout, EncodeJSON(payload))) {
    // Saved at once, because the formatting below could overwrite errno before it is read.
    int savedErrno = errno;
    return Error::WrapText(fmt::format("{} (write JSON error: {})", err.Message(), StdoutWriteError(savedErrno)), err);
  }
  return err;
}

Error shareBindFailure(const Dependencies& deps, bool asJSON, std::string_view code) {
  if (asJSON) {
    Json payload = Json::object();
    payload["errorCode"] = code;
    errno = 0;
    if (!writeOutputLine(*deps.Stdout, EncodeJSON(payload))) return Error(StdoutWriteError(errno));
  }
  return Error(std::string(code));
}

}  // namespace ravo::commands
