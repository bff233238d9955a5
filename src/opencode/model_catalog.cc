/*
 * Fetches the model list from the gateway, checks it and builds a table of JSON entries keyed by
 * model id. A fetch makes at most one attempt per time-out, and a marker payload on the error
 * decides whether another attempt or the stored answer may be used. A good answer is written to
 * disk with its time, and reading it back goes through the same parser as a live one, so both obey
 * the same rules. Separate helpers turn a fetch error into a short kind and into text with
 * credentials masked.
 */
#include "opencode/model_catalog.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "runtime/acp_payload.h"
#include "runtime/trace.h"
#include "client/api_error.h"
#include "config/config.h"
#include "core/files.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo::opencode {
namespace {

using nlohmann::json;

constexpr int64_t kDefaultOutputBudget = 32000;
constexpr int64_t kMinOutputBudget = 1000;
constexpr int64_t kMaxOutputBudget = 128000;
constexpr int64_t kMinContextBudget = 128000;
constexpr int64_t kMaxContextBudget = 2147483647;
constexpr int64_t kModelCatalogCauseBytes = 300;
// A catalog is a few kilobytes; anything near this is not one.
constexpr size_t kLastGoodFileMaxBytes = size_t(16) << 20;

Error decodeError(const std::string& detail) {
  return Error::Wrap("decode Ridu models response", Error(detail));
}

// Keeps the message as it is and adds the marker that the retry loop and fetchOpenCodeModels look
// for with As<>(). An error that does not pass through here ends the fetch at once.
Error retryable(Error err) {
  return Error::WrapWithPayload(err.Message(), retryableOpenCodeModelsFetchError{}, err);
}

// A list of strings, or a decoding error naming the field.
Result<std::vector<std::string>> stringList(const Json& parent, const char* key) {
  std::vector<std::string> out;
  // A missing or null field counts as an empty list, not as an error.
  if (!parent.contains(key) || parent[key].is_null()) return out;
  const Json& list = parent[key];
  if (!list.is_array()) return Unexpected(decodeError(fmt::format("{} is not a list", key)));
  for (const Json& v : list) {
    if (!v.is_string()) return Unexpected(decodeError(fmt::format("{} holds a value that is not a string", key)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Trims and lowercases each value, then drops unknown ones and repeats, keeping the order of first
// appearance. For example " Image", "text", "image", "file" becomes "image", "text".
std::vector<std::string> normalizeOpenCodeModalities(const std::vector<std::string>& raw) {
  static const std::set<std::string> kKept = {"text", "pdf", "audio", "image", "video"};
  std::vector<std::string> out;
  for (const std::string& value : raw) {
    std::string v = ToLower(Trim(value));
    if (kKept.count(v) && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

std::string jsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The model entry for one element of the answer.
Result<std::pair<std::string, json>> parseModel(const Json& model) {
  if (!model.is_object()) return Unexpected(decodeError("a model is not an object"));
  std::string id;
  if (model.contains("id") && !model["id"].is_null()) {
    if (!model["id"].is_string()) return Unexpected(decodeError("model id is not a string"));
    id = Trim(model["id"].get<std::string>());
  }
  // A missing, null or blank id ends up here alike.
  if (id.empty()) return Fail("Ridu models response contained a model with empty id");

  // Static, so that `arch` and `meta` can refer to it instead of copying. A value of the wrong
  // type also falls back to it for a moment, and the loop below then rejects it; null passes as if
  // the field were missing.
  static const Json kEmpty = Json::object();
  const Json& arch = model.contains("architecture") && model["architecture"].is_object() ? model["architecture"] : kEmpty;
  const Json& meta = model.contains("metadata") && model["metadata"].is_object() ? model["metadata"] : kEmpty;
  for (const char* key : {"architecture", "metadata"})
    if (model.contains(key) && !model[key].is_null() && !model[key].is_object())
      return Unexpected(decodeError(fmt::format("{} is not an object", key)));
  RAVO_ASSIGN_OR_RETURN(std::vector<std::string> input, stringList(arch, "input_modalities"));
  RAVO_ASSIGN_OR_RETURN(std::vector<std::string> output, stringList(arch, "output_modalities"));

  json entry = json::object();
  entry["name"] = id;
  // Tested on the raw strings because normalising drops "file". An input list of just "file"
  // therefore sets `attachment` but adds no input modalities.
  for (const std::string& m : input)
    if (m == "file" || m == "pdf" || m == "audio" || m == "image" || m == "video") entry["attachment"] = true;
  std::vector<std::string> in = normalizeOpenCodeModalities(input);
  std::vector<std::string> out = normalizeOpenCodeModalities(output);
  if (!in.empty() || !out.empty()) {
    json modalities = json::object();
    if (!in.empty()) modalities["input"] = in;
    if (!out.empty()) modalities["output"] = out;
    entry["modalities"] = modalities;
  }

  int64_t outputBudget = kDefaultOutputBudget;
  bool hasOutput = meta.contains("output_budget");
  bool hasContext = meta.contains("context_budget");
  if (hasOutput) {
    const Json& v = meta["output_budget"];
    // The value must be a whole multiple of 1000 within the range: 32000 passes, while 32500
    // leaves a remainder of 500 and fails. A null counts as present here and is rejected, unlike a
    // null list above.
    bool valid = v.is_number_integer() && v.get<int64_t>() >= kMinOutputBudget && v.get<int64_t>() <= kMaxOutputBudget &&
                 v.get<int64_t>() % 1000 == 0 && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX));
    if (!valid)
      return Failf("Ridu models response contained invalid output_budget for model {}: expected whole K in 1000..128000",
                   Quote(id));
    outputBudget = v.get<int64_t>();
    if (!hasContext) return Failf("model {} output_budget requires context_budget", Quote(id));
  }
  if (hasContext) {
    const Json& v = meta["context_budget"];
    if (v.is_null())
      return Failf("Ridu models response contained invalid context_budget null for model {}: expected integer {}..{}",
                   Quote(id), kMinContextBudget, kMaxContextBudget);
    // An unsigned value above INT64_MAX has to be caught before get<int64_t>(), which would turn
    // it into a negative number.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
      return Unexpected(Error::Wrap(
          fmt::format("Ridu models response contained invalid context_budget for model {}: expected integer {}..{}",
                      Quote(id), kMinContextBudget, kMaxContextBudget),
          Error(fmt::format("json: cannot read {} {} as an integer", jsonTypeName(v), v.dump()))));
    int64_t contextBudget = v.get<int64_t>();
    if (contextBudget < kMinContextBudget || contextBudget > kMaxContextBudget)
      return Failf("Ridu models response contained invalid context_budget {} for model {}: expected {}..{}",
                   contextBudget, Quote(id), kMinContextBudget, kMaxContextBudget);
    // The ranges meet at 128000, so this check is still needed: a context of 128000 with an output
    // of 128000 fails, and with 127000 it passes. When the model names no output budget, the
    // default of 32000 is compared.
    if (outputBudget >= contextBudget) return Failf("model {} output_budget must be less than context_budget", Quote(id));
    // Written only when the model gives a context budget; without one the entry has no `limit`,
    // and the default output budget goes unused.
    entry["limit"] = json{{"context", contextBudget}, {"output", outputBudget}};
  }
  return std::pair{id, std::move(entry)};
}

// For a RiduURL whose path is "/gw/", the result ends in "/gw/v1/models?include_internal=true".
std::string modelsURL(const agent::RuntimeConfig& config) {
  return TrimRight(openCodeOpenAIBaseURL(config.RiduURL), '/') + "/models?include_internal=true";
}

// Makes one attempt and sorts its failures. A transport error, a successful answer whose body
// breaks off, and the statuses 429, 502, 503 and 504 are marked retryable. Other statuses, and an
// answer that fails to parse, come back unmarked, since the caller should not ask again for those.
Result<openCodeModelsFetch> fetchOpenCodeModelsOnce(const Context& parent, HTTPClient& http,
                                                    const agent::RuntimeConfig& config,
                                                    std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
  CancelScope scope(cancel);
  HttpRequest req;
  req.method = "GET";
  req.url = modelsURL(config);
  // Parsed just to reject a malformed URL before sending; the parsed value itself is not used.
  if (auto parsed = Url::Parse(req.url); !parsed) return Wrapped("create Ridu models request", parsed.error());
  req.headers.emplace_back("Authorization", "Bearer " + config.RuntimeKey);
  // The workspace headers depend on the run id: without one, they are left out even when a
  // workspace id is set.
  if (!config.Trace.RunID.empty()) {
    req.headers.emplace_back("X-Mirelo-Run-Id", config.Trace.RunID);
    if (!config.Trace.WorkspaceID.empty()) {
      req.headers.emplace_back("X-Mirelo-Workspace-Id", config.Trace.WorkspaceID);
      req.headers.emplace_back("x-ravo-workspace-id", config.Trace.WorkspaceID);
    }
  }
  auto resp = http.Do(ctx, req);
  if (!resp) return Unexpected(retryable(Error::Wrap(fmt::format("fetch Ridu models from {}", req.url), resp.error())));
  int status = resp->status;
  if (status >= 200 && status <= 299) {
    if (resp->bodyError) return Unexpected(retryable(Error::Wrap("read Ridu models response", *resp->bodyError)));
    // The body must be parsed before the next line moves it into the result.
    RAVO_ASSIGN_OR_RETURN(ModelCatalog catalog, parseOpenCodeModelsResponse(resp->body));
    return openCodeModelsFetch{std::move(catalog), std::move(resp->body)};
  }
  if (status == 429 || status == 502 || status == 503 || status == 504)
    return Unexpected(retryable(Error(fmt::format("fetch Ridu models from {}: unexpected status {}", req.url, status))));
  if (resp->bodyError) return Wrapped("read Ridu models error response", *resp->bodyError);
  return Unexpected(client::MakeError(client::ParseAPIError(status, resp->body)));
}

// Treats both the flagged zero value and midnight on 1 January of year 1 as "no time", so that
// loadLastGoodOpenCodeModels can refuse a record without a real fetch time.
bool isZeroTime(const Timestamp& t) {
  using namespace std::chrono;
  return t.zero || (t.secs == sys_seconds(sys_days(year{1} / January / 1)) && t.nanos == 0);
}

}  // namespace

Error errOpenCodeNoModels() {
  return Error::WithPayload("no models are available for this account", openCodeNoModelsError{});
}

Result<ModelCatalog> parseOpenCodeModelsResponse(std::string_view raw) {
  auto doc = ParseJSON(raw);
  if (!doc) return Wrapped("decode Ridu models response", doc.error());
  if (!doc->is_object()) return Unexpected(decodeError("the answer is not an object"));
  // Missing, null and empty `data` all mean that the account has no models, which callers can tell
  // apart from a malformed answer by its payload.
  if (!doc->contains("data") || (*doc)["data"].is_null()) return Unexpected(errOpenCodeNoModels());
  const Json& data = (*doc)["data"];
  if (!data.is_array()) return Unexpected(decodeError("data is not a list"));
  if (data.empty()) return Unexpected(errOpenCodeNoModels());

  ModelCatalog catalog;
  for (const Json& model : data) {
    RAVO_ASSIGN_OR_RETURN(auto parsed, parseModel(model));
    auto& [id, entry] = parsed;
    // Assignment lets an id from the answer replace an alias made earlier, while an alias is added
    // only under a free key. With "a.1" and "a-1" in the list, "a-1" keeps its own entry in either
    // order. If an id is repeated, the last entry wins.
    catalog[id] = entry;
    std::string alias = id;
    std::replace(alias.begin(), alias.end(), '.', '-');
    if (alias != id && !catalog.count(alias)) {
      json copy = entry;
      // The copy is named after its own key, so key and name agree for aliases too.
      copy["name"] = alias;
      catalog.emplace(alias, std::move(copy));
    }
  }
  return catalog;
}

// Adds "/v1" only when the path does not end in it: an empty path gives "/v1", "/gw" gives
// "/gw/v1", and "/gw/v1/" gives "/gw/v1". Text that does not parse as a URL is returned unchanged,
// and fetchOpenCodeModelsOnce checks the final URL itself.
std::string openCodeOpenAIBaseURL(std::string_view riduURL) {
  auto url = Url::Parse(riduURL);
  if (!url) return std::string(riduURL);
  std::string path = TrimRight(url->path, '/');
  if (!path.ends_with("/v1")) path += "/v1";
  url->path = path;
  return url->String();
}

// Works on copies and leaves the given catalog untouched. Options already in an entry are kept
// unless they share a key with a configured control, which then wins; options that are not an
// object are replaced.
ModelCatalog primaryModelsWithControls(const ModelCatalog& catalog, const agent::RuntimeConfig& config) {
  if (config.ModelProviderID.empty() && config.ModelReasoningEffort.empty()) return catalog;
  ModelCatalog out;
  for (const auto& [key, entry] : catalog) {
    json copy = entry;
    json options = entry.contains("options") && entry["options"].is_object() ? entry["options"] : json::object();
    if (!config.ModelProviderID.empty()) options["provider_id"] = config.ModelProviderID;
    if (!config.ModelReasoningEffort.empty()) options["reasoningEffort"] = config.ModelReasoningEffort;
    copy["options"] = options;
    out.emplace(key, std::move(copy));
  }
  return out;
}

Result<openCodeModelsFetch> fetchOpenCodeModelsDataWithTimeouts(const Context& ctx, HTTPClient& http,
                                                                const agent::RuntimeConfig& config,
                                                                const std::vector<std::chrono::milliseconds>& timeouts) {
  // Also guarantees that the loop runs at least once, so `last` holds an error when it is
  // dereferenced at the end.
  if (timeouts.empty()) return Fail("Ridu models fetch requires at least one timeout");
  std::optional<Error> last;
  for (size_t attempt = 0; attempt < timeouts.size(); ++attempt) {
    auto fetched = fetchOpenCodeModelsOnce(ctx, http, config, timeouts[attempt]);
    if (fetched) return fetched;
    // `ctx` is the caller's context, not the attempt's own, so an attempt that merely ran out of
    // its time-out goes on to the next. There is no pause between attempts; the default time-outs
    // add up to 2 + 5 + 10 + 15 = 32 seconds.
    if (!fetched.error().As<retryableOpenCodeModelsFetchError>() || ctx.Done()) return fetched;
    last = fetched.error();
  }
  return Unexpected(Error::Wrap(fmt::format("fetch Ridu models failed after {} attempt(s)", timeouts.size()), *last));
}

std::optional<std::string> lastGoodOpenCodeModelsPath(const agent::RuntimeConfig& config) {
  if (IsBlank(config.RuntimeKey) || IsBlank(config.RiduURL)) return std::nullopt;
  auto dir = config::DirPath();
  if (!dir) return std::nullopt;
  // The name is built from digests, so neither the key nor the URL appears in it, and changing
  // either one leads to another file. Trailing slashes are trimmed first so that they do not split
  // the cache.
  std::string keyDigest = HexDigest(SHA256(config.RuntimeKey));
  std::string name = HexDigest(SHA256(keyDigest + ":" + TrimRight(config.RiduURL, '/')));
  return JoinPath(JoinPath(*dir, "ridu-models"), name + ".json");
}

// `raw` is placed into the record as it stands, so it must already be valid JSON.
// fetchOpenCodeModels meets this by saving only an answer that has parsed. Directory and file are
// created for the owner alone.
void saveLastGoodOpenCodeModels(const std::string& path, std::string_view raw,
                                std::chrono::system_clock::time_point fetchedAt) {
  if (raw.empty()) return;
  if (!MkdirAll(DirName(path), 0700)) return;
  std::string record = "{\"fetched_at\":" + Json(FormatRFC3339(Timestamp::FromSystem(fetchedAt))).dump() +
                       ",\"response\":" + std::string(raw) + "}";
  (void)WriteFileAtomic(path, record, 0600, ".ridu-models-*", "ridu models");
}

// Each problem, from an unreadable file to a stale or invalid record, gives the same empty result,
// so the caller can simply fall back to its own fetch error.
std::optional<lastGoodOpenCodeModels> loadLastGoodOpenCodeModels(const std::string& path,
                                                                 std::chrono::system_clock::time_point now) {
  auto fd = OpenForInspection(path);
  if (!fd) return std::nullopt;
  auto raw = ReadAtMost(fd->get(), path, kLastGoodFileMaxBytes);
  if (!raw) return std::nullopt;
  auto doc = ParseJSON(*raw);
  if (!doc || !doc->is_object() || !(*doc)["fetched_at"].is_string() || !doc->contains("response")) return std::nullopt;
  auto fetchedAt = ParseRFC3339((*doc)["fetched_at"].get<std::string>());
  if (!fetchedAt || isZeroTime(*fetchedAt)) return std::nullopt;
  // A fetch time in the future, as after the clock was set back, counts as age zero. A copy aged
  // exactly seven days is still accepted, because the test below is strictly greater.
  auto age = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       now - fetchedAt->ToSystem()));
  if (age > kLastGoodModelsMaxAge) return std::nullopt;
  // Parsed again under the current rules, so a record that no longer meets them is ignored.
  auto catalog = parseOpenCodeModelsResponse((*doc)["response"].dump());
  if (!catalog) return std::nullopt;
  return lastGoodOpenCodeModels{std::move(*catalog), age};
}

Result<ModelCatalog> fetchOpenCodeModels(const Context& ctx, HTTPClient& http, const agent::RuntimeConfig& config,
                                         const modelCatalogFetchOptions& options) {
  auto path = lastGoodOpenCodeModelsPath(config);
  auto fetched = fetchOpenCodeModelsDataWithTimeouts(ctx, http, config, options.timeouts);
  if (fetched) {
    if (path) saveLastGoodOpenCodeModels(*path, fetched->raw, options.now());
    return std::move(fetched->catalog);
  }
  // The stored copy is used only for a transient failure, with the caller still waiting and a path
  // known. A final error, such as an account without models, must not be hidden behind an old
  // catalog. After the last attempt the marker sits inside a wrapping error, and As<>() has to
  // find it there.
  if (!fetched.error().As<retryableOpenCodeModelsFetchError>() || ctx.Done() || !path) return Unexpected(fetched.error());
  auto cached = loadLastGoodOpenCodeModels(*path, options.now());
  // Reports why the fetch failed, not why the stored copy could not be used.
  if (!cached) return Unexpected(fetched.error());
  // Recorded only when the stored copy stands in for a live answer, with its age and the kind of
  // failure.
  agent::TraceSpan span = agent::startTraceSpan(
      config.Tracing, "zuv.cli.ridu_models_last_good",
      {{"zuv.ridu_models.cache_age_seconds", std::chrono::duration_cast<std::chrono::seconds>(cached->age).count()},
       {"zuv.ridu_models.fetch_error_kind", modelCatalogCauseKind(&fetched.error())}});
  span.end(agent::kTraceStatusOK, "");
  return std::move(cached->catalog);
}

// Typed causes are tried before message text, since they are more exact. A network failure of kind
// kOther leaves the switch and is still tested for a time-out and for the known phrases.
std::string modelCatalogCauseKind(const Error* err) {
  if (!err) return "";
  if (const NetworkFailure* failure = err->As<NetworkFailure>()) {
    switch (failure->kind) {
      case NetworkFailureKind::kProxy: return "proxy";
      case NetworkFailureKind::kDNS: return "dns";
      case NetworkFailureKind::kTLS: return "tls";
      case NetworkFailureKind::kConnectionRefused: return "connect_refused";
      case NetworkFailureKind::kConnectionReset: return "connection_reset";
      case NetworkFailureKind::kConnectionClosed: return "connection_closed";
      case NetworkFailureKind::kOther: break;
    }
  }
  if (err->Is(ErrorCode::kDeadlineExceeded) || err->As<HttpIdleTimeout>()) return "timeout";
  // This phrase and the next one are matched against messages built in fetchOpenCodeModelsOnce,
  // decodeError and parseOpenCodeModelsResponse; rewording them there changes the kind reported
  // here.
  if (err->Message().find("unexpected status") != std::string::npos) return "http_status";
  if (err->Message().find("decode Ridu models response") != std::string::npos) return "bad_response";
  return "other";
}

std::string modelCatalogCause(const Error& err, std::string_view runtimeKey) {
  static const RE2 kURLUserInfo(R"re((?i)([a-z][a-z0-9+.-]*://)[^/@\s"]+@)re");
  static const RE2 kBearer(R"re((?i)bearer\s+\S+)re");
  std::string text = err.Message();
  // All masking comes before the cut at the end: a key or token sliced by the cut might no longer
  // match and would leave a part of itself in the text.
  text = ReplaceAll(std::move(text), runtimeKey, "<redacted>");
  // Group 1 keeps the scheme and "://", and what stands between that and the "@" is masked.
  RE2::GlobalReplace(&text, kURLUserInfo, "\\1<redacted>@");
  // Matches in any letter case. Text that already reads "Bearer <redacted>" matches again and
  // comes out the same.
  RE2::GlobalReplace(&text, kBearer, "Bearer <redacted>");
  // The ellipsis is added after the cut and takes three more bytes in UTF-8.
  if (text.size() > size_t(kModelCatalogCauseBytes)) text = agent::truncateUTF8(text, kModelCatalogCauseBytes) + "…";
  return text;
}

}  // namespace ravo::opencode
