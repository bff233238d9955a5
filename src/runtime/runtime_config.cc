/*
 * Gathers what a run needs from environment variables, and reads the stored profile when any of
 * the four connection settings is missing there. Values from the environment win, and the merged
 * result must hold a usable Ridu URL and a runtime key before anything else is looked at. The
 * host's run identity is parsed next through a lookup function, so the parser itself never touches
 * the process environment. A valid identity receives a fresh generation id, while a rejected one
 * leaves a diagnostic in the configuration or stops the run, depending on whether a workspace was
 * named.
 */
#include "runtime/runtime_config.h"

#include <charconv>

#include "config/config.h"
#include "core/random.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;

// Bytes are read as unsigned: with a signed char, the bytes of non-ASCII UTF-8 text would be
// negative and pass for values below 0x20.
bool HasControlCharacter(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Canonical decimal: no sign, no leading zeros, not empty, fits 64 bits.
bool IsCanonicalNonNegativeInteger(std::string_view s) {
  // "0" passes while "07" does not, so each number has a single accepted spelling.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops quietly at the first non-digit, so "12a" parses as 12 and is caught by the
  // end check alone. Values of 2^64 and above are caught through ec.
  return ec == std::errc() && end == s.data() + s.size();
}

struct storedRuntimeProfile {
  std::string apiURL, riduURL, controlKey, runtimeKey, userID;
};

// The active profile's endpoints and the saved record's keys. A sign-in
// still awaiting confirmation holds keys the platform has not confirmed:
// they are not used.
Result<storedRuntimeProfile> loadStoredRuntimeProfile() {
  RAVO_ASSIGN_OR_RETURN(config::File file, config::Load());
  RAVO_ASSIGN_OR_RETURN(std::string name, config::ActiveProfileName());
  RAVO_ASSIGN_OR_RETURN(config::BuiltinProfile endpoints, config::ResolveProfile(name, file));
  storedRuntimeProfile out{Trim(endpoints.APIURL), Trim(endpoints.RiduURL), "", "", ""};
  // A profile without a saved record is no error: its endpoints are returned with empty keys and
  // user id.
  if (auto it = file.profiles.find(name); it != file.profiles.end()) {
    const config::Profile& stored = it->second;
    // This withholds the endpoints too, since the whole load fails; ResolveRuntimeConfig decides
    // whether the run can go on without them.
    if (stored.pendingLogin) return Fail("login is awaiting confirmation; run `ravo login` to resume");
    out.controlKey = Trim(stored.controlKey);
    out.runtimeKey = Trim(stored.runtimeKey);
    if (stored.user) out.userID = Trim(stored.user->id);
  }
  return out;
}

// Keeps "set but empty" apart from "not set", a difference parseMireloTraceFromEnv needs to report
// a blank variable.
std::optional<std::string> LookupSnapshot(std::string_view name) {
  auto env = Environment::Current();
  std::string key(name);
  if (!env->Has(key)) return std::nullopt;
  return env->Get(key);
}

std::chrono::nanoseconds orDefault(std::chrono::nanoseconds value, std::chrono::nanoseconds fallback) {
  return value > 0ns ? value : fallback;
}

}  // namespace

// An unrecognised ZUV_CLIENT_SOURCE, such as "Mirelo" with a capital, is not an error: it counts
// as unset and the installation id decides.
std::string ResolveClientSource() {
  std::string source = Trim(Getenv("ZUV_CLIENT_SOURCE"));
  if (source == "html_video" || source == "standalone" || source == "mirelo") return source;
  if (!IsBlank(Getenv("MZ_INSTALLATION_ID"))) return "mirelo";
  return "standalone";
}

// The identity is all or nothing: the first bad field yields an empty trace and a diagnostic
// naming that field. When none of the four variables is set, both halves come back empty.
std::pair<MireloTrace, MireloTraceDiagnostic> parseMireloTraceFromEnv(const EnvLookup& lookup) {
  auto runID = lookup("MIRELO_RUN_ID");
  auto workspaceID = lookup("MIRELO_WORKSPACE_ID");
  auto sessionID = lookup("MIRELO_SESSION_ID");
  auto runAttempt = lookup("MIRELO_RUN_ATTEMPT");
  auto dropped = [](const char* field, const char* reason) {
    return std::pair<MireloTrace, MireloTraceDiagnostic>{{}, {field, reason}};
  };

  std::string trimmedRunID = runID ? Trim(*runID) : "";
  if (trimmedRunID.empty()) {
    // The raw value is tested, because trimming may already have removed the control character
    // that made the id look empty.
    if (runID && HasControlCharacter(*runID)) return dropped("MIRELO_RUN_ID", "contains_control_character");
    if (workspaceID || sessionID || runAttempt) return dropped("MIRELO_RUN_ID", "missing_required_run_id");
    return {};
  }
  // The raw value counts here as well, so an id followed by a newline is rejected rather than
  // trimmed.
  if (HasControlCharacter(*runID)) return dropped("MIRELO_RUN_ID", "contains_control_character");
  for (auto [field, value] : {std::pair{"MIRELO_WORKSPACE_ID", &workspaceID}, std::pair{"MIRELO_SESSION_ID", &sessionID}}) {
    if (!*value) continue;
    // An unset variable is fine, but one that is set must have content.
    if (IsBlank(**value)) return dropped(field, "empty");
    if (HasControlCharacter(**value)) return dropped(field, "contains_control_character");
  }
  if (runAttempt) {
    if (HasControlCharacter(*runAttempt)) return dropped("MIRELO_RUN_ATTEMPT", "contains_control_character");
    // A blank attempt trims to nothing and fails here as well, so it is reported as an invalid
    // integer, not as "empty".
    if (!IsCanonicalNonNegativeInteger(Trim(*runAttempt)))
      return dropped("MIRELO_RUN_ATTEMPT", "invalid_non_negative_integer");
  }
  MireloTrace trace;
  trace.RunID = trimmedRunID;
  trace.WorkspaceID = workspaceID ? Trim(*workspaceID) : "";
  trace.SessionID = sessionID ? Trim(*sessionID) : "";
  trace.RunAttempt = runAttempt ? Trim(*runAttempt) : "";
  return {trace, {}};
}

