/*
 * Checks how the runtime's settings are put together from environment variables and the saved
 * profile, and which inputs are refused. The parser for the run identity and the validator are
 * tested alone first, then ResolveRuntimeConfig, which combines such parts, and lastly the
 * evaluation and compaction QA variants with their extra conditions. Tests that touch the
 * environment build a RuntimeEnv first, sign in if they need a profile, set variables and only
 * then resolve. The environment is read again on each resolve, so one test can change it and
 * resolve a second time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "runtime/runtime_config.h"
#include "config/config.h"
#include "opencode/model_controls.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::agent {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::FailsWithText;
using ravo::testing::IsOk;
using ravo::testing::StateDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A state directory with nothing of the runtime's own set in the environment.
struct RuntimeEnv : StateDir {
  // Clears variables that the shell running the tests might carry. A nullptr unsets a variable,
  // which is not the same as setting it to "": an empty MIRELO_WORKSPACE_ID still counts as given.
  RuntimeEnv() {
    for (const char* name : {"RAVO_CONTROL_KEY", "ZUV_CLIENT_SOURCE", "MZ_INSTALLATION_ID", "MIRELO_RUN_ID",
                             "MIRELO_WORKSPACE_ID", "MIRELO_SESSION_ID", "MIRELO_RUN_ATTEMPT",
                             "RAVO_MODEL_PROVIDER_ID", "RAVO_MODEL_REASONING_EFFORT"})
      env().Set(name, nullptr);
  }
  // Saves a profile with keys and a user but no URLs. The assertion returns only from this helper,
  // so a failed save is recorded while the calling test carries on.
  void SignIn() {
    config::Profile p;
    // The spaces are deliberate: the resolved control key is expected without them.
    p.controlKey = " ck-saved ";
    p.controlKeyId = "ck-id";
    p.runtimeKey = "rk-saved";
    p.user = config::User{.id = "user-7", .email = "ada@example.com"};
    ASSERT_THAT(config::SaveProfile("local", p), IsOk());
  }
};

// An identity is accepted whole or dropped whole: one bad field empties the trace, and the
// diagnostic names that field with a reason. Control characters are looked for before trimming, so
// "\n" is reported as one and not as blank. The run ID is judged before the attempt. The attempt
// must be plain decimal: "0" and "12 " pass, but "007", "+1" and a number of 23 digits do not.
TEST(MireloTraceFromEnv, ParsesOrDropsWithTheReason) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    Vars vars;
    MireloTrace trace;
    // Empty when the trace was accepted, and also when no variable was set at all, which is not an
    // error.
    MireloTraceDiagnostic diagnostic;
  } cases[] = {
      {{}, {}, {}},
      {{{"MIRELO_RUN_ID", " run-1 "}, {"MIRELO_WORKSPACE_ID", "ws"}, {"MIRELO_SESSION_ID", "s"}, {"MIRELO_RUN_ATTEMPT", "0"}},
       {"run-1", "ws", "s", "0", ""},
       {}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_RUN_ATTEMPT", "12 "}}, {"run-1", "", "", "12", ""}, {}},
      {{{"MIRELO_SESSION_ID", "s"}}, {}, {"MIRELO_RUN_ID", "missing_required_run_id"}},
      {{{"MIRELO_RUN_ID", "  "}, {"MIRELO_RUN_ATTEMPT", ""}}, {}, {"MIRELO_RUN_ID", "missing_required_run_id"}},
      {{{"MIRELO_RUN_ID", "\n"}}, {}, {"MIRELO_RUN_ID", "contains_control_character"}},
      {{{"MIRELO_RUN_ID", "run-1\n"}}, {}, {"MIRELO_RUN_ID", "contains_control_character"}},
      {{{"MIRELO_RUN_ID", "run\x7f"}}, {}, {"MIRELO_RUN_ID", "contains_control_character"}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_WORKSPACE_ID", " "}}, {}, {"MIRELO_WORKSPACE_ID", "empty"}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_WORKSPACE_ID", "ws\t"}}, {}, {"MIRELO_WORKSPACE_ID", "contains_control_character"}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_SESSION_ID", ""}}, {}, {"MIRELO_SESSION_ID", "empty"}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_RUN_ATTEMPT", "007"}}, {}, {"MIRELO_RUN_ATTEMPT", "invalid_non_negative_integer"}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_RUN_ATTEMPT", "+1"}}, {}, {"MIRELO_RUN_ATTEMPT", "invalid_non_negative_integer"}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_RUN_ATTEMPT", ""}}, {}, {"MIRELO_RUN_ATTEMPT", "invalid_non_negative_integer"}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_RUN_ATTEMPT", "-3"}}, {}, {"MIRELO_RUN_ATTEMPT", "invalid_non_negative_integer"}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_RUN_ATTEMPT", "99999999999999999999999"}},
       {},
       {"MIRELO_RUN_ATTEMPT", "invalid_non_negative_integer"}},
      {{{"MIRELO_RUN_ID", "run-1"}, {"MIRELO_RUN_ATTEMPT", "1\r"}}, {}, {"MIRELO_RUN_ATTEMPT", "contains_control_character"}},
  };
  for (const auto& c : cases) {
    // The parser takes a lookup function, so these cases never touch the real environment. nullopt
    // means unset, which the parser must tell apart from an empty value: an unset session is fine,
    // an empty one drops the identity.
    auto [trace, diagnostic] = parseMireloTraceFromEnv([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.vars.find(std::string(name));
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    });
    std::string label = ::testing::PrintToString(c.vars);
    EXPECT_EQ(trace.RunID, c.trace.RunID) << label;
    EXPECT_EQ(trace.WorkspaceID, c.trace.WorkspaceID) << label;
    EXPECT_EQ(trace.SessionID, c.trace.SessionID) << label;
    EXPECT_EQ(trace.RunAttempt, c.trace.RunAttempt) << label;
    EXPECT_EQ(diagnostic.Field, c.diagnostic.Field) << label;
    EXPECT_EQ(diagnostic.Reason, c.diagnostic.Reason) << label;
  }
}

// In the pattern, the 4 is the UUID version and [89ab] the variant bits. With 122 random bits, a
// repeat within 64 draws would mean the generator is not random.
TEST(RuntimeGenerationID, IsARandomVersionFourUUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = newRuntimeGenerationID();
    ASSERT_THAT(id, IsOk());
    EXPECT_THAT(*id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ValidateRuntimeConfig, FirstFailureWins) {
  struct Case {
    const char* url;
    const char* key;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"https://ridu.example", "rk", nullptr},
      {"  ", "", "missing Ridu URL; run `ravo login` or set RAVO_RIDU_URL"},
      {"localhost:8080", "rk", "invalid Ridu URL"},
      {"/just/a/path", "rk", "invalid Ridu URL"},
      {"http://[::1", "rk", "invalid Ridu URL: "},
      {"https://ridu.example", " ", "missing runtime key; run `ravo login` or set RAVO_RUNTIME_KEY"},
  };
  for (const auto& c : cases) {
    // The URL is judged before the key: with both blank, the URL is reported. "localhost:8080" is
    // refused because "localhost" then reads as the scheme, which leaves no host.
    auto s = validateRuntimeConfig(c.url, c.key);
    if (!c.error)
      EXPECT_THAT(s, IsOk()) << c.url;
    else
      EXPECT_THAT(s, FailsWithText(::testing::StartsWith(c.error))) << c.url;
  }
}

TEST(ResolveRuntimeConfig, TakesTheEnvironmentFirstAndTheProfileForTheRest) {
  RuntimeEnv env;
  env.SignIn();
  env.env().Set("RAVO_RIDU_URL", " https://ridu.env.example ");
  auto cfg = ResolveRuntimeConfig();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->RiduURL, "https://ridu.env.example");
  EXPECT_EQ(cfg->RuntimeKey, "rk-saved");
  EXPECT_EQ(cfg->ControlKey, "ck-saved");
  // Neither the environment nor the saved profile gives an API URL here, so this is the default.
  EXPECT_EQ(cfg->APIURL, "http://localhost:18080");
  EXPECT_EQ(cfg->UserID, "user-7");
  EXPECT_EQ(cfg->ClientSource, "standalone");
  EXPECT_FALSE(cfg->Trace.Present());
}

// The profile on disk has a user, so the empty user ID is the evidence that it was not read. The
// price of setting all four variables is that no user is known.
TEST(ResolveRuntimeConfig, AllFourVariablesSetReadsNoProfile) {
  RuntimeEnv env;
  env.SignIn();
  env.env().Set("RAVO_API_URL", "http://api.example");
  env.env().Set("RAVO_CONTROL_KEY", "ck-env");
  env.env().Set("RAVO_RIDU_URL", "http://ridu.example");
  env.env().Set("RAVO_RUNTIME_KEY", "rk-env");
  auto cfg = ResolveRuntimeConfig();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->UserID, "");
  EXPECT_EQ(cfg->RuntimeKey, "rk-env");
  EXPECT_EQ(cfg->ControlKey, "ck-env");
}

TEST(ResolveRuntimeConfig, ProfileFailureMattersOnlyForTheGateway) {
  RuntimeEnv env;
  // The temporary stream is closed at the end of this statement, so the broken file is complete on
  // disk before it is read.
  std::ofstream(env.config()) << "{not json";
  EXPECT_THAT(ResolveRuntimeConfig(), FailsWithText(HasSubstr("config")));

  // Only two of the four variables are set, so the profile is still read and still fails. With
  // gateway URL and runtime key both known, that failure is tolerated, and the control key and
  // user ID stay empty.
  env.env().Set("RAVO_RIDU_URL", "http://ridu.example");
  env.env().Set("RAVO_RUNTIME_KEY", "rk-env");
  auto cfg = ResolveRuntimeConfig();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->ControlKey, "");
  EXPECT_EQ(cfg->UserID, "");
}

// The URL is validated first, so an error about the key shows that a gateway URL is found even
// without signing in.
TEST(ResolveRuntimeConfig, NotSignedInIsAMissingRuntimeKey) {
  RuntimeEnv env;
  EXPECT_THAT(ResolveRuntimeConfig(),
              FailsWith("missing runtime key; run `ravo login` or set RAVO_RUNTIME_KEY"));
}

TEST(ResolveRuntimeConfig, HostRunIdentity) {
  RuntimeEnv env;
  env.SignIn();
  env.env().Set("MIRELO_RUN_ID", "run-9");
  env.env().Set("MIRELO_RUN_ATTEMPT", "2");
  env.env().Set("MZ_INSTALLATION_ID", "inst");
  auto cfg = ResolveRuntimeConfig();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->Trace.RunID, "run-9");
  EXPECT_EQ(cfg->Trace.RunAttempt, "2");
  // A UUID in text form is 32 hex digits and four hyphens. It is made only for an accepted
  // identity; a dropped one leaves it empty, as checked below.
  EXPECT_EQ(cfg->Trace.RuntimeGenerationID.size(), 36u);
  EXPECT_EQ(cfg->ClientSource, "mirelo");

  // A dropped identity does not stop the runtime...
  env.env().Set("MIRELO_RUN_ID", nullptr);
  env.env().Set("MIRELO_RUN_ATTEMPT", nullptr);
  env.env().Set("MIRELO_SESSION_ID", "s");
  cfg = ResolveRuntimeConfig();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_FALSE(cfg->Trace.Present());
  EXPECT_EQ(cfg->Trace.RuntimeGenerationID, "");
  EXPECT_EQ(cfg->TraceDiagnostic.Reason, "missing_required_run_id");

  // ...unless a workspace is named without a run.
  env.env().Set("MIRELO_WORKSPACE_ID", "");
  // The empty value is enough to count as naming a workspace. Work tied to a workspace must not
  // run without its run, so this is an error and not just a diagnostic.
  EXPECT_THAT(ResolveRuntimeConfig(), FailsWith("MIRELO_WORKSPACE_ID requires a valid Mirelo Run context"));
}

// A recognised source, once trimmed, wins even when an installation is present. Matching is
// case-sensitive, so "Mirelo" is ignored and the installation decides. A blank installation ID
// counts as none.
TEST(ResolveClientSource, ExplicitValueThenInstallation) {
  RuntimeEnv env;
  struct Case {
    const char* source;
    const char* installation;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, "standalone"}, {" html_video ", "inst", "html_video"}, {"standalone", "inst", "standalone"},
      {"Mirelo", nullptr, "standalone"}, {"Mirelo", "inst", "mirelo"},         {"other", "  ", "standalone"},
  };
  for (const auto& c : cases) {
    env.env().Set("ZUV_CLIENT_SOURCE", c.source);
    env.env().Set("MZ_INSTALLATION_ID", c.installation);
    EXPECT_EQ(ResolveClientSource(), c.want) << (c.source ? c.source : "(unset)");
  }
}

TEST(RuntimeOptions, ZeroOrNegativeMeansTheDefault) {
  using namespace std::chrono_literals;
  OpenCodeRuntimeOptions o;
  // Stands for the negative case; the options left unset cover zero. Only PromptTimeout has a
  // usable value, and it is returned as given.
  o.ShutdownTimeout = -1s;
  o.PromptTimeout = 5s;
  EXPECT_EQ(readinessTimeout(o), 30s);
  EXPECT_EQ(readinessInterval(o), 50ms);
  EXPECT_EQ(shutdownTimeout(o), 2s);
  EXPECT_EQ(abortTimeout(o), 500ms);
  EXPECT_EQ(sessionTimeout(o), 30s);
  EXPECT_EQ(promptTimeout(o), 5s);
  EXPECT_EQ(recoveryPollInterval(o), 2s);
  // This default depends on the client source as well: polling for recovery lasts 5 minutes under
  // mirelo but 30 standalone.
  EXPECT_EQ(recoveryPollTimeout(o, "mirelo"), 5min);
  EXPECT_EQ(recoveryPollTimeout(o, "standalone"), 30min);
}

TEST(EvaluationRuntimeConfig, ModelControlsMustBeIdentifiers) {
  RuntimeEnv env;
  env.SignIn();
  env.env().Set("RAVO_MODEL_PROVIDER_ID", " openai ");
  env.env().Set("RAVO_MODEL_REASONING_EFFORT", "high");
  auto cfg = opencode::ResolveEvaluationRuntimeConfig();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(cfg->ModelProviderID, "openai");
  EXPECT_EQ(cfg->ModelReasoningEffort, "high");

  // The last two hold a no-break space and an ideographic space, so whitespace beyond ASCII is
  // refused too, even at the end, where an ordinary space would be trimmed. The literal is split
  // before "b" because b is a hex digit and would otherwise be read as part of the escape.
  for (const char* bad : {"", "  ", "open ai", "a\x01", "a\xc2\xa0" "b", "a\xe3\x80\x80"}) {
    env.env().Set("RAVO_MODEL_REASONING_EFFORT", bad);
    EXPECT_THAT(opencode::ResolveEvaluationRuntimeConfig(),
                FailsWith("RAVO_MODEL_REASONING_EFFORT must be a non-empty identifier without whitespace or control "
                          "characters"))
        << bad;
  }
  // Letters and punctuation outside ASCII are fine; only whitespace and control characters are
  // barred.
  env.env().Set("RAVO_MODEL_REASONING_EFFORT", "très—haut");
  EXPECT_THAT(opencode::ResolveEvaluationRuntimeConfig(), IsOk());
}

TEST(CompactionQA, OnlyTestOrLoopbackGateways) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://ridu.test.zuv.design", true},
      {"https://RIDU.feature-test.zuv.design:443/v1", true},
      {"https://ridu.test.zuv.design:8443", false},
      {"http://ridu.test.zuv.design", false},
      {"https://ridu.zuv.design", false},
      {"http://127.0.0.1:18081", true},
      {"https://127.3.2.1", true},
      {"http://[::1]:9000", true},
      {"http://localhost", true},
      {"ftp://localhost", false},
      {"http://user@localhost", false},
      {"http://localhost/?q=1", false},
      {"http://localhost/#f", false},
      {"http://128.0.0.1", false},
      {"http://localhost.evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opencode::compactionQAEndpoint(c.url), c.ok) << c.url;

  RuntimeEnv env;
  env.SignIn();
  auto cfg = opencode::ResolveCompactionQARuntimeConfig();  // the local profile's gateway is loopback
  ASSERT_THAT(cfg, IsOk());
  EXPECT_TRUE(cfg->CompactionQA);
  // The environment overrides the profile's gateway, so the endpoint check must apply to the
  // resolved URL.
  env.env().Set("RAVO_RIDU_URL", "https://ridu.zuv.design");
  EXPECT_THAT(opencode::ResolveCompactionQARuntimeConfig(),
              FailsWith("compaction QA requires a test or loopback Ridu endpoint"));
}

}  // namespace
}  // namespace ravo::agent
