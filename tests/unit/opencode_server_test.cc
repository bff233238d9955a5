#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/trace.h"
#include "core/json.h"
#include "core/text.h"
#include "opencode/opencode_env.h"
#include "opencode/opencode_output.h"
#include "opencode/opencode_server.h"
#include "support/error_matchers.h"
#include "support/fake_opencode_program.h"
#include "support/fake_server.h"
#include "support/recording_process_runner.h"
#include "support/test_env.h"

namespace ravo::opencode {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::FailsWith;
using testing::FailsWithText;
using testing::IsOk;

namespace fs = std::filesystem;

// ---- program resolution ----

class ResolveOpenCodeBinary : public ::testing::Test {
 protected:
  ResolveOpenCodeBinary() { env_.Set("PATH", (dir_ / "path").c_str()); fs::create_directories(dir_ / "path"); }
  std::function<Result<std::string>()> exe() const {
    return [this]() -> Result<std::string> { return dir_ / "bin/ravo"; };
  }
  std::string bundled() const { return dir_ / "bin/libexec/opencode/opencode"; }
  void Ship(mode_t mode) {
    fs::create_directories(dir_ / "bin/libexec/opencode");
    testing::WriteProgram(bundled(), "#!/bin/sh\n", mode);
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(ResolveOpenCodeBinary, OverrideIsAPathWithASlashElseANameOnPath) {
  testing::WriteProgram(dir_ / "path/my-opencode", "#!/bin/sh\n");
  EXPECT_EQ(resolveOpenCodeBinary(" my-opencode ", exe()).value(), dir_ / "path/my-opencode");
  EXPECT_THAT(resolveOpenCodeBinary("missing-opencode", exe()),
              FailsWith("RAVO_OPENCODE_BIN \"missing-opencode\" was not found on PATH"));
  // Relative, so validated as a path, not looked up on PATH.
  EXPECT_THAT(resolveOpenCodeBinary("path/my-opencode", exe()),
              FailsWith("RAVO_OPENCODE_BIN \"path/my-opencode\" is not accessible: stat path/my-opencode: no such file "
                        "or directory"));
  EXPECT_THAT(resolveOpenCodeBinary(dir_.path(), exe()),
              FailsWith("RAVO_OPENCODE_BIN " + Quote(dir_.path()) + " is not executable"));
}

TEST_F(ResolveOpenCodeBinary, ShippedProgramBeforePath) {
  testing::WriteProgram(dir_ / "path/opencode", "#!/bin/sh\n");
  EXPECT_EQ(resolveOpenCodeBinary("", exe()).value(), dir_ / "path/opencode");  // nothing shipped
  Ship(0755);
  EXPECT_EQ(resolveOpenCodeBinary("", exe()).value(), bundled());
  Ship(0644);  // exists but unusable: an error, not a fall-back to PATH
  EXPECT_THAT(resolveOpenCodeBinary("", exe()),
              FailsWith("bundled OpenCode binary " + Quote(bundled()) + " is not executable"));
}

TEST_F(ResolveOpenCodeBinary, NothingFound) {
  EXPECT_THAT(resolveOpenCodeBinary("", exe()),
              FailsWith("opencode binary not found; install a Ravo CLI release package with bundled OpenCode or set "
                        "RAVO_OPENCODE_BIN for development/debugging: exec: \"opencode\": executable file not found "
                        "in $PATH"));
  EXPECT_THAT(resolveOpenCodeBinary("", [] { return Result<std::string>(Fail("readlink failed")); }),
              FailsWith("resolve current executable for bundled OpenCode lookup: readlink failed"));
}

// ---- environment and inline configuration ----

ModelCatalog Catalog(bool auxiliary) {
  ModelCatalog c;
  c["gpt-5.4-mini"] = nlohmann::json::parse(R"({"limit":{"context":400000,"output":128000},"name":"gpt-5.4-mini"})");
  if (auxiliary) c["opencode-auxiliary"] = nlohmann::json::parse(R"({"name":"opencode-auxiliary"})");
  return c;
}

agent::RuntimeConfig Config() {
  agent::RuntimeConfig c;
  c.RiduURL = "http://127.0.0.1:9/ridu";
  c.RuntimeKey = "rk-secret";
  c.ClientSource = "mirelo";
  return c;
}

TEST(OpenCodeConfigContent, SortedCompactWithAuxiliaryProviderOnlyWhenCataloged) {
  auto content = openCodeConfigContent(Catalog(true), Config(), {});
  ASSERT_THAT(content, IsOk());
  EXPECT_EQ(*content,
            R"({"attachment":{"image":{"auto_resize":true,"max_base64_bytes":1048576,"max_height":512,"max_width":512},)"
            R"("max_history_base64_bytes":3145728},"compaction":{"auto":true},"model":"zuv/gpt-5.4-mini",)"
            R"("permission":{"*":"allow"},"provider":{"zuv":{"models":{"gpt-5.4-mini":{"limit":{"context":400000,)"
            R"("output":128000},"name":"gpt-5.4-mini"},"opencode-auxiliary":{"name":"opencode-auxiliary"}},)"
            R"("name":"ZUV","npm":"@ai-sdk/openai-compatible","options":{"apiKey":"rk-secret",)"
            R"("baseURL":"http://127.0.0.1:9/ridu/v1","chunkTimeout":180000,"headers":{"X-ZUV-Client-Source":"mirelo",)"
            R"("X-ZUV-Request-Role":"primary"}}},"zuv-aux":{"models":{"opencode-auxiliary":{"name":"opencode-auxiliary"}},)"
            R"("name":"ZUV Auxiliary","npm":"@ai-sdk/openai-compatible","options":{"apiKey":"rk-secret",)"
            R"("baseURL":"http://127.0.0.1:9/ridu/v1","headers":{"X-ZUV-Client-Source":"mirelo",)"
            R"("X-ZUV-Request-Role":"auxiliary"}}}},"small_model":"zuv-aux/opencode-auxiliary"})");

  auto plain = nlohmann::json::parse(openCodeConfigContent(Catalog(false), Config(), {}).value());
  EXPECT_FALSE(plain.contains("small_model"));
  EXPECT_FALSE(plain["provider"].contains("zuv-aux"));
  EXPECT_FALSE(plain.contains("mcp"));
  auto empty = nlohmann::json::parse(openCodeConfigContent({}, Config(), {}).value());
  EXPECT_FALSE(empty["provider"]["zuv"].contains("models"));
}

TEST(OpenCodeConfigContent, NumberSettingsAndParallelSearch) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{"0", 1048576}, {"-5", 1048576}, {"abc", 1048576}, {"12x", 1048576}, {" 2048 ", 2048},
               {"+4096", 4096}, {"+", 1048576}, {"+-5", 1048576}, {"99999999999999999999", 1048576}};
  for (const Case& c : cases) {
    auto content = nlohmann::json::parse(
        openCodeConfigContent({}, Config(), {std::string("RAVO_IMAGE_ATTACHMENT_MAX_BASE64_BYTES=") + c.value})
            .value());
    EXPECT_EQ(content["attachment"]["image"]["max_base64_bytes"], c.want) << c.value;
  }
  auto on = nlohmann::json::parse(openCodeConfigContent({}, Config(), {"RAVO_ENABLE_PARALLEL_MCP= Yes "}).value());
  EXPECT_EQ(on["mcp"].dump(),
            R"({"parallel-search":{"enabled":true,"type":"remote","url":"https://search-mcp.parallel.ai/mcp"}})");
  auto moved = nlohmann::json::parse(
      openCodeConfigContent({}, Config(), {"RAVO_ENABLE_PARALLEL_MCP=1", "RAVO_PARALLEL_MCP_URL=https://mcp.test/x"})
          .value());
  EXPECT_EQ(moved["mcp"]["parallel-search"]["url"], "https://mcp.test/x");
  auto off = nlohmann::json::parse(openCodeConfigContent({}, Config(), {"RAVO_ENABLE_PARALLEL_MCP=2"}).value());
  EXPECT_FALSE(off.contains("mcp"));

  auto controls = Config();
  controls.ModelReasoningEffort = "high";
  EXPECT_THAT(openCodeConfigContent({}, controls, {}),
              FailsWith("explicit model controls require a loaded ZUV model catalog"));
}

TEST(OpenCodeProviderHeaders, TraceAndRunIdentityOnlyWhenPresent) {
  auto config = Config();
  config.ClientSource = "";
  config.Trace.WorkspaceID = "ws-3";  // without a run id nothing of the run is sent
  EXPECT_EQ(openCodeProviderHeaders("primary", config).dump(),
            R"({"X-ZUV-Client-Source":"standalone","X-ZUV-Request-Role":"primary"})");

  config.Trace = {.RunID = "run-7", .WorkspaceID = "ws-3", .SessionID = "", .RunAttempt = "2"};
  config.Tracing = agent::TraceContext::New("1.0.0", config.Trace).value();
  auto headers = openCodeProviderHeaders("auxiliary", config);
  EXPECT_EQ(headers["traceparent"], config.Tracing->Traceparent());
  EXPECT_FALSE(headers.contains("tracestate"));
  EXPECT_FALSE(headers.contains("X-Mirelo-Session-Id"));
  EXPECT_EQ(headers["X-Mirelo-Run-Id"], "run-7");
  EXPECT_EQ(headers["X-Mirelo-Workspace-Id"], "ws-3");
  EXPECT_EQ(headers["x-ravo-workspace-id"], "ws-3");
  EXPECT_EQ(headers["X-Mirelo-Run-Attempt"], "2");
  EXPECT_EQ(headers["X-ZUV-Request-Role"], "auxiliary");
}

TEST(OpenCodeEnv, ParentFilteredThenOursAppendedInOrder) {
  testing::StateDir state;
  auto config = Config();
  config.Trace = {.RunID = "run-7", .WorkspaceID = "", .SessionID = "conv-9", .RunAttempt = "1"};
  std::vector<std::string> parent = {"PATH=/usr/bin",
                                     "HOME=/root",
                                     "OPENAI_API_KEY=sk-other",
                                     "OPENCODE_SERVER_PASSWORD=theirs",
                                     "OPENCODE_SERVER_USERNAME=them",
                                     "XDG_DATA_HOME=/elsewhere",
                                     "MIRELO_TASK_LEASE_TOKEN=lease",
                                     "OPENCODE_DISABLE_DEFAULT_PLUGINS=0",
                                     "TMPDIR=/tmp",
                                     "HOMEPAGE=kept"};
  auto built = opencodeEnvWithModels(parent, config, Catalog(false), "pw-123");
  ASSERT_THAT(built, IsOk());
  std::string home = state.path() + "/opencode-sessions/" +
                     openCodeConversationKey("rk-secret", "conv-9");
  // A temporary directory of this run's own inside the conversation's home.
  const std::string runTmp = built->home.runDir;
  EXPECT_THAT(runTmp, StartsWith(home + "/tmp/run-"));
  std::vector<std::string> want = {
      "PATH=/usr/bin",
      "OPENCODE_DISABLE_DEFAULT_PLUGINS=0",
      "HOMEPAGE=kept",
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/config",
      "XDG_DATA_HOME=" + home + "/data",
      "XDG_STATE_HOME=" + home + "/state",
      "XDG_CACHE_HOME=" + state.path() + "/opencode-cache",
      "OPENCODE_CONFIG_DIR=" + home + "/opencode-config",
      "TMPDIR=" + runTmp,
      "OPENCODE_CONFIG_CONTENT=" + openCodeConfigContent(Catalog(false), config, parent).value(),
      "OPENCODE_EXPERIMENTAL_OUTPUT_TOKEN_MAX=128000",
      "OPENCODE_DISABLE_PROJECT_CONFIG=true",
      "OPENCODE_CLIENT=acp",
      "OPENCODE_DISABLE_EXTERNAL_SKILLS=1",
      "OPENCODE_DISABLE_MODELS_FETCH=1",
      "OPENAI_BASE_URL=http://127.0.0.1:9/ridu/v1",
      "OPENAI_API_KEY=rk-secret",
      "RAVO_RIDU_URL=http://127.0.0.1:9/ridu",
      "RAVO_RUNTIME_KEY=rk-secret",
      "MIRELO_RUN_ID=run-7",
      "MIRELO_SESSION_ID=conv-9",
      "MIRELO_RUN_ATTEMPT=1",
      "OPENCODE_SERVER_PASSWORD=pw-123",
  };
  EXPECT_EQ(built->env, want);
  for (const char* sub : {"", "/data", "/state", "/config", "/opencode-config"})
    EXPECT_EQ(fs::status(home + sub).permissions(), fs::perms::owner_all) << sub;
  EXPECT_TRUE(fs::is_directory(runTmp));
  EXPECT_THAT(built->home.cleanup(), IsOk());
  EXPECT_TRUE(fs::exists(home + "/data"));  // kept for the next run of the conversation
  EXPECT_FALSE(fs::exists(runTmp));         // the run's temporary files are not

  // A parent's own choice of the model-list switch stands.
  auto again = opencodeEnvWithModels({"OPENCODE_DISABLE_MODELS_FETCH=0"}, config, Catalog(false), "pw");
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(again->env, Contains("OPENCODE_DISABLE_MODELS_FETCH=0"));
  EXPECT_THAT(again->env, ::testing::Not(Contains("OPENCODE_DISABLE_MODELS_FETCH=1")));
  EXPECT_THAT(again->home.cleanup(), IsOk());
}

TEST(OpenCodeEnv, CompactionQAOnlyAgainstATestGateway) {
  testing::StateDir state;
  auto config = Config();
  config.CompactionQA = true;
  auto env = opencodeEnvWithModels({}, config, {}, "pw");
  ASSERT_THAT(env, IsOk());
  EXPECT_THAT(env->env, ::testing::Contains("OPENCODE_TEST_COMPACTION_RECOVERY=true"));
  EXPECT_THAT(env->home.cleanup(), IsOk());
  config.RiduURL = "https://ridu.zuv.ai";
  EXPECT_THAT(opencodeEnvWithModels({}, config, {}, "pw"),
              FailsWith("compaction QA requires a test or loopback Ridu endpoint"));
}

TEST(OpenCodeEnv, WithoutAHostSessionTheHomeIsEphemeral) {
  testing::TempDir tmp;
  testing::ScopedEnv env({{"TMPDIR", tmp.path().c_str()}});
  auto built = opencodeEnvWithModels({"HOME=/root"}, Config(), {}, "pw");
  ASSERT_THAT(built, IsOk());
  const std::string root = built->home.ephemeralRoot;
  EXPECT_THAT(root, StartsWith(tmp.path() + "/ravo-opencode-"));
  EXPECT_EQ(built->home.runDir, root);
  EXPECT_THAT(std::vector(built->env.begin(), built->env.begin() + 4),
              ElementsAre("HOME=" + root + "/home", "XDG_CONFIG_HOME=" + root + "/xdg-config",
                          "OPENCODE_CONFIG_DIR=" + root + "/opencode-config", "TMPDIR=" + root + "/tmp"));
  EXPECT_EQ(fs::status(root + "/home").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root + "/tmp").permissions(), fs::perms::owner_all);
  EXPECT_THAT(built->home.cleanup(), IsOk());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_THAT(built->home.cleanup(), IsOk());  // once only
}

TEST(OpenCodeConversationKey, SameConversationSameDirectoryNewControlsNewOne) {
  auto config = Config();
  config.Trace.SessionID = "conv-9";
  auto key = [](const agent::RuntimeConfig& c) {
    return openCodeConversationKey(c.RuntimeKey, openCodeConversationID(c));
  };
  EXPECT_EQ(key(config), key(config));
  EXPECT_THAT(key(config), MatchesRegex("[0-9a-f]{64}"));
  auto effort = config;
  effort.ModelReasoningEffort = "high";
  EXPECT_EQ(openCodeConversationID(effort), std::string("conv-9\0model-controls:\"\":\"high\"", 31));
  EXPECT_NE(key(effort), key(config));
  auto otherKey = config;
  otherKey.RuntimeKey = "rk-other";
  EXPECT_NE(key(otherKey), key(config));
}

// ---- output collection ----

TEST(OpenCodeOutput, LifecycleLines) {
  struct Case {
    const char* line;
    bool lifecycle;
  } cases[] = {
      {"sqlite-migration:42\n", true},
      {"sqlite-migration:\n", false},
      {"sqlite-migration:4a\n", false},
      {"sqlite-migration:done\r\n", true},
      {"Database migration complete.\n", true},
      {"Performing one time database migration, may take a few minutes...\n", true},
      {"Warning: OPENCODE_SERVER_PASSWORD is not set; server is unsecured.\n", true},
      {"opencode server listening on http://127.0.0.1:4096\n", true},
      {"opencode server listening on http://0.0.0.0:4096\n", false},
      {" sqlite-migration:done\n", false},
  };
  for (const Case& c : cases) {
    privateOpenCodeServerOutput out;
    EXPECT_EQ(out.Write(c.line), strlen(c.line));
    std::string bare = c.line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
    EXPECT_EQ(out.LastLifecycle(), c.lifecycle ? bare : "") << c.line;
    EXPECT_EQ(out.Diagnostics(), c.lifecycle ? "" : c.line) << c.line;
  }
}

TEST(OpenCodeOutput, LinesSplitAcrossWritesAndTheLastOneAtExit) {
  privateOpenCodeServerOutput out;
  out.Write("error: fir");
  out.Write("st\nsqlite-migration:");
  out.Write("7\nopencode server listening on http://127.0.0.1:5");
  EXPECT_EQ(out.Diagnostics(), "error: first\n");
  EXPECT_EQ(out.LastLifecycle(), "sqlite-migration:7");
  out.Flush();
  EXPECT_EQ(out.LastLifecycle(), "opencode server listening on http://127.0.0.1:5");
  out.Write("panic: no newline");
  out.Flush();
  EXPECT_EQ(out.Diagnostics(), "error: first\npanic: no newline");

  std::ostringstream err;
  out.WriteDiagnostics(&err);
  out.WriteDiagnostics(&err);
  out.WriteDiagnostics(nullptr);
  EXPECT_EQ(err.str(), "error: first\npanic: no newline");
}

TEST(OpenCodeOutput, CredentialsTheChildWasGivenNeverComeBack) {
  privateOpenCodeServerOutput out;
  out.SetSecrets({"rk-live-123", "", "pw-abc"});
  out.Write("config: {\"apiKey\":\"rk-live-123\"} and again rk-live-123\n");
  out.Write("Authorization: Basic b3BlbmNvZGU6cHctYWJj\n");
  out.Write("opencode server listening on http://127.0.0.1:5 pw-abc\n");
  EXPECT_EQ(out.LastLifecycle(), "opencode server listening on http://127.0.0.1:5 <redacted>");
  std::ostringstream err;
  out.WriteDiagnostics(&err);
  EXPECT_EQ(err.str().find("rk-live-123"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("b3BlbmNvZGU6cHctYWJj"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("and again <redacted>"), std::string::npos) << err.str();
}

TEST(OpenCodeOutput, ASecretEndsItsLineOnlyAndLaterLinesKeepTheirBreaks) {
  privateOpenCodeServerOutput out;
  out.Write("request failed\nAuthorization: Bearer tok-abc\nfatal: cannot start\n    at boot (server.ts:1)\n");
  std::ostringstream err;
  out.WriteDiagnostics(&err);
  EXPECT_EQ(err.str(), "request failed\nAuthorization: <redacted>\nfatal: cannot start\n    at boot (server.ts:1)\n");
  EXPECT_EQ(out.Redacted("Authorization: Bearer tok-abc\nnext line\nlast"), "Authorization: <redacted>\nnext line\nlast");
}

TEST(OpenCodeOutput, TheListeningLineTellsThePort) {
  struct Case {
    std::vector<std::string> lines;
    int port;
  } cases[] = {
      {{"opencode server listening on http://127.0.0.1:41234\n"}, 41234},
      {{"opencode server listening on http://127.0.0.1:80\r\n", "opencode server listening on http://127.0.0.1:81\n"}, 80},
      {{"opencode server listening on http://127.0.0.1:\n"}, 0},
      {{"opencode server listening on http://127.0.0.1:99999\n"}, 0},
      {{"opencode server listening on http://127.0.0.1:4096/\n"}, 0},
      {{"note: opencode server listening on http://127.0.0.1:4096\n"}, 0},
  };
  for (const Case& c : cases) {
    privateOpenCodeServerOutput out;
    for (const auto& line : c.lines) out.Write(line);
    EXPECT_EQ(out.ListeningPort(), c.port) << c.lines[0];
  }
}

TEST(OpenCodeOutput, DiagnosticsKeepTheNewest32KiB) {
  privateOpenCodeServerOutput out;
  std::string line(1000, 'a');
  line.back() = '\n';
  for (int i = 0; i < 40; ++i) out.Write(std::to_string(i % 10) + line);
  std::string kept = out.Diagnostics();
  EXPECT_EQ(kept.size(), kOpenCodeDiagnosticsBytes);
  EXPECT_TRUE(kept.ends_with("9" + line));

  std::string huge = "start" + std::string(40000, 'x') + "end\n";
  out.Write(huge.substr(0, 10000));
  out.Write(huge.substr(10000));
  EXPECT_EQ(out.Diagnostics(), huge.substr(huge.size() - kOpenCodeDiagnosticsBytes));

  privateOpenCodeServerOutput empty;
  std::ostringstream err;
  empty.WriteDiagnostics(&err);
  EXPECT_EQ(err.str(), "");
}

// ---- export parsing ----

TEST(OpenCodeUsageFromExport, NewestUnseenAssistantMessage) {
  const std::string doc = R"(Exporting session: ses_1
{"info":{"id":"ses_1"},"messages":[
 {"info":{"id":"msg_a1","role":"assistant","tokens":{"input":5,"output":6,"total":11,"reasoning":0,"cache":{"read":1,"write":0}}},"parts":[]},
 {"info":{"id":"msg_u2","role":"user"},"parts":[]},
 {"info":{"id":"msg_a2","role":"assistant","tokens":{"input":999,"output":999}},"parts":[
   {"type":"text","text":"hi"},
   {"type":"step-finish","tokens":{"input":100,"output":10,"total":110,"reasoning":3,"cache":{"read":50,"write":7}}},
   {"type":"step-finish","tokens":{"input":200,"output":20,"total":220,"reasoning":0,"cache":{"read":0,"write":1}}},
   {"type":"step-finish"}]},
 {"info":{"id":"msg_a3","role":"assistant"},"parts":[{"type":"text"}]}
]})";
  auto newest = openCodeUsageFromExport(doc, {});
  ASSERT_THAT(newest, IsOk());
  ASSERT_TRUE(newest->has_value());  // msg_a3 has no tokens at all: skipped
  EXPECT_EQ((*newest)->messageID, "msg_a2");
  EXPECT_EQ((*newest)->usage, (openCodeUsage{300, 30, 330, 3, 50, 8}));

  auto older = openCodeUsageFromExport(doc, {"msg_a2"});
  ASSERT_TRUE(older.value().has_value());
  EXPECT_EQ((*older)->messageID, "msg_a1");
  EXPECT_EQ((*older)->usage, (openCodeUsage{5, 6, 11, 0, 1, 0}));

  EXPECT_FALSE(openCodeUsageFromExport(doc, {"msg_a1", "msg_a2"}).value().has_value());
  EXPECT_FALSE(openCodeUsageFromExport("no document here", {}).value().has_value());
  EXPECT_THAT(openCodeUsageFromExport("log {\"messages\":[", {}), FailsWithText(StartsWith("decode opencode export: ")));
  EXPECT_THAT(openCodeUsageFromExport(R"({"messages":[{"info":{"id":"m","role":"assistant","tokens":{"input":"5"}}}]})", {}),
              FailsWith("decode opencode export: tokens.input is not an integer"));
}

TEST(OpenCodeUsageFromExport, HugeCountsNeitherWrapNorCrash) {
  auto usage = [](const std::string& parts) {
    return openCodeUsageFromExport(R"({"messages":[{"info":{"id":"m","role":"assistant"},"parts":[)" + parts + "]}]}",
                                   {});
  };
  const std::string big = R"({"type":"step-finish","tokens":{"input":9000000000000000000,"output":-9000000000000000000}})";
  auto summed = usage(big + "," + big);
  ASSERT_THAT(summed, IsOk());
  ASSERT_TRUE(summed->has_value());
  EXPECT_EQ((*summed)->usage.input, INT64_MAX);
  EXPECT_EQ((*summed)->usage.output, INT64_MIN);

  for (const char* value : {"1e300", "-1e300", "18446744073709551615", "9223372036854775808.0"}) {
    SCOPED_TRACE(value);
    EXPECT_THAT(usage(fmt::format(R"({{"type":"step-finish","tokens":{{"total":{}}}}})", value)),
                FailsWith("decode opencode export: tokens.total is out of range"));
  }
}

// ---- stale directories ----

TEST(EvictStaleOpenCodeSessions, RemovesTreesWithNothingRecent) {
  testing::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  auto age = [&](const std::string& path, std::chrono::hours h) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - h);
  };
  for (const char* name : {"stale", "fresh"}) {
    fs::create_directories(dir / (std::string(name) + "/data/db"));
    std::ofstream(dir / (std::string(name) + "/data/db/opencode.db")) << "x";
    for (const char* p : {"/data/db/opencode.db", "/data/db", "/data", ""}) age(dir / (std::string(name) + p), 24h * 8);
  }
  std::ofstream(dir / "fresh/data/db/recent.log") << "y";  // one recent file keeps its whole tree
  age(dir / "fresh/data/db", 24h * 8);
  evictStaleOpenCodeSessionsIn(dir.path(), now);
  EXPECT_FALSE(fs::exists(dir / "stale"));
  EXPECT_TRUE(fs::exists(dir / "fresh/data/db/opencode.db"));
  evictStaleOpenCodeSessionsIn(dir / "missing", now);  // errors are ignored
}

