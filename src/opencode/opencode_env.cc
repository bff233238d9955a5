#include "opencode/opencode_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>

#include "runtime/trace.h"
#include "config/config.h"
#include "core/env.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"
#include "opencode/model_controls.h"

namespace ravo::opencode {
namespace {

using nlohmann::json;

// Variables of the parent that would point OpenCode at another gateway, key,
// configuration or data directory, or leak the host's run identity and
// server credentials; the child gets our values or none.
constexpr std::string_view kDroppedParentVariables[] = {
    "OPENAI_BASE_URL",
    "OPENAI_API_KEY",
    "RAVO_RIDU_URL",
    "RAVO_RUNTIME_KEY",
    "RAVO_MODEL_PROVIDER_ID",
    "RAVO_MODEL_REASONING_EFFORT",
    "RAVO_ZUV_RUN_ID",
    "MIRELO_RUN_ID",
    "MIRELO_TASK_LEASE_TOKEN",
    "MIRELO_TASK_ATTEMPT",
    "MIRELO_WORKSPACE_ID",
    "MIRELO_SESSION_ID",
    "MIRELO_RUN_ATTEMPT",
    "MIRELO_RUNTIME_GENERATION_ID",
    "OPENCODE_TEST_COMPACTION_RECOVERY",
    "OPENCODE_EXPERIMENTAL_OUTPUT_TOKEN_MAX",
    "OPENCODE_CONFIG",
    "OPENCODE_CONFIG_DIR",
    "OPENCODE_CONFIG_CONTENT",
    "OPENCODE_DISABLE_PROJECT_CONFIG",
    "OPENCODE_CLIENT",
    "OPENCODE_TEST_HOME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_STATE_HOME",
    "XDG_CACHE_HOME",
    "HOME",
    // The server's credentials are ours alone to choose.
    "OPENCODE_SERVER_PASSWORD",
    "OPENCODE_SERVER_USERNAME",
};

// Whether the NAME=value `entry` is one of `name` ("HOME=" included).
bool setsVariable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

bool modelControlsSet(const agent::RuntimeConfig& config) {
  return !config.ModelProviderID.empty() || !config.ModelReasoningEffort.empty();
}

std::string hexSHA256(std::string_view text) { return HexDigest(SHA256(text)); }

std::string entry(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '=';
  out += value;
  return out;
}

std::string tempRoot() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<openCodeHomeEnv> conversationHome(const std::string& configDir, const agent::RuntimeConfig& config) {
  std::string home =
      JoinPath(JoinPath(configDir, "opencode-sessions"), openCodeConversationKey(config.RuntimeKey, openCodeConversationID(config)));
  std::string data = JoinPath(home, "data"), state = JoinPath(home, "state"),
              cache = JoinPath(configDir, "opencode-cache"), xdgConfig = JoinPath(home, "config"),
              openCodeConfig = JoinPath(home, "opencode-config");
  for (const std::string& dir : {home, data, state, cache, xdgConfig, openCodeConfig}) {
    if (auto made = MkdirAll(dir, 0700); !made)
      return Unexpected(Error::Wrap(fmt::format("create opencode data dir {}", Quote(dir)), made.error()));
  }
  return openCodeHomeEnv{{entry("HOME", home), entry("XDG_CONFIG_HOME", xdgConfig), entry("XDG_DATA_HOME", data),
                          entry("XDG_STATE_HOME", state), entry("XDG_CACHE_HOME", cache),
                          entry("OPENCODE_CONFIG_DIR", openCodeConfig)},
                         "",
                         [] { return Status(); }};
}

Result<openCodeHomeEnv> ephemeralHome() {
  std::string pattern = JoinPath(tempRoot(), "ravo-opencode-XXXXXX");
  if (!::mkdtemp(pattern.data()))
    return Unexpected(Error::Wrap("create isolated opencode env",
                                  SysError("mkdirtemp", JoinPath(tempRoot(), "ravo-opencode-*"), errno)));
  std::string root = pattern;
  auto removeRoot = [root]() -> Status {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec)
      return Unexpected(Error::Wrap(fmt::format("remove isolated opencode env {}", Quote(root)),
                                    Error(fmt::format("unlinkat {}: {}", root, ToLower(ec.message())))));
    return {};
  };
  std::string home = JoinPath(root, "home"), xdgConfig = JoinPath(root, "xdg-config"),
              openCodeConfig = JoinPath(root, "opencode-config");
  for (const std::string& dir : {home, xdgConfig, openCodeConfig}) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
      Error cause = SysError("mkdir", dir, errno);
      static_cast<void>(removeRoot());
      return Unexpected(Error::Wrap(fmt::format("create isolated opencode dir {}", Quote(dir)), cause));
    }
  }
  // Runs once, whoever calls it first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return openCodeHomeEnv{
      {entry("HOME", home), entry("XDG_CONFIG_HOME", xdgConfig), entry("OPENCODE_CONFIG_DIR", openCodeConfig)},
      root,
      [removeRoot, done]() -> Status {
        if (done->exchange(true)) return {};
        return removeRoot();
      }};
}

}  // namespace

