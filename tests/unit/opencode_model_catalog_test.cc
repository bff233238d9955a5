/*
 * Covers the model catalog from response body to usable entries: parsing and validation, the
 * request's URL and headers, retries, and the saved copy that stands in during a short outage. In
 * most fetch tests a recording transport hands back queued replies in order, and each timeout in
 * the list allows one attempt, so the two together decide how a fetch ends. The saved-copy tests
 * share a fixture whose state directory, config and fixed time feed the save, the fetch and the
 * load alike. The final tests check how a failure is classified and how credentials are masked in
 * its text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/trace.h"
#include "core/files.h"
#include "core/http_transport.h"
#include "opencode/model_catalog.h"
#include "support/error_matchers.h"
#include "support/recording_transport.h"
#include "support/test_env.h"

namespace ravo::opencode {
namespace {

using namespace std::chrono_literals;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithText;
using ravo::testing::IsOk;
using ravo::testing::RecordingTransport;
using ravo::testing::StateDir;
using ::testing::HasSubstr;

std::string Models(const std::string& items) { return R"({"object":"list","data":[)" + items + "]}"; }

agent::RuntimeConfig Config(const std::string& ridu = "http://127.0.0.1:18081") {
  agent::RuntimeConfig c;
  c.RiduURL = ridu;
  c.RuntimeKey = "rk-secret-123";
  return c;
}

// Three models give four entries because an ID with dots also gets an alias with dashes. The input
// modalities are trimmed, lower-cased and deduplicated, so "File", "TEXT ", "image", "text" leave
// text and image. A context budget without an output budget gets an output limit of 32000. The
// model "big" sits on the upper bound of both budgets.
TEST(ParseModels, BuildsEntriesWithAliasesModalitiesAndLimits) {
  auto catalog = parseOpenCodeModelsResponse(Models(R"(
    {"id":" gpt-5.4-mini ","architecture":{"input_modalities":["File","TEXT ","image","text"],"output_modalities":["text"]},
     "metadata":{"context_budget":200000},"ignored":1},
    {"id":"doc-reader","architecture":{"input_modalities":["file"]}},
    {"id":"big","metadata":{"context_budget":2147483647,"output_budget":128000}})"));
  ASSERT_THAT(catalog, IsOk());
  EXPECT_EQ(catalog->size(), 4u);
  const auto& mini = catalog->at("gpt-5.4-mini");
  EXPECT_EQ(mini.dump(),
            R"({"attachment":true,"limit":{"context":200000,"output":32000},"modalities":{"input":["text","image"],"output":["text"]},"name":"gpt-5.4-mini"})");
  EXPECT_EQ(catalog->at("gpt-5-4-mini")["name"], "gpt-5-4-mini");
  EXPECT_EQ(catalog->at("gpt-5-4-mini")["limit"], mini["limit"]);
  // "file" counts for attachments but is not a modality OpenCode knows.
  EXPECT_EQ(catalog->at("doc-reader").dump(), R"({"attachment":true,"name":"doc-reader"})");
  EXPECT_EQ(catalog->at("big")["limit"]["output"], 128000);
}

// Attachment support looks at the modality strings as sent, so "File" does not count as "file" and
// no attachment flag appears. The modalities list is still normalised, which is why "TEXT "
// survives as text.
TEST(ParseModels, ExactRawComparisonForAttachments) {
  auto catalog = parseOpenCodeModelsResponse(Models(R"({"id":"m","architecture":{"input_modalities":["File","TEXT "]}})"));
  ASSERT_THAT(catalog, IsOk());
  EXPECT_EQ(catalog->at("m").dump(), R"({"modalities":{"input":["text"]},"name":"m"})");
}

// The first model creates "gpt-5-4-mini" as an alias, and the second then claims that name as its
// real ID. The real model's entry has to win, or its audio input would be lost.
TEST(ParseModels, ALaterModelReplacesAnAliasEntry) {
  auto catalog = parseOpenCodeModelsResponse(
      Models(R"({"id":"gpt-5.4-mini"},{"id":"gpt-5-4-mini","architecture":{"input_modalities":["audio"]}})"));
  ASSERT_THAT(catalog, IsOk());
  EXPECT_EQ(catalog->at("gpt-5-4-mini").dump(), R"({"attachment":true,"modalities":{"input":["audio"]},"name":"gpt-5-4-mini"})");
}

// A bad model fails the whole response even when a good one precedes it, as in the row with "ok".
// 127999 and 2147483648 lie just outside the context range. Rows are matched by prefix because
// decode errors end in the parser's own text.
TEST(ParseModels, OneInvalidModelRejectsTheWholeAnswer) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"data":[]})", "no models are available for this account"},
      {R"({"object":"list"})", "no models are available for this account"},
      {R"({"data":[{"id":"  "}]})", "Ridu models response contained a model with empty id"},
      {R"({"data":[{"id":"m","metadata":{"output_budget":32000}}]})", "model \"m\" output_budget requires context_budget"},
      {R"({"data":[{"id":"m","metadata":{"context_budget":128000,"output_budget":128000}}]})",
       "model \"m\" output_budget must be less than context_budget"},
      {R"({"data":[{"id":"m","metadata":{"context_budget":127999}}]})",
       "Ridu models response contained invalid context_budget 127999 for model \"m\": expected 128000..2147483647"},
      {R"({"data":[{"id":"m","metadata":{"context_budget":2147483648}}]})",
       "Ridu models response contained invalid context_budget 2147483648 for model \"m\": expected 128000..2147483647"},
      {R"({"data":[{"id":"m","metadata":{"context_budget":null}}]})",
       "Ridu models response contained invalid context_budget null for model \"m\": expected integer 128000..2147483647"},
      {R"({"data":[{"id":"m","metadata":{"context_budget":"200000"}}]})",
       "Ridu models response contained invalid context_budget for model \"m\": expected integer 128000..2147483647: "},
      {R"({"data":[{"id":"ok"},{"id":"m","metadata":{"context_budget":200000.5}}]})",
       "Ridu models response contained invalid context_budget for model \"m\""},
      {"{\"data\":[", "decode Ridu models response: "},
      {R"({"data":{"id":"m"}})", "decode Ridu models response: "},
      {R"({"data":[{"id":"m","architecture":{"input_modalities":"text"}}]})", "decode Ridu models response: "},
  };
  for (const auto& c : cases)
    EXPECT_THAT(parseOpenCodeModelsResponse(c.body), FailsWithText(::testing::StartsWith(c.error))) << c.body;

  // The value must be an integer and a multiple of 1000 within the range: 1500 is not a whole K,
  // 129000 is one but too large, and 32000.0 is refused for being written as a fraction.
  for (const char* budget : {"1500", "0", "129000", "\"32000\"", "null", "32000.0", "-1000"}) {
    std::string body = std::string(R"({"data":[{"id":"m","metadata":{"context_budget":200000,"output_budget":)") + budget + "}}]}";
    EXPECT_THAT(parseOpenCodeModelsResponse(body),
                FailsWith("Ridu models response contained invalid output_budget for model \"m\": expected whole K in "
                          "1000..128000"))
        << budget;
  }
  // The empty list has its own error type, so a caller can tell it from a malformed response
  // without reading the message.
  EXPECT_TRUE(parseOpenCodeModelsResponse(R"({"data":[]})").error().As<openCodeNoModelsError>());
}

// The suffix is added once and a trailing slash is dropped. It goes into the path, ahead of any
// query, so "/gw?x=1" becomes "/gw/v1?x=1". A URL that cannot be parsed comes back unchanged.
TEST(OpenAIBaseURL, EndsInV1) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://127.0.0.1:18081", "http://127.0.0.1:18081/v1"},
      {"http://127.0.0.1:18081/", "http://127.0.0.1:18081/v1"},
      {"https://ridu.example/v1/", "https://ridu.example/v1"},
      {"https://ridu.example/gw?x=1", "https://ridu.example/gw/v1?x=1"},
      {"http://[::1", "http://[::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(openCodeOpenAIBaseURL(c.in), c.out) << c.in;
}

// Without an effort the catalog comes back equal. With one, the setting is merged into existing
// options, or options are created, and the catalog passed in stays as it was.
TEST(ModelControls, DecorateEveryEntryKeepingItsOptions) {
  ModelCatalog catalog = {{"a", {{"name", "a"}, {"options", {{"x", 1}}}}}, {"b", {{"name", "b"}}}};
  agent::RuntimeConfig cfg;
  EXPECT_EQ(primaryModelsWithControls(catalog, cfg), catalog);
  cfg.ModelReasoningEffort = "high";
  auto decorated = primaryModelsWithControls(catalog, cfg);
  EXPECT_EQ(decorated["a"]["options"].dump(), R"({"reasoningEffort":"high","x":1})");
  EXPECT_EQ(decorated["b"]["options"].dump(), R"({"reasoningEffort":"high"})");
  EXPECT_FALSE(catalog["b"].contains("options"));
}

// The base URL already ends in "/v1/", and the request must not repeat that part. Headers are
// compared as a whole, so sending any of the other three trace values would fail the test. The
// workspace goes out under two names.
TEST(FetchModels, SendsTheKeyAndHostRunHeadersOnly) {
  RecordingTransport http;
  http.Reply(200, {}, Models(R"({"id":"m"})"));
  auto cfg = Config("http://127.0.0.1:18081/v1/");
  cfg.Trace = {"run-1", "ws-1", "s", "1", "gen"};
  auto fetched = fetchOpenCodeModelsDataWithTimeouts(Context::Background(), http, cfg, {2s});
  ASSERT_THAT(fetched, IsOk());
  auto req = http.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "http://127.0.0.1:18081/v1/models?include_internal=true");
  EXPECT_EQ(req.headers, (Headers{{"Authorization", "Bearer rk-secret-123"},
                                  {"X-Mirelo-Run-Id", "run-1"},
                                  {"X-Mirelo-Workspace-Id", "ws-1"},
                                  {"x-ravo-workspace-id", "ws-1"}}));
}

// A 503 and a transport error each use up one of the three timeouts, and the third attempt
// succeeds. Fewer timeouts would have ended the fetch in failure.
TEST(FetchModels, RetriesTransientFailuresOnly) {
  RecordingTransport http;
  http.Reply(503).FailWith(Error("connection refused", ErrorCode::kTransport)).Reply(200, {}, Models(R"({"id":"m"})"));
  EXPECT_THAT(fetchOpenCodeModelsDataWithTimeouts(Context::Background(), http, Config(), {1s, 1s, 1s}), IsOk());
  EXPECT_EQ(http.Requests().size(), 3u);

  // A 401 ends the fetch at once although a second timeout is left, and the error does not carry
  // the retryable type.
  RecordingTransport unauthorized;
  unauthorized.Reply(401, {}, R"({"error":{"code":"unauthorized","message":"bad key"}})");
  auto failed = fetchOpenCodeModelsDataWithTimeouts(Context::Background(), unauthorized, Config(), {1s, 1s});
  ASSERT_FALSE(failed);
  EXPECT_EQ(unauthorized.Requests().size(), 1u);
  EXPECT_FALSE(failed.error().As<retryableOpenCodeModelsFetchError>());

  // The default timeouts allow four attempts, matching the four replies. The final error names the
  // attempt count and the last cause and is still found as retryable, which the fallback to a
  // saved copy depends on.
  RecordingTransport down;
  for (int i = 0; i < 4; ++i) down.Reply(502);
  auto exhausted = fetchOpenCodeModelsDataWithTimeouts(Context::Background(), down, Config(),
                                                       {defaultOpenCodeModelsRequestTimeouts.begin(),
                                                        defaultOpenCodeModelsRequestTimeouts.end()});
  EXPECT_THAT(exhausted, FailsWith("fetch Ridu models failed after 4 attempt(s): fetch Ridu models from "
                                   "http://127.0.0.1:18081/v1/models?include_internal=true: unexpected status 502"));
  EXPECT_TRUE(exhausted.error().As<retryableOpenCodeModelsFetchError>());

  // A 200 with an invalid body is not retried either: the parse error is returned as it is after
  // one request.
  RecordingTransport invalid;
  invalid.Reply(200, {}, R"({"data":[{"id":""}]})");
  EXPECT_THAT(fetchOpenCodeModelsDataWithTimeouts(Context::Background(), invalid, Config(), {1s, 1s}),
              FailsWith("Ridu models response contained a model with empty id"));
  EXPECT_EQ(invalid.Requests().size(), 1u);
  EXPECT_THAT(fetchOpenCodeModelsDataWithTimeouts(Context::Background(), invalid, Config(), {}),
              FailsWith("Ridu models fetch requires at least one timeout"));
}

// The time is read once per test, so a copy's age is exactly the offset passed to Save. Path is
// worked out from cfg on each call and therefore follows changes a test makes to it.
struct LastGood : ::testing::Test {
  StateDir state;
  agent::RuntimeConfig cfg = Config();
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  std::string Path() { return *lastGoodOpenCodeModelsPath(cfg); }
  void Save(std::chrono::system_clock::time_point at) { saveLastGoodOpenCodeModels(Path(), Models(R"({"id":"cached"})"), at); }
  modelCatalogFetchOptions Options() {
    modelCatalogFetchOptions o;
    o.timeouts = {1s, 1s, 1s, 1s};
    o.now = [this] { return now; };
    return o;
  }
};

// The file name is 64 hex digits, so neither the key nor the address can be read from it. Trailing
// slashes on the address do not change the name, and a blank key gives no path.
TEST_F(LastGood, PathNamesNeitherKeyNorGatewayAndNeedsBoth) {
  std::string path = Path();
  EXPECT_EQ(DirName(path), state.path() + "/ridu-models");
  EXPECT_THAT(path, ::testing::MatchesRegex(".*/[0-9a-f]{64}\\.json"));
  EXPECT_EQ(path, *lastGoodOpenCodeModelsPath(Config("http://127.0.0.1:18081///")));
  cfg.RuntimeKey = " ";
  EXPECT_FALSE(lastGoodOpenCodeModelsPath(cfg));
}

