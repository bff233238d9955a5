/*
 * Checks that credentials are stripped from diagnostic text while the words around them survive.
 * The early tests feed raw strings to the sanitiser and compare the result: by key name first,
 * then in JSON, in JSON escaped inside strings and in free text, then at a length limit and on
 * very long input. Two more cover choosing the message to report and finding a request ID in a
 * payload. The last test registers secret values, which later calls mask without being handed
 * them, so registration has to come before any text is produced.
 */
#include "runtime/diagnostic_redaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent/acp_stdio.h"
#include "agent/runtime_log.h"
#include "core/files.h"
#include "runtime/trace.h"
#include "support/test_env.h"

namespace ravo::agent {
namespace {

using ravo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the real output of acpWriter, so that the test can inspect the encoded lines.
class CapturingLines : public LineSink {
 public:
  // Stores a copy without the last byte, the line's terminator. The copy matters because the view
  // may not outlive the call. An empty view would be stored as an empty string: the size wraps
  // round and substr clamps it to what is there.
  Status Write(std::string_view line) override {
    lines.emplace_back(line.substr(0, line.size() - 1));
    return {};
  }
  std::vector<std::string> lines;
};

// Case, hyphens and underscores make no difference, and a match may sit in the middle of the name,
// as "secret" does in client_secret_value.
TEST(DiagnosticSecretKey, MatchesNormalisedSubstrings) {
  for (const char* key : {"Authorization", "Set-Cookie", "X-Api-Key", "accessToken", "client_secret_value", "API_KEY",
                          "refresh-token", "Proxy-Authorization", "password", "apikey"})
    EXPECT_TRUE(isDiagnosticSecretKey(key)) << key;
  // These names come close but must not match. Since runtimeKey and auth are among them, a
  // credential stored under such a name is hidden only if its value has been registered, which the
  // last test relies on.
  for (const char* key : {"runtimeKey", "requestId", "model", "key", "auth", "x-request-id", ""})
    EXPECT_FALSE(isDiagnosticSecretKey(key)) << key;
}

// Realistic leaks: the secret must be gone, the listed context must stay.
TEST(SanitizeDiagnosticPayload, RemovesEverySecretFromRealisticLeaks) {
  struct Case {
    const char* name;
    std::string raw;
    // Substrings that must not appear in the output. Empty for token=token, where the secret is
    // also the key name, and that name rightly stays.
    std::vector<std::string> secrets;
    // Substrings that must survive unchanged, including the backslashes of JSON carried inside a
    // string.
    std::vector<std::string> kept;
  } cases[] = {
      {"bearer header line", "upstream said: Authorization: Bearer sk-live-abc123 x-request-id: req_42",
       {"sk-live-abc123"}, {"x-request-id: req_42", "upstream said: Authorization: <redacted>"}},
      {"api_key in a query string",
       "GET https://ridu.example/v1/models?api_key=rk_9f8e7d&limit=5 failed: 401", {"rk_9f8e7d"},
       {"https://ridu.example/v1/models?api_key=<redacted>&limit=5 failed: 401"}},
      {"cookie header", "request headers: Cookie: session=s3cr3t; csrftoken=tok999", {"s3cr3t", "tok999"},
       {"request headers: Cookie: <redacted>"}},
      {"set-cookie assignment", "set-cookie=sid=abc123; Path=/ then cookie = other=zzz9", {"abc123", "zzz9"}, {}},
      {"nested three levels",
       R"({"error":{"request":{"headers":{"authorization":"Bearer sk-deep-777","accept":"application/json"}}},"status":401})",
       {"sk-deep-777"}, {R"("accept":"application/json")", R"("status":401)"}},
      {"escaped JSON string in a JSON document",
       R"({"message":"{\"headers\":{\"X-Api-Key\":\"xk-inner-555\"},\"ok\":false}"})", {"xk-inner-555"},
       {R"(\"ok\":false)"}},
      {"JSON after prose in a message",
       R"({"message":"provider rejected the call: {\"api_key\":\"pk-prose-321\",\"model\":\"m1\"} retry later"})",
       {"pk-prose-321"}, {"provider rejected the call: ", R"(\"model\":\"m1\")", " retry later"}},
      {"escaped JSON in plain text", R"(body="{\"token\":\"tk-plain-246\",\"n\":1}")", {"tk-plain-246"},
       {R"(\"n\":1)"}},
      {"quoted pair in broken JSON", R"(partial {"password": "hunter2-xyz", "user": "ann")", {"hunter2-xyz"},
       {R"("user": "ann")"}},
      {"secret holding an object", R"({"credentials":{"refresh_token":{"value":"rt-obj-1"}},"x":[{"Cookie":"c=1"}]})",
       {"rt-obj-1", "c=1"}, {}},
      {"token equal to its key", "token=token and more", {}, {"token=<redacted> and more"}},
      {"assignment inside another value", "login redirect=https://app.example/cb?api_key=ak-nested-1&x=2",
       {"ak-nested-1"}, {"login redirect=https://app.example/cb?api_key=<redacted>&x=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = sanitizeDiagnosticPayload(c.raw, 0);
    for (const std::string& secret : c.secrets) EXPECT_THAT(out, Not(HasSubstr(secret)));
    for (const std::string& kept : c.kept) EXPECT_THAT(out, HasSubstr(kept));
    // Without this an empty result would pass the check for secrets, and so would the cases that
    // list nothing to keep.
    EXPECT_THAT(out, HasSubstr("<redacted>"));
  }
}

// Pins down where a value ends. A cookie runs across semicolons, so "a=1; b=2" becomes one marker,
// but it stops before a following header name such as x-request-id. An x-api-key value stops at
// the space, so "; next=1" is kept. JSON keeps its key order, numbers and nulls, and a string
// holding escaped JSON keeps its escaping.
TEST(SanitizeDiagnosticPayload, GivesTheExactRedactedForms) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {R"({"data":{"Authorization":"Bearer x","id":"e1"},"n":[1,2.5,null]})",
       R"({"data":{"Authorization":"<redacted>","id":"e1"},"n":[1,2.5,null]})"},
      {R"({"message":"bad key {\"api_key\":\"k1\"} done"})",
       R"({"message":"bad key {\"api_key\":\"<redacted>\"} done"})"},
      {"Authorization: Bearer abc x-request-id: r1", "Authorization: <redacted> x-request-id: r1"},
      {"Cookie: a=1; b=2", "Cookie: <redacted>"},
      {"Cookie: a=1; b=2; x-request-id: r1", "Cookie: <redacted>; x-request-id: r1"},
      {"x-api-key: k ; next=1", "x-api-key: <redacted> ; next=1"},
      // A header inside another's value still counts.
      {"X-Api-Key: Cookie: a=zz9", "X-Api-Key: <redacted> <redacted>"},
      {"token=token", "token=<redacted>"},
      {"password = hunter2, user=ann", "password = <redacted>, user=ann"},
      {R"(log "{\"secret\":\"s\"}" end)", R"(log "{\"secret\":\"<redacted>\"}" end)"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeDiagnosticPayload(c.raw, 0), c.want) << c.raw;
}

// Text with nothing secret must come back byte for byte: JSON is not reformatted, broken JSON is
// not repaired, <, > and & are not escaped, and key=value stays because "key" alone is not a
// secret name.
TEST(SanitizeDiagnosticPayload, LeavesOrdinaryTextUnchanged) {
  const char* texts[] = {
      "opencode session error: model overloaded, retry in 30s",
      R"({"type":"session.error","properties":{"sessionID":"ses_1","error":{"name":"APIError","data":{"message":"rate limited","statusCode":429}}}})",
      "Error: connect ECONNREFUSED 127.0.0.1:4096 (attempt 3 of 5)",
      "key=value; mode=fast, [1, 2] {not json}",
      "héllo wörld — ünïcode stays, as do <tags> & ampersands",
      "",
  };
  for (const char* text : texts) EXPECT_EQ(sanitizeDiagnosticPayload(text, 0), text);
}

TEST(SanitizeDiagnosticPayload, CutsToTheLimitWithAnEllipsis) {
  std::string raw(5000, 'a');
  boundedDiagnostic bounded = boundedDiagnosticPayload(raw, 4096);
  EXPECT_TRUE(bounded.truncated);
  // The ellipsis is added after the limit rather than counted in it, so this text is 4096 bytes
  // plus the three of the ellipsis. An input of exactly 4096 bytes is not cut.
  EXPECT_EQ(bounded.text, std::string(4096, 'a') + "\u2026");

  EXPECT_FALSE(boundedDiagnosticPayload(std::string(4096, 'a'), 4096).truncated);
  // The text is four bytes, since the accented letter takes two. A cut at 3 would split that
  // letter, so it falls back to 2 and leaves "ab" before the ellipsis.
  EXPECT_EQ(sanitizeDiagnosticText("ab\u00e9", 3), "ab\u2026");  // never half a character
  // A limit of 0 means no limit, which is why the other tests pass 0.
  EXPECT_EQ(sanitizeDiagnosticText(std::string(10, 'z'), 0), std::string(10, 'z'));
}

TEST(SanitizeDiagnosticPayload, StaysLinearAndSafeOnHostileInput) {
  // Unclosed brackets inside strings would make a naive fragment search
  // quadratic; the search gives up and hides what it could not examine.
  std::string hostile = R"({"m":")" + std::string(300'000, '[') + R"(api_key=zz")" + "}";
  // The input is valid JSON, so the 300,000 brackets reach the search as one string value. Only
  // the absence of the secret is asserted, because how much else gets hidden is left open.
  std::string out = sanitizeDiagnosticPayload(hostile, 0);
  EXPECT_THAT(out, Not(HasSubstr("zz")));

  // Here the brackets are real nesting, 100,000 levels deep. Code that recursed once per level
  // could run out of stack before reaching the string in the middle.
  std::string deep = std::string(100000, '[') + R"("Authorization: Bearer deep-1")" + std::string(100000, ']');
  EXPECT_THAT(sanitizeDiagnosticPayload(deep, 0), Not(HasSubstr("deep-1")));
}

// Assignments and headers are also looked for inside the value of an
// earlier one. A long run of them, as in a file of KEY=value lines carried
// in a JSON string ("A=1\nB=2…" has no white space), must be examined in
// one pass: a megabyte of it would otherwise take hours.
TEST(SanitizeDiagnosticPayload, LongRunsOfNestedAssignmentsAndHeaders) {
  // In the raw string \n is a backslash and a letter, not a line break, so the whole run counts as
  // one unbroken word of about 210,000 assignments.
  std::string lines;
  while (lines.size() < (1 << 20)) lines += R"(A=1\nB=2\n)";
  std::string out = sanitizeDiagnosticText(lines + R"(TOKEN=tk-run-1\nC=3 tail)", 0);
  // The value of TOKEN reaches to the first space, so the \nC=3 behind it disappears too and only
  // " tail" remains. The harmless assignments before it are untouched.
  EXPECT_EQ(out, lines + "TOKEN=<redacted> tail");

  std::string headers;
  while (headers.size() < (1 << 20)) headers += "token:";
  // The first token: takes the rest of the chain as its value, so about 175,000 repeats shrink to
  // a single marker.
  EXPECT_EQ(sanitizeDiagnosticText(headers + "tk-run-2 x-request-id: r1", 0), "token:<redacted> x-request-id: r1");

  // Every value of a chain ends where the chain does.
  EXPECT_EQ(sanitizeDiagnosticText("a=b=api_key=k1 c=d=token=k2;e=f", 0), "a=b=api_key=<redacted> c=d=token=<redacted>;e=f");
  // Accept is not secret, so its value stays. The name Cookie: goes as the value of Authorization,
  // and the cookie's own value gets a second marker, ending before "next:".
  EXPECT_EQ(sanitizeDiagnosticText("Accept: x Authorization: Cookie: a=1; b=2 next: 1", 0),
            "Accept: x Authorization: <redacted> <redacted> next: 1");
}

// A payload that is not empty wins over the error, and both are sanitised. The error is passed by
// pointer because there may be none; with no payload either, the result is empty.
TEST(SanitizedOpenCodeDiagnosticMessage, PrefersThePayloadThenTheErrorText) {
  Error err("opencode session error: Authorization: Bearer sk-err");
  EXPECT_EQ(sanitizedOpenCodeDiagnosticMessage(&err, "", 0), "opencode session error: Authorization: <redacted>");
  EXPECT_EQ(sanitizedOpenCodeDiagnosticMessage(&err, R"({"token":"t"})", 0), R"({"token":"<redacted>"})");
  EXPECT_EQ(sanitizedOpenCodeDiagnosticMessage(nullptr, "", 0), "");
}

// Names match whatever their case and separators, and the value is trimmed. A number, an empty
// string or a blank one does not end the search: in the fourth case 7 is passed over and r6 found
// deeper down. Text that is not JSON gives an empty result, even if it reads requestId=r8.
TEST(ExtractOpenCodeDiagnosticRequestID, SearchesDepthFirst) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {R"({"a":{"b":[{"x":1},{"requestId":"  req-1 "}]},"requestID":""})", "req-1"},
      {R"({"X-Request-Id":"r2","inner":{"requestId":"r3"}})", "r2"},
      {R"({"inner":{"request_id":"r4"},"later":{"requestId":"r5"}})", "r4"},
      {R"({"requestId":7,"x":{"requestId":"r6"}})", "r6"},
      {R"(["a",{"xrequestid":"r7"}])", "r7"},
      {"requestId=r8", ""},
      {R"({"requestId":"   "})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractOpenCodeDiagnosticRequestID(c.raw), c.want) << c.raw;
}

// The gateway echoes a refused key in prose no key name gives away; the
// values of the run's credentials are masked wherever text leaves: the
// sanitised diagnostics (standard error, ACP error messages), ACP lines,
// the runtime log, relayed spans and standard error itself.
TEST(DiagnosticSecrets, RegisteredValuesAreMaskedWhateverTheWording) {
  const std::string runtimeKey = "zuv_rk_unit_9f8e7d6c5b4a3210";
  const std::string password = "4f9a29aecc05f291";
  registerDiagnosticSecret(runtimeKey);
  registerDiagnosticSecret(password);
  registerDiagnosticSecret("short");  // no credential of ours: left alone
  const std::string upstream = "Incorrect API key provided: " + runtimeKey + ". You can find your API key at …";

  // In the check with limit 34, the prose takes 28 bytes and "<redac" the other six. Cutting
  // before masking would have left "zuv_rk", the start of the key.
  EXPECT_EQ(sanitizeDiagnosticText(upstream, 0),
            "Incorrect API key provided: <redacted>. You can find your API key at …");
  // Masked before the cut: no start of the key is left at the end.
  EXPECT_EQ(sanitizeDiagnosticText(upstream, 34), "Incorrect API key provided: <redac…");
  // "auth" is not a secret name, so the password under it is hidden by its registered value alone.
  EXPECT_EQ(sanitizeDiagnosticPayload(R"({"error":{"message":")" + upstream + R"("},"auth":")" + password + "\"}", 0),
            R"({"error":{"message":"Incorrect API key provided: <redacted>. You can find your API key at …"},)"
            R"("auth":"<redacted>"})");
  EXPECT_EQ(maskDiagnosticSecrets("a short word"), "a short word");