std::optional<std::string> envListValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> value;
  for (const std::string& e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') value = e.substr(name.size() + 1);
  return value;
}

int64_t positiveIntFromEnv(const std::vector<std::string>& env, std::string_view name, int64_t fallback) {
  auto raw = envListValue(env, name);
  if (!raw) return fallback;
  std::string text = Trim(*raw);
  // A decimal integer may carry its sign: "+4096" is 4096.
  if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') text.erase(0, 1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return fallback;
  return value;
}

json openCodeProviderHeaders(std::string_view role, const agent::RuntimeConfig& config) {
  json headers = json::object();
  headers["X-ZUV-Request-Role"] = role;
  headers["X-ZUV-Client-Source"] = config.ClientSource.empty() ? "standalone" : config.ClientSource;
  if (config.Tracing) {
    headers["traceparent"] = config.Tracing->Traceparent();
    if (!config.Tracing->Tracestate().empty()) headers["tracestate"] = config.Tracing->Tracestate();
  }
  const agent::MireloTrace& run = config.Trace;
  if (!run.RunID.empty()) {
    headers["X-Mirelo-Run-Id"] = run.RunID;
    if (!run.WorkspaceID.empty()) {
      headers["X-Mirelo-Workspace-Id"] = run.WorkspaceID;
      headers["x-ravo-workspace-id"] = run.WorkspaceID;
    }
    if (!run.SessionID.empty()) headers["X-Mirelo-Session-Id"] = run.SessionID;
    if (!run.RunAttempt.empty()) headers["X-Mirelo-Run-Attempt"] = run.RunAttempt;
    if (!run.RuntimeGenerationID.empty()) headers["X-Mirelo-Runtime-Generation-Id"] = run.RuntimeGenerationID;
  }
  return headers;
}

