// Redaction of credentials in upstream texts and payloads before they reach
// standard error or the runtime log. Understands JSON documents, JSON inside
// strings, quoted key/value pairs, header lines, cookies and key=value pairs.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace ravo::agent {

inline constexpr std::string_view kRedactionMarker = "<redacted>";

// The credentials of this process (the runtime key, the control key, the
// OpenCode server's password). Upstream texts echo them in wordings no key
// name gives away ("Incorrect API key provided: …"), so every text that
// leaves the process (ACP lines, standard error, the runtime log, relayed
// spans) is also masked by value. Values shorter than
// kMinMaskedSecretBytes are none we issue and are ignored: masking them
// would garble ordinary text.
inline constexpr size_t kMinMaskedSecretBytes = 8;
void registerDiagnosticSecret(std::string_view value);
// Every registered value in `text` replaced by "<redacted>", also where
// characters of it are written as JSON escapes; the same text when none is
// registered.
std::string maskDiagnosticSecrets(std::string text);
// The length of the longest end of `text` that begins a registered value
// (without being all of it): what a stream of text, which may go on with
// the rest of the value, must hold back until it knows.
size_t trailingSecretPrefixBytes(std::string_view text);
// The same over encoded JSON (an ACP line, a log record), where the values
// and the marker appear as the encoder writes them inside strings.
std::string maskDiagnosticSecretsInJSON(std::string encoded);

// A stream buffer that masks registered values in what passes through it
// on to `next`; for standard error. A value is masked when one write holds
// it whole, as every diagnostic line is written.
class secretMaskingStreambuf : public std::streambuf {
 public:
  explicit secretMaskingStreambuf(std::streambuf* next) : next_(next) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  std::streambuf* next_;
};

// Whether a key names a credential: its lower-cased form without "-" and
// "_" contains one of the secret key names (so Set-Cookie, X-Api-Key,
// accessToken and client_secret_value are secret; runtimeKey is not).
bool isDiagnosticSecretKey(std::string_view key);

// Secret members of objects become "<redacted>"; JSON inside strings is
// redacted too.
Json redactDiagnosticJSON(const Json& value);

// The five text passes: JSON in quoted strings, quoted pairs, header lines,
// cookie assignments, key=value assignments.
std::string redactDiagnosticText(std::string_view text);

// A limit of 0 or less means none; a cut keeps at most `limit` bytes (never
// half a character) and appends "…".
std::string sanitizeDiagnosticPayload(std::string_view raw, int64_t limit);
std::string sanitizeDiagnosticText(std::string_view text, int64_t limit);
// The payload form when `raw` is non-empty, else the text of `err`, else "".
std::string sanitizedOpenCodeDiagnosticMessage(const Error* err, std::string_view raw, int64_t limit);

struct boundedDiagnostic {
  std::string text;
  bool truncated = false;
};
boundedDiagnostic boundedDiagnosticPayload(std::string_view raw, int64_t limit);

// The first non-empty string member named requestId or x-request-id (in any
// spelling of case, "-" and "_"), searched depth first; "" when none.
std::string extractOpenCodeDiagnosticRequestID(std::string_view raw);

}  // namespace ravo::agent
