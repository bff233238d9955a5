// Runs the redaction pipeline on arbitrary text with a credential appended
// and checks that the credential never survives and the bounds hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/diagnostic_redaction.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::agent;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)extractOpenCodeDiagnosticRequestID(text);
  auto bounded = boundedDiagnosticPayload(text, 64);
  check(bounded.text.size() <= 64 + 3, "the cut keeps at most the limit plus the ellipsis");
  (void)sanitizeDiagnosticText(text, 0);

  static const std::string kSecret = "FZSECRETFZ";
  if (text.find(kSecret) != std::string::npos) return 0;  // only the appended copy is a credential
  for (const char* form : {" api_key=", "\nAuthorization: Bearer ", " Cookie: a="}) {
    std::string leaky = text + form + kSecret;
    std::string out = sanitizeDiagnosticPayload(leaky, 0);
    check(out.find(kSecret) == std::string::npos, "an appended credential is redacted");
  }
  return 0;
}