Result<std::string> openCodeConfigContent(const ModelCatalog& catalog, const agent::RuntimeConfig& config,
                                          const std::vector<std::string>& parentEnv) {
  if (modelControlsSet(config) && catalog.empty())
    return Fail("explicit model controls require a loaded ZUV model catalog");
  const std::string baseURL = openCodeOpenAIBaseURL(config.RiduURL);
  const bool hasAuxiliary = catalog.count(kOpenCodeAuxiliaryModel) != 0;

  json primary = {{"npm", "@ai-sdk/openai-compatible"},
                  {"name", "ZUV"},
                  {"options",
                   {{"baseURL", baseURL},
                    {"apiKey", config.RuntimeKey},
                    {"headers", openCodeProviderHeaders("primary", config)},
                    {"chunkTimeout", 180000}}}};
  if (!catalog.empty()) primary["models"] = json(primaryModelsWithControls(catalog, config));
  json providers = {{"zuv", std::move(primary)}};
  if (hasAuxiliary) {
    providers["zuv-aux"] = {
        {"npm", "@ai-sdk/openai-compatible"},
        {"name", "ZUV Auxiliary"},
        {"options",
         {{"baseURL", baseURL}, {"apiKey", config.RuntimeKey}, {"headers", openCodeProviderHeaders("auxiliary", config)}}},
        {"models", {{kOpenCodeAuxiliaryModel, catalog.at(kOpenCodeAuxiliaryModel)}}}};
  }

  json content = {
      {"model", "zuv/gpt-5.4-mini"},
      {"compaction", {{"auto", true}}},
      {"permission", {{"*", "allow"}}},
      {"provider", std::move(providers)},
      {"attachment",
       {{"image",
         {{"auto_resize", true},
          {"max_width", 512},
          {"max_height", 512},
          {"max_base64_bytes", positiveIntFromEnv(parentEnv, "RAVO_IMAGE_ATTACHMENT_MAX_BASE64_BYTES",
                                                  kDefaultImageAttachmentMaxBase64Bytes)}}},
        {"max_history_base64_bytes", positiveIntFromEnv(parentEnv, "RAVO_ATTACHMENT_HISTORY_MAX_BASE64_BYTES",
                                                        kDefaultAttachmentHistoryMaxBase64Bytes)}}},
  };
  if (hasAuxiliary) content["small_model"] = std::string("zuv-aux/") + kOpenCodeAuxiliaryModel;
  std::string mcpSwitch = ToLower(Trim(envListValue(parentEnv, "RAVO_ENABLE_PARALLEL_MCP").value_or("")));
  if (mcpSwitch == "1" || mcpSwitch == "on" || mcpSwitch == "yes" || mcpSwitch == "true") {
    std::string url = Trim(envListValue(parentEnv, "RAVO_PARALLEL_MCP_URL").value_or(""));
    content["mcp"] = {{"parallel-search", {{"type", "remote"}, {"url", url.empty() ? kDefaultParallelMCPURL : url}, {"enabled", true}}}};
  }
  // nlohmann::json keeps object keys sorted and dump() writes no white space.
  return content.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string openCodeConversationKey(std::string_view runtimeKey, std::string_view conversationID) {
  std::string text = hexSHA256(runtimeKey);
  text += ':';
  text += conversationID;
  return hexSHA256(text);
}

std::string openCodeConversationID(const agent::RuntimeConfig& config) {
  std::string id = config.Trace.SessionID;
  if (modelControlsSet(config)) {
    id += '\0';
    id += fmt::format("model-controls:{}:{}", Quote(config.ModelProviderID), Quote(config.ModelReasoningEffort));
  }
  return id;
}

Result<openCodeHomeEnv> resolveOpenCodeHomeEnv(const agent::RuntimeConfig& config) {
  if (!config.Trace.SessionID.empty()) {
    if (auto dir = config::DirPath()) return conversationHome(*dir, config);
  }
  return ephemeralHome();
}

Result<openCodeEnv> opencodeEnvWithModels(const std::vector<std::string>& parentEnv,
                                          const agent::RuntimeConfig& config, const ModelCatalog& catalog,
                                          std::string_view serverPassword) {
  if (config.CompactionQA && !compactionQAEndpoint(config.RiduURL))
    return Fail("compaction QA requires a test or loopback Ridu endpoint");
  RAVO_ASSIGN_OR_RETURN(std::string content, openCodeConfigContent(catalog, config, parentEnv));
  RAVO_ASSIGN_OR_RETURN(openCodeHomeEnv home, resolveOpenCodeHomeEnv(config));

  openCodeEnv out;
  bool parentSetsDefaultPlugins = false, parentSetsExternalSkills = false;
  for (const std::string& e : parentEnv) {
    bool dropped = false;
    for (std::string_view name : kDroppedParentVariables)
      if (setsVariable(e, name)) dropped = true;
    if (dropped) continue;
    if (e.starts_with("OPENCODE_DISABLE_DEFAULT_PLUGINS=")) parentSetsDefaultPlugins = true;
    if (e.starts_with("OPENCODE_DISABLE_EXTERNAL_SKILLS=")) parentSetsExternalSkills = true;
    out.env.push_back(e);
  }
  std::vector<std::string>& env = out.env;
  env.insert(env.end(), home.entries.begin(), home.entries.end());
  env.push_back(entry("OPENCODE_CONFIG_CONTENT", content));
  env.push_back("OPENCODE_EXPERIMENTAL_OUTPUT_TOKEN_MAX=128000");
  env.push_back("OPENCODE_DISABLE_PROJECT_CONFIG=true");
  env.push_back("OPENCODE_CLIENT=acp");
  if (config.CompactionQA) env.push_back("OPENCODE_TEST_COMPACTION_RECOVERY=true");
  if (!parentSetsDefaultPlugins) env.push_back("OPENCODE_DISABLE_DEFAULT_PLUGINS=1");
  if (!parentSetsExternalSkills) env.push_back("OPENCODE_DISABLE_EXTERNAL_SKILLS=1");
  env.push_back(entry("OPENAI_BASE_URL", openCodeOpenAIBaseURL(config.RiduURL)));
  env.push_back(entry("OPENAI_API_KEY", config.RuntimeKey));
  env.push_back(entry("RAVO_RIDU_URL", config.RiduURL));
  env.push_back(entry("RAVO_RUNTIME_KEY", config.RuntimeKey));
  const agent::MireloTrace& run = config.Trace;
  if (!run.RunID.empty()) {
    env.push_back(entry("MIRELO_RUN_ID", run.RunID));
    if (!run.WorkspaceID.empty()) env.push_back(entry("MIRELO_WORKSPACE_ID", run.WorkspaceID));
    if (!run.SessionID.empty()) env.push_back(entry("MIRELO_SESSION_ID", run.SessionID));
    if (!run.RunAttempt.empty()) env.push_back(entry("MIRELO_RUN_ATTEMPT", run.RunAttempt));
    if (!run.RuntimeGenerationID.empty())
      env.push_back(entry("MIRELO_RUNTIME_GENERATION_ID", run.RuntimeGenerationID));
  }
  if (!serverPassword.empty()) env.push_back(entry("OPENCODE_SERVER_PASSWORD", serverPassword));
  out.home = std::move(home);
  return out;
}

void evictStaleOpenCodeSessionsIn(const std::string& sessionsDir, std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  const auto cutoff = now - kOpenCodeSessionMaxAge;
  auto modified = [](const fs::path& p) -> std::optional<std::chrono::system_clock::time_point> {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  };
  std::error_code ec;
  fs::directory_iterator it(sessionsDir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_directory(typeEc) || it->is_symlink(typeEc)) continue;
    const fs::path dir = it->path();
    std::optional<std::chrono::system_clock::time_point> newest = modified(dir);
    std::error_code walkEc;
    fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, walkEc), walkEnd;
    for (; !walkEc && walk != walkEnd; walk.increment(walkEc)) {
      if (auto t = modified(walk->path()); t && (!newest || *t > *newest)) newest = t;
    }
    if (newest && *newest > cutoff) continue;
    std::error_code removeEc;
    fs::remove_all(dir, removeEc);
  }
}

void evictStaleOpenCodeSessions(std::chrono::system_clock::time_point now) {
  auto dir = config::DirPath();
  if (!dir) return;
  evictStaleOpenCodeSessionsIn(JoinPath(*dir, "opencode-sessions"), now);
}

}  // namespace ravo::opencode