TEST(EvictStaleOpenCodeSessions, NeverTheConversationThisRunServes) {
  testing::StateDir state;
  auto config = Config();
  config.Trace.SessionID = "conv-old";
  const std::string sessions = state.path() + "/opencode-sessions";
  const std::string mine = sessions + "/" + openCodeConversationKey(config.RuntimeKey, "conv-old");
  const std::string other = sessions + "/" + openCodeConversationKey(config.RuntimeKey, "conv-other");
  for (const std::string& home : {mine, other}) {
    fs::create_directories(home + "/data");
    for (const std::string& p : {home + "/data", home})
      fs::last_write_time(p, fs::file_time_type::clock::now() - 24h * 30);
  }
  evictStaleOpenCodeSessions(config, std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(mine + "/data"));
  EXPECT_FALSE(fs::exists(other));
}

TEST(SweepOrphanedRunDirs, OnlyDirectoriesWhoseRunIsGone) {
  testing::TempDir tmp;
  testing::ScopedEnv env({{"TMPDIR", tmp.path().c_str()}});
  const auto now = std::chrono::system_clock::now();
  // A live run: its lock is held for as long as the home is.
  auto live = opencodeEnvWithModels({}, Config(), {}, "pw");
  ASSERT_THAT(live, IsOk());
  // A run that was killed: its lock file is there, nobody holds it.
  fs::create_directories(tmp / "ravo-opencode-dead1/home/tmp");
  std::ofstream(tmp / "ravo-opencode-dead1/.ravo-run.lock") << "4242\n";
  std::ofstream(tmp / "ravo-opencode-dead1/home/tmp/libopentui.so") << "5 MB";
  // Without a lock file: only when nothing changed in it for a day.
  fs::create_directories(tmp / "ravo-opencode-old1/home");
  for (const char* p : {"ravo-opencode-old1/home", "ravo-opencode-old1"})
    fs::last_write_time(tmp / p, fs::file_time_type::clock::now() - 48h);
  fs::create_directories(tmp / "ravo-opencode-new1/home");
  fs::create_directories(tmp / "someone-elses");
  std::ofstream(tmp / "someone-elses/.ravo-run.lock") << "4242\n";
  // A run between making its lock file and locking it: the file is empty.
  fs::create_directories(tmp / "ravo-opencode-starting1");
  std::ofstream(tmp / "ravo-opencode-starting1/.ravo-run.lock") << "";

  sweepOrphanedRunDirs(tmp.path(), "ravo-opencode-", now);
  EXPECT_TRUE(fs::exists(live->home.ephemeralRoot + "/home"));
  EXPECT_FALSE(fs::exists(tmp / "ravo-opencode-dead1"));
  EXPECT_FALSE(fs::exists(tmp / "ravo-opencode-old1"));
  EXPECT_TRUE(fs::exists(tmp / "ravo-opencode-new1"));
  EXPECT_TRUE(fs::exists(tmp / "someone-elses"));
  EXPECT_TRUE(fs::exists(tmp / "ravo-opencode-starting1"));
  EXPECT_THAT(live->home.cleanup(), IsOk());
  EXPECT_FALSE(fs::exists(live->home.ephemeralRoot));
}