// Four 503 replies use up the four timeouts, and only then does the saved copy answer. Its age of
// 72 hours is reported as 72 * 3600 = 259200 seconds, and the span is marked ok while still naming
// the kind of fetch error.
TEST_F(LastGood, BridgesTransientFailuresForSevenDays) {
  auto trace = *agent::TraceContext::New("0.1.11", {});
  cfg.Tracing = trace;
  Save(now - 72h);
  RecordingTransport http;
  for (int i = 0; i < 4; ++i) http.Reply(503);
  auto catalog = fetchOpenCodeModels(Context::Background(), http, cfg, Options());
  ASSERT_THAT(catalog, IsOk());
  EXPECT_TRUE(catalog->count("cached"));
  auto spans = trace->RelayRequest()["spans"];
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["name"], "zuv.cli.ridu_models_last_good");
  EXPECT_EQ(spans[0]["attributes"]["zuv.ridu_models.cache_age_seconds"], 259200);
  EXPECT_EQ(spans[0]["attributes"]["zuv.ridu_models.fetch_error_kind"], "http_status");
  EXPECT_EQ(spans[0]["status"]["code"], "ok");

  // Eight days is past the limit, so the fetch error itself is returned. Four more replies are
  // queued because the first fetch consumed the others.
  Save(now - 24h * 8);
  for (int i = 0; i < 4; ++i) http.Reply(503);
  auto stale = fetchOpenCodeModels(Context::Background(), http, cfg, Options());
  EXPECT_THAT(stale, FailsWithText(HasSubstr("fetch Ridu models failed after 4 attempt(s)")));
}

