/*
 * Pulls several resources in one run and reports on each of them. The input JSON is read from one
 * of two options, decoded, then normalized and checked as a whole, so a bad request stops the
 * batch before any transfer. After that one hub client and one blob cache serve a single batch
 * call, whose results are matched to the requests by position. Much of the code guards one rule:
 * no two destinations may be the same directory or lie inside each other, even on a file system
 * that treats differently spelled names as equal.
 */
#include "commands/resource_pull_batch.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "client/api_error.h"
#include "client/raw_record.h"
#include "commands/collab.h"
#include "commands/control.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "resource/blob_cache.h"
#include "resource/derivation.h"
#include "resource/hub.h"
#include "resource/materialize.h"
#include "resource/materialize_batch.h"

namespace ravo::commands {
namespace {

constexpr const char* kPullBatchLongHelp =
    "Resolve and materialize several resources in one process. Manifests share one union of blob downloads, so "
    "identical content is authorized and transferred once. Results are reported per request; an item failure does "
    "not discard unrelated successful items.";

// A missing `requests` member yields an empty list rather than an error here;
// validateResourcePullBatchRequests rejects it later. One item that fails to decode fails the
// whole input.
Result<std::vector<resourcePullBatchRequest>> decodeRequests(const std::string& text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Unexpected(parsed.error());
  RAVO_ASSIGN_OR_RETURN(JsonObjectReader input, JsonObjectReader::Open(*parsed, "resourcePullBatchInput"));
  std::vector<resourcePullBatchRequest> requests;
  const Json* list = input.Member("requests");
  if (!list) return requests;
  if (!list->is_array())
    return Failf("cannot unmarshal {} into field resourcePullBatchInput.requests of type array", JsonTypeName(*list));
  requests.reserve(list->size());
  for (const Json& item : *list) {
    RAVO_ASSIGN_OR_RETURN(JsonObjectReader r, JsonObjectReader::Open(item, "resourcePullBatchRequest"));
    resourcePullBatchRequest request;
    RAVO_TRY(r.String("key", request.key));
    RAVO_TRY(r.String("kind", request.kind));
    RAVO_TRY(r.String("resourceId", request.resourceID));
    RAVO_TRY(r.String("dir", request.dir));
    RAVO_TRY(r.String("ref", request.ref));
    requests.push_back(std::move(request));
  }
  return requests;
}

std::string itemResult(const resourcePullBatchRequest& request, const resource::MaterializeRefBatchResult& result) {
  client::JsonTextObject out;
  out.String("key", request.key).Bool("ok", !result.Err).String("kind", request.kind);
  out.String("resourceId", request.resourceID).String("ref", request.ref).String("dir", request.dir);
  // Members without a value are left out instead of being written as 0 or an empty string, so a
  // reader must treat them as optional.
  if (!result.Err) {
    const auto& m = result.Materialized;
    if (m.Version != 0) out.Int("version", m.Version);
    if (!m.VersionID.empty()) out.String("versionId", m.VersionID);
    if (!m.ManifestDigest.empty()) out.String("manifestDigest", m.ManifestDigest);
  } else {
    if (!result.Err->Message().empty()) out.String("error", result.Err->Message());
    // Only an error that carries an API error with a code gets `errorCode`; local failures have
    // just the message.
    if (const auto* api = result.Err->As<client::APIError>(); api && !api->Code.empty())
      out.String("errorCode", api->Code);
  }
  return out.Done();
}

// The nearest directory that exists at or above the part two paths share:
// where names that tell them apart are, or will be, made.
std::string existingCommonAncestor(const std::string& a, const std::string& b) {
  // For /w/Skills/x and /w/skills/y the walk starts at /w/Skills, which is no prefix of the second
  // path, and stops at /w. The check for a following slash keeps /w/ab from passing as a parent of
  // /w/abc.
  std::string dir = DirName(a);
  while (dir != "/" && !(b.size() > dir.size() && b.compare(0, dir.size(), dir) == 0 && b[dir.size()] == '/'))
    dir = DirName(dir);
  // The shared directory may not have been created yet, so the walk goes on upwards until stat
  // finds a directory, ending at the root at the latest.
  struct stat st;
  while (dir != "/" && !(::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) dir = DirName(dir);
  return dir;
}

// Whether two destinations that differ as written still overlap where their
// file system folds letter case or normalisation ("Skills" and "skills" are
// one directory on a Mac). A file system that cannot be asked is taken to
// fold: two items must never be swapped into one directory.
bool foldedPathsOverlap(const std::string& a, const std::string& b, const NameFoldingProbe& probe) {
  const resource::NameFolding all{true, true};
  // Paths that stay apart under the widest folding cannot meet under a narrower one, so most pairs
  // end here without touching the file system.
  if (!pathsOverlap(resource::FoldName(a, all), resource::FoldName(b, all))) return false;
  std::string ancestor = existingCommonAncestor(a, b);
  // Full folding stays in force if the directory cannot be opened or the probe fails, and the pair
  // then counts as overlapping.
  resource::NameFolding folding = all;
  if (Fd dir(::open(ancestor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
    auto probed = probe ? probe(dir.get(), ancestor) : resource::ProbeNameFolding(dir.get(), ancestor);
    if (probed) folding = *probed;
  }
  // With /w/Skills and /w/skills this second comparison decides: they overlap if the probe reports
  // case folding, and stay separate if it reports none.
  return pathsOverlap(resource::FoldName(a, folding), resource::FoldName(b, folding));
}

}  // namespace

bool pathsOverlap(const std::string& a, const std::string& b) {
  auto within = [](const std::string& root, const std::string& path) {
    // The root needs its own case, because the test below looks for a slash right after the prefix
    // and "/" already ends in one.
    if (path == root || root == "/") return true;
    // Comparing the next character as well keeps /a/b and /a/bc apart. This relies on both paths
    // being clean, without a trailing slash.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
  };
  return within(a, b) || within(b, a);
}

Result<std::vector<resourcePullBatchRequest>> readResourcePullBatchInput(const Context& ctx,
                                                                         const Dependencies& deps,
                                                                         const resourcePullBatchParams& params) {
  // Trimming first means an option holding only blanks counts as not given, both for the required
  // check and for the exclusive one.
  std::string inline_ = Trim(params.requestsJSON);
  std::string file = Trim(params.requestsFile);
  if (inline_.empty() && file.empty()) return Fail("--requests-json or --requests-file is required");
  if (!inline_.empty() && !file.empty()) return Fail("--requests-json and --requests-file are mutually exclusive");
  std::string text = inline_;
  if (!file.empty()) {
    auto read = readCollabInput(ctx, deps, file);
    if (!read) return Wrapped("read resource pull batch JSON", read.error());
    text = std::move(*read);
  }
  auto requests = decodeRequests(text);
  if (!requests) return Wrapped("parse resource pull batch JSON", requests.error());
  return requests;
}

// Changes `requests` in place, and may leave them partly normalized when it fails. Indexes in the
// messages count from zero.
Status validateResourcePullBatchRequests(std::vector<resourcePullBatchRequest>& requests,
                                         const NameFoldingProbe& probe) {
  if (requests.empty()) return Fail("resource pull batch requires at least one request");
  if (requests.size() > kMaxResourcePullBatchRequests)
    return Failf("resource pull batch contains {} requests; maximum is {}", requests.size(),
                 kMaxResourcePullBatchRequests);
  std::set<std::string> keys;
  for (size_t i = 0; i < requests.size(); ++i) {
    auto& r = requests[i];
    r.key = Trim(r.key);
    r.kind = Trim(r.kind);
    r.resourceID = Trim(r.resourceID);
    r.dir = Trim(r.dir);
    r.ref = Trim(r.ref);
    if (r.ref.empty()) r.ref = "latest";
    if (r.key.empty()) return Failf("requests[{}].key is required", i);
    if (r.kind.empty()) return Failf("requests[{}].kind is required", i);
    if (r.resourceID.empty()) return Failf("requests[{}].resourceId is required", i);
    if (r.dir.empty()) return Failf("requests[{}].dir is required", i);
    // Keys are compared after trimming, so "a" and " a" collide. Unique keys let a caller match
    // each reported item to its request.
    if (!keys.insert(r.key).second) return Failf("resource pull batch contains duplicate key {}", Quote(r.key));
    auto absolute = resource::AbsolutePath(r.dir);
    if (!absolute) return Wrapped(fmt::format("resolve requests[{}].dir", i), absolute.error());
    r.dir = std::move(*absolute);
  }
  // Needs the finished loop above, since every directory must be absolute before it is compared.
  // At the limit of 128 requests this makes 8128 pairs; the plain text test runs first, and
  // folding is considered only if it finds no overlap.
  for (size_t i = 0; i < requests.size(); ++i)
    for (size_t j = i + 1; j < requests.size(); ++j)
      if (pathsOverlap(requests[i].dir, requests[j].dir) ||
          foldedPathsOverlap(requests[i].dir, requests[j].dir, probe))
        return Failf("resource pull batch destinations overlap: {} and {}", requests[i].dir, requests[j].dir);
  return {};
}

Status runResourcePullBatch(const Context& ctx, const Dependencies& deps, const resourcePullBatchParams& params) {
  RAVO_ASSIGN_OR_RETURN(std::vector<resourcePullBatchRequest> requests,
                        readResourcePullBatchInput(ctx, deps, params));
  // No probe is passed, so the real file system is asked how it compares names.
  RAVO_TRY(validateResourcePullBatchRequests(requests));
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  resource::ClientHub hub(workspaceScopedClient(profile.APIURL, deps));
  RAVO_ASSIGN_OR_RETURN(std::optional<resource::BlobCache> cache, resource::resourceBlobCache());

  resource::MaterializeOptions options;
  // Points into the local `cache`, which therefore has to stay alive until the batch call returns.
  if (cache) options.Cache = &*cache;
  options.Notice = [&deps](const std::string& line) { *deps.Stderr << line << "\n" << std::flush; };
  std::vector<resource::MaterializeRefRequest> batch;
  batch.reserve(requests.size());
  // The order must match `requests`, because results are read back by index. The kind is not sent
  // along; it is only echoed in the JSON items.
  for (const auto& r : requests) batch.push_back({r.resourceID, r.ref, r.dir});
  auto results = resource::MaterializeRefsBatch(ctx, hub, profile.ControlKey, batch, options);

  size_t succeeded = 0, failed = 0;
  std::string items = "[";
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    const auto& result = results[i];
    if (result.Err) {
      ++failed;
    } else {
      ++succeeded;
      // A failure to record the derivation is a warning only; the item has been materialized and
      // stays counted as succeeded.
      if (auto saved = resource::saveResourceDerivation(profile.APIURL, r.resourceID, r.ref, r.dir,
                                                        result.Materialized.VersionID,
                                                        result.Materialized.ManifestDigest,
                                                        resource::kDerivationSourcePull,
                                                        deps.Now ? deps.Now() : std::chrono::system_clock::now());
          !saved)
        *deps.Stderr << "warning: could not record local derivation state for " << EscapeControls(r.key) << ": "
                     << EscapeControls(saved.error().Message()) << "\n"
                     << std::flush;
    }
    // In JSON mode items are collected and printed as one document after the loop, and a failed
    // item is reported there rather than as a line on standard error.
    if (params.asJSON) {
      items += (i ? "," : "") + itemResult(r, result);
    } else if (result.Err) {
      *deps.Stderr << "Failed to pull " << EscapeControls(r.resourceID) << ": "
                   << EscapeControls(result.Err->Message()) << "\n"
                   << std::flush;
    } else {
      *deps.Stdout << fmt::format("Pulled {} (ref {}) into {}\n", EscapeControls(r.resourceID),
                                  EscapeControls(r.ref), EscapeControls(r.dir))
                   << std::flush;
    }
  }
  if (params.asJSON) {
    client::JsonTextObject out;
    out.Raw("results", items + "]").Int("succeeded", int64_t(succeeded)).Int("failed", int64_t(failed));
    *deps.Stdout << out.Done() << "\n" << std::flush;
    // Item failures do not fail the command in JSON mode; a caller has to look at `failed` or at
    // each item's `ok`.
    return {};
  }
  // In text mode the error comes only after every item has been reported, so one failure does not
  // hide the others.
  if (failed > 0) return Failf("{} resource pulls failed", failed);
  return {};
}

std::unique_ptr<Command> newResourcePullBatchCommand(const Dependencies& deps) {
  auto cmd = NewCommand("pull-batch", "Materialize several resource refs in one cache-aware transfer");
  cmd->longHelp = kPullBatchLongHelp;
  // Shared with the run closure because the parser writes to these fields after this function has
  // returned.
  auto params = std::make_shared<resourcePullBatchParams>();
  CLI::App& app = *cmd->app;
  app.add_option("--requests-json", params->requestsJSON, "batch request JSON object");
  app.add_option("--requests-file", params->requestsFile, "read batch request JSON from a file, or - for stdin");
  app.add_flag("--json", params->asJSON, "output machine-readable per-item results");
  ExpectExactArgs(app, {});
  cmd->run = [deps, params](const Context& ctx) { return runResourcePullBatch(ctx, deps, *params); };
  return cmd;
}

}  // namespace ravo::commands
