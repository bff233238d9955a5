// The Ridu model catalog: the models the user's runtime key may use, fetched
// from the gateway before the OpenCode server starts, validated strictly
// (one bad model rejects the whole answer) and turned into OpenCode's
// provider-model table. Transient gateway failures are retried with growing
// time-outs and bridged by a last-good copy kept on disk for seven days.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime_config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace ravo::opencode {

// Model key -> OpenCode model entry. Entries are sorted-key JSON objects, as
// they appear in the inline OpenCode configuration.
using ModelCatalog = std::map<std::string, nlohmann::json>;

// Marks a fetch failure worth another attempt; found with As<>().
struct retryableOpenCodeModelsFetchError {};
// The account may use no model at all.
struct openCodeNoModelsError {};
Error errOpenCodeNoModels();
// A catalog that could not be loaded, and whether trying again may help.
struct openCodeModelCatalogError {
  bool retryable = false;
  bool Retryable() const { return retryable; }
};

inline constexpr std::array<std::chrono::milliseconds, 4> defaultOpenCodeModelsRequestTimeouts = {
    std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(15)};
inline constexpr std::chrono::hours kLastGoodModelsMaxAge{24 * 7};

Result<ModelCatalog> parseOpenCodeModelsResponse(std::string_view raw);
// The gateway's OpenAI-compatible base: the Ridu URL with its path ending in "/v1".
std::string openCodeOpenAIBaseURL(std::string_view riduURL);
ModelCatalog primaryModelsWithControls(const ModelCatalog& catalog, const agent::RuntimeConfig& config);

struct openCodeModelsFetch {
  ModelCatalog catalog;
  std::string raw;  // the answer's body as received
};
// Attempt n runs under the n-th time-out.
Result<openCodeModelsFetch> fetchOpenCodeModelsDataWithTimeouts(const Context& ctx, HTTPClient& http,
                                                                const agent::RuntimeConfig& config,
                                                                const std::vector<std::chrono::milliseconds>& timeouts);

// Where the last good answer for this key and gateway is kept; none without
// a key, a gateway or a configuration directory.
std::optional<std::string> lastGoodOpenCodeModelsPath(const agent::RuntimeConfig& config);
// Best effort and silent.
void saveLastGoodOpenCodeModels(const std::string& path, std::string_view raw,
                                std::chrono::system_clock::time_point fetchedAt);
struct lastGoodOpenCodeModels {
  ModelCatalog catalog;
  std::chrono::nanoseconds age{0};
};
std::optional<lastGoodOpenCodeModels> loadLastGoodOpenCodeModels(const std::string& path,
                                                                 std::chrono::system_clock::time_point now);

struct modelCatalogFetchOptions {
  std::vector<std::chrono::milliseconds> timeouts{defaultOpenCodeModelsRequestTimeouts.begin(),
                                                 defaultOpenCodeModelsRequestTimeouts.end()};
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};
// The fresh catalog (its answer saved as the last good one), or the last
// good one when the gateway keeps failing transiently.
Result<ModelCatalog> fetchOpenCodeModels(const Context& ctx, HTTPClient& http, const agent::RuntimeConfig& config,
                                         const modelCatalogFetchOptions& options = {});

// A short name for why the catalog could not be fetched ("dns", "timeout",
// "http_status", ...); empty without an error.
std::string modelCatalogCauseKind(const Error* err);
// The error's text on one line with the runtime key, URL credentials and
// bearer tokens redacted, cut to 300 bytes.
std::string modelCatalogCause(const Error& err, std::string_view runtimeKey);

}  // namespace ravo::opencode