// The copy is only an hour old, yet a 401 must still fail, or a refused key would go on getting
// models. The later success overwrites the copy, stamped with the same now that the load uses,
// hence an age of zero.
TEST_F(LastGood, NeverBridgesRefusalsAndIsRefreshedBySuccess) {
  Save(now - 1h);
  RecordingTransport http;
  http.Reply(401, {}, "{}");
  EXPECT_FALSE(fetchOpenCodeModels(Context::Background(), http, cfg, Options()));

  http.Reply(200, {}, Models(R"({"id":"fresh"})"));
  ASSERT_THAT(fetchOpenCodeModels(Context::Background(), http, cfg, Options()), IsOk());
  auto loaded = loadLastGoodOpenCodeModels(Path(), now);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->catalog.count("fresh"));
  EXPECT_EQ(loaded->age, 0ns);
  // Looks for leftovers with the ".ridu-models-" prefix: after a save, no file of that name may
  // remain in the directory.
  for (const auto& entry : std::filesystem::directory_iterator(DirName(Path())))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ridu-models-")) << entry.path();
}

TEST_F(LastGood, IgnoresBrokenOrInvalidCopies) {
  // In turn: text that is not JSON, a zero fetch time, a model with an empty ID, and no fetch time
  // at all. A copy has to pass the same model checks as a live response.
  for (const std::string& body :
       {std::string("{not json"), std::string(R"({"fetched_at":"0001-01-01T00:00:00Z","response":{"data":[{"id":"m"}]}})"),
        std::string(R"({"fetched_at":"2026-12-14T10:00:00Z","response":{"data":[{"id":""}]}})"),
        std::string(R"({"response":{"data":[{"id":"m"}]}})")}) {
    ASSERT_THAT(MkdirAll(DirName(Path()), 0700), IsOk());
    // An ofstream does not create directories, hence the MkdirAll before it. The temporary closes
    // at the end of this statement, so the load below sees the full text.
    std::ofstream(Path()) << body;
    EXPECT_FALSE(loadLastGoodOpenCodeModels(Path(), now)) << body;
  }
  // A copy from the future counts as fresh.
  Save(now + 1h);
  auto loaded = loadLastGoodOpenCodeModels(Path(), now);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->age, 0ns);
}