Result<std::string> newRuntimeGenerationID() {
  RAVO_ASSIGN_OR_RETURN(std::string b, RandomBytes(16));
  // The high half of byte 6 becomes the version 4, and the top bits of byte 8 become the variant
  // 10: 0xff turns into 0x4f and 0xbf respectively. The other 122 bits stay random.
  b[6] = static_cast<char>(0x40 | (b[6] & 0x0f));
  b[8] = static_cast<char>(0x80 | (b[8] & 0x3f));
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Status validateRuntimeConfig(std::string_view riduURL, std::string_view runtimeKey) {
  std::string trimmed = Trim(riduURL);
  if (trimmed.empty()) return Fail("missing Ridu URL; run `ravo login` or set RAVO_RIDU_URL");
  auto url = Url::Parse(trimmed);
  if (!url) return Wrapped("invalid Ridu URL", url.error());
  // A successful parse is not enough, as both a scheme and a host must be present.
  if (url->scheme.empty() || url->host.empty()) return Fail("invalid Ridu URL");
  if (IsBlank(runtimeKey)) return Fail("missing runtime key; run `ravo login` or set RAVO_RUNTIME_KEY");
  return {};
}

Result<RuntimeConfig> ResolveRuntimeConfig() {
  RuntimeConfig cfg;
  cfg.APIURL = Trim(Getenv("RAVO_API_URL"));
  cfg.ControlKey = Trim(Getenv("RAVO_CONTROL_KEY"));
  cfg.RiduURL = Trim(Getenv("RAVO_RIDU_URL"));
  cfg.RuntimeKey = Trim(Getenv("RAVO_RUNTIME_KEY"));

  // With all four variables set the profile is never read, so a broken one cannot stop the run,
  // and UserID stays empty.
  if (cfg.APIURL.empty() || cfg.ControlKey.empty() || cfg.RiduURL.empty() || cfg.RuntimeKey.empty()) {
    auto profile = loadStoredRuntimeProfile();
    if (!profile) {
      // The profile's error matters when the Ridu URL or runtime key is still missing. If just the
      // API URL or control key is, the run goes on with it empty.
      if (cfg.RiduURL.empty() || cfg.RuntimeKey.empty()) return Unexpected(profile.error());
    } else {
      auto fill = [](std::string& value, const std::string& fromProfile) {
        if (value.empty()) value = fromProfile;
      };
      fill(cfg.APIURL, profile->apiURL);
      fill(cfg.ControlKey, profile->controlKey);
      fill(cfg.RiduURL, profile->riduURL);
      fill(cfg.RuntimeKey, profile->runtimeKey);
      cfg.UserID = profile->userID;
    }
  }
  RAVO_TRY(validateRuntimeConfig(cfg.RiduURL, cfg.RuntimeKey));

  auto [trace, diagnostic] = parseMireloTraceFromEnv(LookupSnapshot);
  // Naming a workspace, even with an empty value, makes a valid identity mandatory. Without it, a
  // bad MIRELO_RUN_ATTEMPT, for example, costs the run its identity but not its start.
  if (Environment::Current()->Has("MIRELO_WORKSPACE_ID") && trace.RunID.empty())
    return Failf("{} requires a valid Mirelo Run context", "MIRELO_WORKSPACE_ID");
  if (!trace.RunID.empty()) {
    auto id = newRuntimeGenerationID();
    if (!id) return Wrapped("generate Mirelo runtime generation id", id.error());
    trace.RuntimeGenerationID = *id;
  }
  cfg.ClientSource = ResolveClientSource();
  cfg.Trace = std::move(trace);
  cfg.TraceDiagnostic = std::move(diagnostic);
  return cfg;
}

std::chrono::nanoseconds readinessTimeout(const OpenCodeRuntimeOptions& o) { return orDefault(o.ReadinessTimeout, 30s); }
std::chrono::nanoseconds readinessInterval(const OpenCodeRuntimeOptions& o) { return orDefault(o.ReadinessInterval, 50ms); }
std::chrono::nanoseconds shutdownTimeout(const OpenCodeRuntimeOptions& o) { return orDefault(o.ShutdownTimeout, 2s); }
std::chrono::nanoseconds abortTimeout(const OpenCodeRuntimeOptions& o) { return orDefault(o.AbortTimeout, 500ms); }
std::chrono::nanoseconds sessionTimeout(const OpenCodeRuntimeOptions& o) { return orDefault(o.SessionTimeout, 30s); }
std::chrono::nanoseconds promptTimeout(const OpenCodeRuntimeOptions& o) { return orDefault(o.PromptTimeout, 30min); }
std::chrono::nanoseconds recoveryPollInterval(const OpenCodeRuntimeOptions& o) {
  return orDefault(o.RecoveryPollInterval, 2s);
}
std::chrono::nanoseconds recoveryPollTimeout(const OpenCodeRuntimeOptions& o, std::string_view clientSource) {
  // A positive option overrides both defaults, whatever the client source.
  return orDefault(o.RecoveryPollTimeout, clientSource == "mirelo" ? 5min : 30min);
}

}  // namespace ravo::agent
