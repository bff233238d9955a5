// The complete environment of the OpenCode child: the parent's variables
// minus everything that could point OpenCode elsewhere, its home and data
// directories, and the inline configuration that makes the Ridu gateway its
// only model provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime_config.h"
#include "core/error.h"
#include "opencode/model_catalog.h"

namespace ravo::opencode {

inline constexpr const char* kOpenCodeAuxiliaryModel = "opencode-auxiliary";
inline constexpr int64_t kDefaultImageAttachmentMaxBase64Bytes = 1048576;
inline constexpr int64_t kDefaultAttachmentHistoryMaxBase64Bytes = 3145728;
// Where the parallel-search MCP service lives unless RAVO_PARALLEL_MCP_URL
// names another.
inline constexpr const char* kDefaultParallelMCPURL = "https://search-mcp.parallel.ai/mcp";

// The value of `name` in a NAME=value list (the last entry wins, as for a
// program reading it), or nothing.
std::optional<std::string> envListValue(const std::vector<std::string>& env, std::string_view name);
// The trimmed value as a decimal integer greater than 0, else `fallback`.
int64_t positiveIntFromEnv(const std::vector<std::string>& env, std::string_view name, int64_t fallback);

// The headers OpenCode sends the gateway with every model request.
nlohmann::json openCodeProviderHeaders(std::string_view role, const agent::RuntimeConfig& config);
// The inline configuration: one JSON object, sorted keys, no white space.
// Settings (attachment sizes, the MCP switch) come from `parentEnv`.
Result<std::string> openCodeConfigContent(const ModelCatalog& catalog, const agent::RuntimeConfig& config,
                                          const std::vector<std::string>& parentEnv);

// The directory name of one conversation's OpenCode data.
std::string openCodeConversationKey(std::string_view runtimeKey, std::string_view conversationID);
// The conversation id: the host session id, plus the model controls when set.
std::string openCodeConversationID(const agent::RuntimeConfig& config);

// Variables that place OpenCode's home, data and temporary files, and what
// removes them again: the run's temporary directory always (OpenCode
// unpacks a native library there at every start), the whole home when it is
// ephemeral; the per-conversation directories outlive the run.
struct openCodeHomeEnv {
  std::vector<std::string> entries;
  std::string ephemeralRoot;  // empty for a per-conversation home
  // What is the run's alone and goes with it: the ephemeral root, or the
  // run's temporary directory inside a per-conversation home. Held locked
  // (see sweepOrphanedRunDirs) until the cleanup removes it.
  std::string runDir;
  std::function<Status()> cleanup;
};
Result<openCodeHomeEnv> resolveOpenCodeHomeEnv(const agent::RuntimeConfig& config);

// The lock file inside a run directory; its lock is held while the run lives.
inline constexpr const char* kRunDirLockFile = ".ravo-run.lock";
// Removes the run directories in `parent` whose names begin with `prefix`
// and whose run is gone: their lock file is not held by anyone (or, for
// directories without one, nothing in them changed for a day).
void sweepOrphanedRunDirs(const std::string& parent, std::string_view prefix,
                          std::chrono::system_clock::time_point now);

struct openCodeEnv {
  std::vector<std::string> env;
  openCodeHomeEnv home;
};
// The child's whole environment. `serverPassword` guards the server's HTTP
// API; the parent's server credentials are never passed on. With `home`, the
// child gets that home (one an earlier server of the run used) rather than a
// new one.
Result<openCodeEnv> opencodeEnvWithModels(const std::vector<std::string>& parentEnv,
                                          const agent::RuntimeConfig& config, const ModelCatalog& catalog,
                                          std::string_view serverPassword, const openCodeHomeEnv* home = nullptr);

// The per-conversation data directories (CONFIG/opencode-sessions/KEY) whose
// newest entry is at least seven days older than `now` are removed, except
// `keep` (the conversation this run serves, which the host may be loading).
inline constexpr std::chrono::hours kOpenCodeSessionMaxAge{24 * 7};
void evictStaleOpenCodeSessionsIn(const std::string& sessionsDir, std::chrono::system_clock::time_point now,
                                  std::string_view keep = {});
// At the start of a run: the eviction above, sparing the run's own
// conversation, and the run directories left by runs that were killed.
void evictStaleOpenCodeSessions(const agent::RuntimeConfig& config, std::chrono::system_clock::time_point now);

}  // namespace ravo::opencode