  // Encoded lines get the marker as the encoder writes it.
  CapturingLines sink;
  acpWriter writer(sink);
  // The key travels both in the message and in the nested data, and has to be masked in both.
  Json data = Json{{"detail", upstream}};
  ASSERT_TRUE(writer.writeErrorData("7", -32600, "opencode prompt failed: " + upstream, &data));
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_THAT(sink.lines[0], Not(HasSubstr(runtimeKey)));
  EXPECT_THAT(sink.lines[0], HasSubstr(R"("message":"opencode prompt failed: Incorrect API key provided: )"
                                       R"(\u003credacted\u003e.)"));
  // Parsing the line shows that masking left valid JSON, and that the escaped marker decodes to
  // the plain one.
  EXPECT_EQ((*ParseJSON(sink.lines[0]))["error"]["data"]["detail"],
            "Incorrect API key provided: <redacted>. You can find your API key at …");

  TempDir dir;
  std::string logPath = dir.path() + "/logs/agent-runtime.jsonl";
  ASSERT_TRUE(appendJSONL(logPath, Json{{"errorMessage", upstream}, {"password", password}}));
  // Compares the whole file, so exactly one record ending in a newline must have been written. A
  // failed read becomes an empty string and fails here.
  EXPECT_EQ(ReadFile(logPath).value_or(""),
            R"({"errorMessage":"Incorrect API key provided: \u003credacted\u003e. You can find your API key at …",)"
            R"("password":"\u003credacted\u003e"})"
            "\n");

  EXPECT_EQ(truncateTraceText("opencode failed: " + upstream).find(runtimeKey), std::string::npos);

  // A payload cut short is never decoded, nor is a URL: their escapes stay
  // as written, and may spell the key with any of its characters escaped.
  EXPECT_EQ(sanitizeDiagnosticText(R"({"error":{"message":"Incorrect API key provided: \u007auv_rk\u005Funit_9f8e7d6c5b4a3210", "c)", 0),
            R"({"error":{"message":"Incorrect API key provided: <redacted>", "c)");
  EXPECT_EQ(maskDiagnosticSecrets(R"(\u007auv_rk_unit_9f8e7d6c5b4a3210 \\u007auv_rk_unit_9f8e7d6c5b4a3210 \u2603 \/)"),
            R"(<redacted> \\u007auv_rk_unit_9f8e7d6c5b4a3210 \u2603 \/)");
  // %7a is z and %5F is an underscore. The final % has no digits after it and must pass through as
  // it is.
  EXPECT_EQ(maskDiagnosticSecrets("GET /v1/models?key=%7auv%5Frk_unit_9f8e7d6c5b4a3210&x=100%"),
            "GET /v1/models?key=<redacted>&x=100%");

  // A stream of text holds back an end that may be the start of a key.
  struct Held {
    std::string text;
    // How many bytes at the end must wait for more text. "zuv_rk_un" could still grow into the
    // key, so 9 are held; a whole key holds back nothing, since it can be masked at once.
    size_t bytes;
  } held[] = {{"no key here", 0}, {"key: zuv_rk_un", 9}, {"…4f0c", 4}, {"z", 1}, {"ends in a whole " + runtimeKey, 0}};
  for (const auto& h : held) EXPECT_EQ(trailingSecretPrefixBytes(h.text), h.bytes) << h.text;

  std::ostringstream err;
  secretMaskingStreambuf masking(err.rdbuf());
  std::ostream stderrStream(&masking);
  // The text ends in a newline, which starts neither registered value, so the flush leaves nothing
  // held back and the buffer can be compared straight away.
  stderrStream << "Error: " << upstream << '\n' << std::flush;
  EXPECT_EQ(err.str(), "Error: Incorrect API key provided: <redacted>. You can find your API key at …\n");
}

}  // namespace
}  // namespace ravo::agent
