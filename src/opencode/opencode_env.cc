/*
 * Prepares what an OpenCode child process starts with, its environment, inline configuration and
 * home directory, and clears away what earlier runs left on disk. opencodeEnvWithModels builds the
 * configuration first, then resolves a home, then filters the parent's variables and appends its
 * own. A home either belongs to a conversation and outlasts the run, or is a temporary one removed
 * with it. Each run holds a file lock in its run directory, and the sweeps read that lock to tell
 * a live run from a dead one. Creation and eviction must derive the same directory names, so they
 * share the prefixes and the key functions.
 */
#include "opencode/opencode_env.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include "core/fd.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"
#include "opencode/model_controls.h"

namespace ravo::opencode {
namespace {

using nlohmann::json;

// Both the makers and the sweeps of run directories use these prefixes. After a change,
// directories left under the old prefix are no longer found.
constexpr std::string_view kEphemeralHomePrefix = "ravo-opencode-";
constexpr std::string_view kConversationRunDirPrefix = "run-";
// A run directory without a lock file (made before runs locked theirs) is
// taken as orphaned once nothing in it changed for this long.
constexpr std::chrono::hours kUnlockedRunDirMaxAge{24};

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
    // OpenCode's temporary files go inside its home, removed with the run.
    "TMPDIR",
    // The server's credentials are ours alone to choose.
    "OPENCODE_SERVER_PASSWORD",
    "OPENCODE_SERVER_USERNAME",
};

// Whether the NAME=value `entry` is one of `name` ("HOME=" included).
bool setsVariable(std::string_view entry, std::string_view name) {
  // The "=" must follow directly: "HOME=/x" sets HOME, while "HOMEPATH=/x" and a bare "HOME" do
  // not. The size test comes first to keep the index in range.
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// One of the two is enough. The answer decides both whether a catalog is required and which
// conversation home is used.
bool modelControlsSet(const agent::RuntimeConfig& config) {
  return !config.ModelProviderID.empty() || !config.ModelReasoningEffort.empty();
}

// 64 hexadecimal digits whatever the input, so the result can serve as a directory name.
std::string hexSHA256(std::string_view text) { return HexDigest(SHA256(text)); }

std::string entry(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '=';
  out += value;
  return out;
}

// Runs are created and swept under this same root, so runs started with another TMPDIR are not
// seen by the sweep. An empty value counts as unset.
std::string tempRoot() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// A new directory "<parent>/<prefix>XXXXXX" of this run, its lock taken.
struct runDirectory {
  // The open descriptor is what holds the lock: once it closes, a sweep takes the directory as
  // orphaned, so it must stay open as long as the path is in use.
  std::string path;
  std::shared_ptr<Fd> lock;
};
Result<runDirectory> makeRunDirectory(const std::string& parent, std::string_view prefix) {
  std::string pattern = JoinPath(parent, std::string(prefix) + "XXXXXX");
  // mkdtemp writes the chosen name over the X's, so from here on `pattern` is the real path of the
  // new directory.
  if (!::mkdtemp(pattern.data()))
    return Unexpected(SysError("mkdirtemp", JoinPath(parent, std::string(prefix) + "*"), errno));
  std::string lockPath = JoinPath(pattern, kRunDirLockFile);
  // O_CLOEXEC matters for the lock: a child that inherited the descriptor would share the flock
  // and keep the directory looking alive after this process has died. O_EXCL insists on a file
  // that was not there before.
  auto lock = std::make_shared<Fd>(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The file is visible before it is locked: a sweep that locks it first
  // finds it empty and leaves it, and we wait the moment it holds it. Our
  // pid written once the lock is ours marks the directory as a run's.
  int locked = -1;
  if (*lock)
    while ((locked = ::flock(lock->get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The tests stop at the first failure, so nothing is written without the lock. A short write
  // counts as a failure too, since the size of the file has a meaning for the sweep.
  if (!*lock || locked != 0 || ::write(lock->get(), pid.data(), pid.size()) != ssize_t(pid.size())) {
    // Built before remove_all, whose own system calls would overwrite errno.
    Error cause = SysError("lock", lockPath, errno);
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return Unexpected(cause);
  }
  return runDirectory{pattern, std::move(lock)};
}

// Removes `dir` and lets go of its lock, once, whoever calls it first.
std::function<Status()> removeRunDirectoryOnce(std::string dir, std::shared_ptr<Fd> lock, std::string label) {
  // Shared by all copies of the returned function, so only the first call through any of them does
  // the work. Later calls report success, even if the first one failed.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [dir, lock, label, done]() -> Status {
    if (done->exchange(true)) return {};
    std::error_code ec;
    // Removal comes before the lock is let go, so no sweep can take the directory while it is
    // being deleted. After a failed removal the lock is released all the same, which lets a later
    // sweep collect the rest.
    std::filesystem::remove_all(dir, ec);
    lock->reset();
    if (ec)
      return Unexpected(Error::Wrap(fmt::format("{} {}", label, Quote(dir)),
                                    Error(fmt::format("unlinkat {}: {}", dir, ToLower(ec.message())))));
    return {};
  };
}

// Data, state and configuration live under a directory named by the conversation key and are found
// again by its next run; the cache is shared by all conversations. The function returned for
// removal deletes only this run's temporary directory.
Result<openCodeHomeEnv> conversationHome(const std::string& configDir, const agent::RuntimeConfig& config) {
  std::string home =
      JoinPath(JoinPath(configDir, "opencode-sessions"), openCodeConversationKey(config.RuntimeKey, openCodeConversationID(config)));
  std::string data = JoinPath(home, "data"), state = JoinPath(home, "state"),
              cache = JoinPath(configDir, "opencode-cache"), xdgConfig = JoinPath(home, "config"),
              openCodeConfig = JoinPath(home, "opencode-config");
  const std::string tmp = JoinPath(home, "tmp");
  // `tmp` must exist before makeRunDirectory is called, since mkdtemp creates only the last
  // component of a path.
  for (const std::string& dir : {home, data, state, cache, xdgConfig, openCodeConfig, tmp}) {
    if (auto made = MkdirAll(dir, 0700); !made)
      return Unexpected(Error::Wrap(fmt::format("create opencode data dir {}", Quote(dir)), made.error()));
  }
  // Runs of one conversation may overlap: each has a temporary directory of its own.
  auto run = makeRunDirectory(tmp, kConversationRunDirPrefix);
  if (!run) return Unexpected(Error::Wrap(fmt::format("create opencode data dir {}", Quote(tmp)), run.error()));
  // The second member is empty here, where ephemeralHome puts its root, because this home is kept
  // after the run.
  return openCodeHomeEnv{{entry("HOME", home), entry("XDG_CONFIG_HOME", xdgConfig), entry("XDG_DATA_HOME", data),
                          entry("XDG_STATE_HOME", state), entry("XDG_CACHE_HOME", cache),
                          entry("OPENCODE_CONFIG_DIR", openCodeConfig), entry("TMPDIR", run->path)},
                         "",
                         run->path,
                         removeRunDirectoryOnce(run->path, run->lock, "remove opencode temporary dir")};
}

// Sets no XDG data, state or cache directory: the parent's values are dropped, and the XDG
// defaults lie below HOME, so those files land inside `root` and go with it.
Result<openCodeHomeEnv> ephemeralHome() {
  auto run = makeRunDirectory(tempRoot(), kEphemeralHomePrefix);
  if (!run) return Unexpected(Error::Wrap("create isolated opencode env", run.error()));
  const std::string root = run->path;
  // Made before the subdirectories, so that a failure among them can clean up through the same
  // function.
  auto remove = removeRunDirectoryOnce(root, run->lock, "remove isolated opencode env");
  std::string home = JoinPath(root, "home"), xdgConfig = JoinPath(root, "xdg-config"),
              openCodeConfig = JoinPath(root, "opencode-config"), tmp = JoinPath(root, "tmp");
  for (const std::string& dir : {home, xdgConfig, openCodeConfig, tmp}) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
      Error cause = SysError("mkdir", dir, errno);
      // The outcome is ignored on purpose: the mkdir error, saved above, is the one worth
      // reporting.
      static_cast<void>(remove());
      return Unexpected(Error::Wrap(fmt::format("create isolated opencode dir {}", Quote(dir)), cause));
    }
  }
  return openCodeHomeEnv{{entry("HOME", home), entry("XDG_CONFIG_HOME", xdgConfig),
                          entry("OPENCODE_CONFIG_DIR", openCodeConfig), entry("TMPDIR", tmp)},
                         root,
                         root,
                         std::move(remove)};
}

}  // namespace

// The last entry of a name wins. "NAME=" gives an empty string and a missing entry gives nothing,
// so callers can tell the two apart.
std::optional<std::string> envListValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> value;
  for (const std::string& e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') value = e.substr(name.size() + 1);
  return value;
}

// A value that is not wholly a positive integer gives the fallback, with no error: "0", "-5",
// "12k", an empty string, or a number too large for 64 bits.
int64_t positiveIntFromEnv(const std::vector<std::string>& env, std::string_view name, int64_t fallback) {
  auto raw = envListValue(env, name);
  if (!raw) return fallback;
  std::string text = Trim(*raw);
  // A decimal integer may carry its sign: "+4096" is 4096.
  if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') text.erase(0, 1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so "12k" is
  // caught only by comparing `end` with the end of the text.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return fallback;
  return value;
}

// The primary and the auxiliary provider get the same headers but for the role, which is how the
// gateway can tell their requests apart.
json openCodeProviderHeaders(std::string_view role, const agent::RuntimeConfig& config) {
  json headers = json::object();
  headers["X-ZUV-Request-Role"] = role;
  headers["X-ZUV-Client-Source"] = config.ClientSource.empty() ? "standalone" : config.ClientSource;
  if (config.Tracing) {
    headers["traceparent"] = config.Tracing->Traceparent();
    if (!config.Tracing->Tracestate().empty()) headers["tracestate"] = config.Tracing->Tracestate();
  }
  const agent::MireloTrace& run = config.Trace;
  // RunID governs the whole group: without it the session, workspace and attempt are left out even
  // when they are set.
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

// The returned text contains the runtime key in clear, so it must be kept out of logs and
// messages.
Result<std::string> openCodeConfigContent(const ModelCatalog& catalog, const agent::RuntimeConfig& config,
                                          const std::vector<std::string>& parentEnv) {
  // With an empty catalog no `models` member is written below and the controls would be lost
  // without a word, hence an error instead.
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
    // The same gateway and key as the primary provider, entered separately because headers belong
    // to a provider and the role differs. It offers the auxiliary model alone.
    providers["zuv-aux"] = {
        {"npm", "@ai-sdk/openai-compatible"},
        {"name", "ZUV Auxiliary"},
        {"options",
         {{"baseURL", baseURL}, {"apiKey", config.RuntimeKey}, {"headers", openCodeProviderHeaders("auxiliary", config)}}},
        {"models", {{kOpenCodeAuxiliaryModel, catalog.at(kOpenCodeAuxiliaryModel)}}}};
  }

  // The limits and the MCP switch come from `parentEnv`, the list given by the caller, and not
  // from this process's own environment.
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
  // Tied to the same condition as the "zuv-aux" provider: without it this would name a provider
  // that is not configured.
  if (hasAuxiliary) content["small_model"] = std::string("zuv-aux/") + kOpenCodeAuxiliaryModel;
  // Trimmed and lower-cased, so " On " switches it on, while "2" or "enabled" leaves it off. A
  // blank URL falls back to the default one.
  std::string mcpSwitch = ToLower(Trim(envListValue(parentEnv, "RAVO_ENABLE_PARALLEL_MCP").value_or("")));
  if (mcpSwitch == "1" || mcpSwitch == "on" || mcpSwitch == "yes" || mcpSwitch == "true") {
    std::string url = Trim(envListValue(parentEnv, "RAVO_PARALLEL_MCP_URL").value_or(""));
    content["mcp"] = {{"parallel-search", {{"type", "remote"}, {"url", url.empty() ? kDefaultParallelMCPURL : url}, {"enabled", true}}}};
  }
  // nlohmann::json keeps object keys sorted and dump() writes no white space.
  return content.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Hashing the key first gives a part of fixed length, so the colon has one possible place. Joined
// raw, key "a:b" with id "c" and key "a" with id "b:c" would both read "a:b:c" and share a home.
std::string openCodeConversationKey(std::string_view runtimeKey, std::string_view conversationID) {
  std::string text = hexSHA256(runtimeKey);
  text += ':';
  text += conversationID;
  return hexSHA256(text);
}

// Without model controls this is the bare session id. With them a NUL and both quoted values
// follow, so one session run with effort "low" and then "high" uses two homes and shares no stored
// history.
std::string openCodeConversationID(const agent::RuntimeConfig& config) {
  std::string id = config.Trace.SessionID;
  if (modelControlsSet(config)) {
    id += '\0';
    id += fmt::format("model-controls:{}:{}", Quote(config.ModelProviderID), Quote(config.ModelReasoningEffort));
  }
  return id;
}

// Falls back to a temporary home only when there is no session id or no configuration directory. A
// failure while making the conversation's home is returned, since a silent fallback would start
// without its history.
Result<openCodeHomeEnv> resolveOpenCodeHomeEnv(const agent::RuntimeConfig& config) {
  if (!config.Trace.SessionID.empty()) {
    if (auto dir = config::DirPath()) return conversationHome(*dir, config);
  }
  return ephemeralHome();
}

Result<openCodeEnv> opencodeEnvWithModels(const std::vector<std::string>& parentEnv,
                                          const agent::RuntimeConfig& config, const ModelCatalog& catalog,
                                          std::string_view serverPassword, const openCodeHomeEnv* kept) {
  // Checked before the home is resolved, as is the configuration, because resolving creates
  // directories: a refusal up to here leaves nothing on disk.
  if (config.CompactionQA && !compactionQAEndpoint(config.RiduURL))
    return Fail("compaction QA requires a test or loopback Ridu endpoint");
  RAVO_ASSIGN_OR_RETURN(std::string content, openCodeConfigContent(catalog, config, parentEnv));
  openCodeHomeEnv home;
  // A home passed in is used again as it is: its entries are copied, and no new run directory or
  // lock is made.
  if (kept) {
    home = *kept;
  } else {
    RAVO_ASSIGN_OR_RETURN(home, resolveOpenCodeHomeEnv(config));
  }

  openCodeEnv out;
  bool parentSetsDefaultPlugins = false, parentSetsExternalSkills = false, parentSetsModelsFetch = false;
  for (const std::string& e : parentEnv) {
    bool dropped = false;
    // Each fixed name appended below stands in this list, apart from the three handled by the
    // flags. Keep it so when adding a variable, or the child may receive two entries of one name.
    for (std::string_view name : kDroppedParentVariables)
      if (setsVariable(e, name)) dropped = true;
    if (dropped) continue;
    // For these three the parent's own setting wins, even an empty one; our default is added only
    // when the name is absent.
    if (e.starts_with("OPENCODE_DISABLE_DEFAULT_PLUGINS=")) parentSetsDefaultPlugins = true;
    if (e.starts_with("OPENCODE_DISABLE_EXTERNAL_SKILLS=")) parentSetsExternalSkills = true;
    if (e.starts_with("OPENCODE_DISABLE_MODELS_FETCH=")) parentSetsModelsFetch = true;
    out.env.push_back(e);
  }
  std::vector<std::string>& env = out.env;
  env.insert(env.end(), home.entries.begin(), home.entries.end());
  env.push_back(entry("OPENCODE_CONFIG_CONTENT", content));
  env.push_back("OPENCODE_EXPERIMENTAL_OUTPUT_TOKEN_MAX=128000");
  env.push_back("OPENCODE_DISABLE_PROJECT_CONFIG=true");
  env.push_back("OPENCODE_CLIENT=acp");
  // The parent's own value of this variable is dropped above, so only a configuration that passed
  // the endpoint check can switch the mode on.
  if (config.CompactionQA) env.push_back("OPENCODE_TEST_COMPACTION_RECOVERY=true");
  if (!parentSetsDefaultPlugins) env.push_back("OPENCODE_DISABLE_DEFAULT_PLUGINS=1");
  if (!parentSetsExternalSkills) env.push_back("OPENCODE_DISABLE_EXTERNAL_SKILLS=1");
  // OpenCode would fetch a model list of its own at start; ours is inline.
  if (!parentSetsModelsFetch) env.push_back("OPENCODE_DISABLE_MODELS_FETCH=1");
  env.push_back(entry("OPENAI_BASE_URL", openCodeOpenAIBaseURL(config.RiduURL)));
  env.push_back(entry("OPENAI_API_KEY", config.RuntimeKey));
  env.push_back(entry("RAVO_RIDU_URL", config.RiduURL));
  env.push_back(entry("RAVO_RUNTIME_KEY", config.RuntimeKey));
  const agent::MireloTrace& run = config.Trace;
  // The same rule as for the provider headers: no run id, no identity variables at all.
  if (!run.RunID.empty()) {
    env.push_back(entry("MIRELO_RUN_ID", run.RunID));
    if (!run.WorkspaceID.empty()) env.push_back(entry("MIRELO_WORKSPACE_ID", run.WorkspaceID));
    if (!run.SessionID.empty()) env.push_back(entry("MIRELO_SESSION_ID", run.SessionID));
    if (!run.RunAttempt.empty()) env.push_back(entry("MIRELO_RUN_ATTEMPT", run.RunAttempt));
    if (!run.RuntimeGenerationID.empty())
      env.push_back(entry("MIRELO_RUNTIME_GENERATION_ID", run.RuntimeGenerationID));
  }
  // With no password the variable stays unset, since the parent's value was dropped as well.
  if (!serverPassword.empty()) env.push_back(entry("OPENCODE_SERVER_PASSWORD", serverPassword));
  out.home = std::move(home);
  return out;
}

namespace {

// lstat gives the time of a link itself, so the age of whatever it points to does not count.
std::optional<std::chrono::system_clock::time_point> modifiedAt(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The newest modification time of `dir` and everything under it.
std::optional<std::chrono::system_clock::time_point> newestUnder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // A directory's own time changes when entries are added or removed in it, not when a file deeper
  // down is written, so the whole tree has to be looked at.
  std::optional<std::chrono::system_clock::time_point> newest = modifiedAt(dir);
  std::error_code walkEc;
  fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, walkEc), walkEnd;
  // The walk ends at the first error and the newest time found so far stands. Links to directories
  // are not entered.
  for (; !walkEc && walk != walkEnd; walk.increment(walkEc)) {
    if (auto t = modifiedAt(walk->path()); t && (!newest || *t > *newest)) newest = t;
  }
  return newest;
}

}  // namespace

void sweepOrphanedRunDirs(const std::string& parent, std::string_view prefix,
                          std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A missing or unreadable parent sets `ec`, and the loop is then skipped without a report.
  fs::directory_iterator it(parent, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!dir.filename().string().starts_with(prefix)) continue;
    struct stat st;
    // The parent may be a temporary directory shared with other users, so links, plain files and
    // directories of another owner are passed over.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Non-blocking: a FIFO in its place must not hold the sweep up.
    Fd lock(::open((dir / kRunDirLockFile).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // Saved at once, before another call changes errno. Only ENOENT means that there is no lock
    // file; after any other error the directory is left alone.
    const int openErr = lock ? 0 : errno;
    struct stat lockSt {};
    if (lock) {
      // Held: its run is alive. Free: the run is gone, and we hold it while removing.
      if (::fstat(lock.get(), &lockSt) != 0 || !S_ISREG(lockSt.st_mode)) continue;
      // A failed attempt means that a running process holds the lock. On success the lock stays
      // ours until the end of this pass, through the removal.
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    } else if (openErr != ENOENT) {
      continue;
    }
    // Without a lock file (made before runs locked theirs), or with one that
    // is still empty (a run that has made it and not yet locked it).
    if (!lock || lockSt.st_size == 0) {
      auto newest = newestUnder(dir);
      // At noon a directory last changed at 13:00 the day before is 23 hours old and stays. One
      // with a filled and free lock file skips this test and goes at once, however new it is.
      if (!newest || *newest > now - kUnlockedRunDirMaxAge) continue;
    }
    std::error_code removeEc;
    fs::remove_all(dir, removeEc);
  }
}

// Removes whole conversation homes, stored history included, once nothing in them has changed for
// kOpenCodeSessionMaxAge. One recent file anywhere below is enough to keep a home.
void evictStaleOpenCodeSessionsIn(const std::string& sessionsDir, std::chrono::system_clock::time_point now,
                                  std::string_view keep) {
  namespace fs = std::filesystem;
  const auto cutoff = now - kOpenCodeSessionMaxAge;
  std::error_code ec;
  fs::directory_iterator it(sessionsDir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // is_directory follows links, so the second test is needed to leave a link to a directory
    // alone.
    if (!it->is_directory(typeEc) || it->is_symlink(typeEc)) continue;
    const fs::path dir = it->path();
    // `keep` is a directory name, that is a conversation key, and spares its home at any age.
    if (!keep.empty() && dir.filename() == keep) continue;
    auto newest = newestUnder(dir);
    if (newest && *newest > cutoff) continue;
    std::error_code removeEc;
    fs::remove_all(dir, removeEc);
  }
}

void evictStaleOpenCodeSessions(const agent::RuntimeConfig& config, std::chrono::system_clock::time_point now) {
  // Done first because it needs no configuration directory; the return below would otherwise skip
  // it.
  sweepOrphanedRunDirs(tempRoot(), kEphemeralHomePrefix, now);
  auto dir = config::DirPath();
  if (!dir) return;
  const std::string sessions = JoinPath(*dir, "opencode-sessions");
  // Derived by the same two functions as in conversationHome, so it names the very home this run
  // uses. Without it, a conversation resumed after a long pause could lose its history just before
  // the start.
  std::string keep;
  if (!config.Trace.SessionID.empty())
    keep = openCodeConversationKey(config.RuntimeKey, openCodeConversationID(config));
  evictStaleOpenCodeSessionsIn(sessions, now, keep);
  std::error_code ec;
  // Runs after the eviction, so only homes that remain are visited. The conversation kept above is
  // swept too, and its live runs are protected by their locks.
  for (std::filesystem::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec)) {
    // Only our own directories: a link here may lead anywhere.
    const std::filesystem::path tmp = it->path() / "tmp";
    struct stat home, st;
    if (::lstat(it->path().c_str(), &home) != 0 || !S_ISDIR(home.st_mode) || ::lstat(tmp.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
      continue;
    sweepOrphanedRunDirs(tmp.string(), kConversationRunDirPrefix, now);
  }
}

}  // namespace ravo::opencode