// The sweep of conversations' temporary directories goes through no link:
// one in the sessions directory, or a home's tmp, may lead anywhere.
TEST(SweepOrphanedRunDirs, FollowsNoLinkOutOfTheSessionsDirectory) {
  testing::StateDir state;
  testing::TempDir elsewhere;
  const std::string sessions = state.path() + "/opencode-sessions";
  fs::create_directories(sessions + "/realhome");
  // What a link leads to looks like a dead run's directory.
  fs::create_directories(elsewhere / "tmp/run-dead1");
  std::ofstream(elsewhere / "tmp/run-dead1/.ravo-run.lock") << "4242\n";
  fs::create_directory_symlink(elsewhere.path(), sessions + "/linkedhome");
  fs::create_directory_symlink(elsewhere / "tmp", sessions + "/realhome/tmp");
  // And a dead run in a home of ours is swept.
  fs::create_directories(sessions + "/ownhome/tmp/run-dead2");
  std::ofstream(sessions + "/ownhome/tmp/run-dead2/.ravo-run.lock") << "4242\n";
  evictStaleOpenCodeSessions(Config(), std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(elsewhere / "tmp/run-dead1/.ravo-run.lock"));
  EXPECT_FALSE(fs::exists(sessions + "/ownhome/tmp/run-dead2"));
}

TEST(OpenCodeRuntimeTexts, UnsupportedRuntimeAndTraceDiagnostic) {
  Error err = unsupportedRuntimeError("claude");
  EXPECT_EQ(err.Message(), "unsupported agent runtime \"claude\"; only opencode is supported");
  ASSERT_NE(err.As<UnsupportedRuntimeError>(), nullptr);
  EXPECT_EQ(err.As<UnsupportedRuntimeError>()->runtime, "claude");
  std::ostringstream out;
  writeMireloTraceDiagnostic(&out, "MIRELO_RUN_ID", "");
  writeMireloTraceDiagnostic(&out, "MIRELO_RUN_ID", "contains_control_character");
  EXPECT_EQ(out.str(), "mirelo_trace_dropped field=MIRELO_RUN_ID reason=contains_control_character\n");
}

}  // namespace
}  // namespace ravo::opencode