// A network failure payload decides the kind, even beneath a wrapping error. Errors without one
// are told apart by type or message text, and a null error gives an empty kind.
TEST(ModelCatalogCause, KindsAndRedaction) {
  EXPECT_EQ(modelCatalogCauseKind(nullptr), "");
  struct Case {
    Error err;
    const char* kind;
  } cases[] = {
      {Error::WithPayload("x", NetworkFailure{NetworkFailureKind::kDNS}, ErrorCode::kTransport), "dns"},
      {Error::WithPayload("x", NetworkFailure{NetworkFailureKind::kConnectionRefused}, ErrorCode::kTransport),
       "connect_refused"},
      {Error::Wrap("fetch", Error::WithPayload("x", NetworkFailure{NetworkFailureKind::kTLS})), "tls"},
      {Error::DeadlineExceeded(), "timeout"},
      {Error("fetch Ridu models from u: unexpected status 503"), "http_status"},
      {Error("decode Ridu models response: eof"), "bad_response"},
      {Error("boom"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(modelCatalogCauseKind(&c.err), c.kind) << c.err.Message();

  // Three things are masked: the user and password in a URL, whatever follows "Bearer" in any case
  // and with any blank between, and the runtime key itself.
  Error leak("fetch https://ada:pw@ridu.example/v1 with Bearer abc.def failed; key rk-secret-123 bearer\tX");
  EXPECT_EQ(modelCatalogCause(leak, "rk-secret-123"),
            "fetch https://<redacted>@ridu.example/v1 with Bearer <redacted> failed; key <redacted> Bearer <redacted>");
  // 290 single bytes plus seven two-byte letters make 304 bytes, over the limit of 300. Five of
  // those letters fit, since 290 + 5 * 2 = 300, so the cut falls between two characters; the
  // ellipsis is added on top of the limit.
  std::string longText(290, 'a');
  longText += "ééééééé";
  std::string cut = modelCatalogCause(Error(longText), "");
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_LE(cut.size(), 300u + std::string("…").size());
  EXPECT_EQ(cut.substr(0, 290), std::string(290, 'a'));
  EXPECT_EQ(cut, longText.substr(0, 300) + "…");
}

// Uses the real transport, so the classification is checked against an actual refused connection
// and not a payload built by hand. The failure must also stay retryable with a single timeout.
TEST(ModelCatalogCause, RealConnectionRefusedIsClassified) {
  CurlTransport transport;
  // Port 1 on loopback has no listener.
  auto failed = fetchOpenCodeModelsDataWithTimeouts(Context::Background(), transport, Config("http://127.0.0.1:1"), {2s});
  ASSERT_FALSE(failed);
  EXPECT_EQ(modelCatalogCauseKind(&failed.error()), "connect_refused");
  EXPECT_TRUE(failed.error().As<retryableOpenCodeModelsFetchError>());
}

}  // namespace
}  // namespace ravo::opencode
