/*
 * Runs a single resource pull and prints its outcome. The command binds its arguments to a shared
 * parameter struct; runResourcePull trims the kind, id and ref, hands the work to pull and prints
 * the result. In between, pull loads the profile, builds the hub client, opens the blob cache,
 * materializes the tree and records where it came from. With profiling on, one profiler is passed
 * down by pointer, null otherwise, and gathers timings until the report is written after pull has
 * returned.
 */
#include "commands/resource_pull.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <vector>

#include "commands/control.h"
#include "core/json.h"
#include "core/text.h"
#include "resource/blob_cache.h"
#include "resource/derivation.h"
#include "resource/hub.h"
#include "resource/materialize.h"

namespace ravo::commands {
namespace {

constexpr const char* kPullLongHelp =
    "Resolve a ref to its version and materialize that version's tree into <dir>. Only file blobs are downloaded; a "
    "hardened join prevents hostile paths or symlink targets from escaping <dir>.";

// Milliseconds of a duration cut to whole microseconds. A whole number is
// written without a fraction, as a float would be printed by most encoders.
Json Milliseconds(std::chrono::nanoseconds d) {
  // The cut to microseconds comes before the whole-number test: 2,000,999 ns becomes 2000 and is
  // written as 2, while 1,500,000 ns becomes 1500 and is written as 1.5.
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (micros % 1000 == 0) return micros / 1000;
  return double(micros) / 1000.0;
}

std::string UTCTime(std::chrono::system_clock::time_point t) {
  return FormatRFC3339(Timestamp::FromSystem(t, /*local=*/false));
}

std::chrono::system_clock::time_point Now(const Dependencies& deps) {
  return deps.Now ? deps.Now() : std::chrono::system_clock::now();
}

// A failing step returns early from here to runResourcePull, which still writes the profile.
// `profiler` may be null, and then nothing is timed into it.
Result<resource::MaterializeRefResult> pull(const Context& ctx, const Dependencies& deps,
                                            const resourcePullParams& params, const std::string& resourceID,
                                            const std::string& ref, resourcePullProfiler* profiler) {
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, timedPhase(profiler, "load_profile", loadControlProfile));
  client::Client c = workspaceScopedClient(profile.APIURL, deps);
  // The observer has to be attached before the client is moved into the hub. It keeps a raw
  // pointer, which holds because the profiler lives in the caller's frame for the whole pull.
  if (profiler)
    c = c.WithResourceTransferObserver(
        [profiler](const client::ResourceTransferObservation& o) { profiler->record(o.Name, o.Duration); });
  resource::ClientHub hub(std::move(c));
  RAVO_ASSIGN_OR_RETURN(std::optional<resource::BlobCache> cache,
                        timedPhase(profiler, "resolve_cache", resource::resourceBlobCache));

  resource::MaterializeOptions options;
  // Only a pointer is handed over, so `cache` must outlive the materialize call below. Without a
  // cache the option keeps its default.
  if (cache) options.Cache = &*cache;
  options.Notice = [&deps](const std::string& line) { *deps.Stderr << line << "\n" << std::flush; };
  if (profiler) options.Observe = [profiler](const resource::MaterializeObservation& o) {
    profiler->record(o.Name, o.Duration);
  };
  auto result =
      resource::MaterializeRefWithResult(ctx, hub, profile.ControlKey, resourceID, ref, params.dir, options);
  if (!result) return Wrapped("pull resource", result.error());

  // The tree is already materialized at this point, so failing to record its origin only prints a
  // warning and the pull still counts as a success.
  if (auto saved = resource::saveResourceDerivation(profile.APIURL, resourceID, ref, params.dir, result->VersionID,
                                                    result->ManifestDigest, resource::kDerivationSourcePull,
                                                    Now(deps));
      !saved)
    *deps.Stderr << "warning: could not record local derivation state: " << EscapeControls(saved.error().Message())
                 << "\n"
                 << std::flush;
  return result;
}

}  // namespace

resourcePullProfiler::resourcePullProfiler(std::chrono::system_clock::time_point startedAt, std::string kind,
                                           std::string resource, std::string ref)
    : startedAt_(startedAt), kind_(std::move(kind)), resource_(std::move(resource)), ref_(std::move(ref)) {}

void resourcePullProfiler::record(const std::string& name, std::chrono::nanoseconds duration) {
  std::lock_guard lock(mu_);
  // The first observation of a name creates its aggregate and fixes its place in the report; later
  // ones only add to it. Observations of 3 ms and 5 ms give count 2, total 8 ms and max 5 ms.
  auto [it, inserted] = phases_.try_emplace(name);
  auto& phase = it->second;
  if (inserted) {
    phase.name = name;
    phase.sequence = sequence_++;
  }
  phase.count++;
  phase.total += duration;
  phase.max = std::max(phase.max, duration);
}

std::string resourcePullProfiler::report(std::chrono::system_clock::time_point finishedAt, bool success) const {
  std::vector<resourcePullPhaseAggregate> ordered;
  {
    // The lock covers just the copy; sorting and encoding then work on the snapshot without
    // holding up a recording thread.
    std::lock_guard lock(mu_);
    for (const auto& [name, phase] : phases_) ordered.push_back(phase);
  }
  // The map iterates by name, so the order in which phases first appeared is restored from their
  // sequence numbers.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  Json phases = Json::array();
  for (const auto& p : ordered)
    phases.push_back(
        Json{{"count", p.count}, {"maxMs", Milliseconds(p.max)}, {"name", p.name}, {"totalMs", Milliseconds(p.total)}});
  Json line = Json::object();
  line["event"] = "resource_pull_profile";
  line["finishedAt"] = UTCTime(finishedAt);
  line["kind"] = kind_;
  line["phases"] = std::move(phases);
  line["ref"] = ref_;
  line["resourceId"] = resource_;
  line["schemaVersion"] = 1;
  line["startedAt"] = UTCTime(startedAt_);
  line["success"] = success;
  // Elapsed time of the whole pull. Phases recorded by parallel workers can overlap, so their
  // totals need not add up to this figure.
  line["totalMs"] = Milliseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(finishedAt - startedAt_));
  return EncodeJSON(line);
}

bool resourcePullProfileEnabled() {
  std::string v = ToLower(Trim(Getenv("RAVO_RESOURCE_PULL_PROFILE")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

Status runResourcePull(const Context& ctx, const Dependencies& deps, const resourcePullParams& params) {
  std::string kind = Trim(params.kind);
  std::string resourceID = Trim(params.resourceID);
  if (resourceID.empty()) return Fail("resourceId is required");
  std::string ref = Trim(params.ref);
  // Catches a `--ref` given as blanks, which the option's default does not cover.
  if (ref.empty()) ref = "latest";

  std::optional<resourcePullProfiler> profiler;
  if (resourcePullProfileEnabled()) profiler.emplace(Now(deps), kind, resourceID, ref);
  // The result is kept rather than returned at once on failure, so that the profile below can
  // report either outcome.
  auto result = pull(ctx, deps, params, resourceID, ref, profiler ? &*profiler : nullptr);

  if (result) {
    if (params.asJSON) {
      Json out = Json::object();
      out["dir"] = params.dir;
      out["manifestDigest"] = result->ManifestDigest;
      out["ref"] = ref;
      out["resourceId"] = resourceID;
      out["version"] = result->Version;
      out["versionId"] = result->VersionID;
      *deps.Stdout << EncodeJSON(out) << "\n";
    } else {
      *deps.Stdout << fmt::format("Pulled {} (ref {}) into {}\n", resourceID, ref, params.dir);
    }
    *deps.Stdout << std::flush;
  }
  // Goes to standard error, which leaves standard output to the pull's own result.
  if (profiler) *deps.Stderr << profiler->report(Now(deps), result.has_value()) << "\n" << std::flush;
  if (!result) return Unexpected(result.error());
  return {};
}

std::unique_ptr<Command> newResourcePullCommand(const Dependencies& deps) {
  auto cmd = NewCommand("pull", "Materialize a resource ref into a directory");
  cmd->longHelp = kPullLongHelp;
  // The parser fills these fields after this function has returned, so the run closure shares
  // ownership of the struct to keep the bound references alive.
  auto params = std::make_shared<resourcePullParams>();
  CLI::App& app = *cmd->app;
  CLI::Option* kind = app.add_option("kind", params->kind, "resource kind");
  CLI::Option* resourceID = app.add_option("resourceId", params->resourceID, "resource id");
  CLI::Option* dir = app.add_option("dir", params->dir, "directory to materialize into");
  app.add_option("--ref", params->ref, "ref to materialize")->default_str("latest");
  app.add_flag("--json", params->asJSON, "output machine-readable JSON");
  ExpectExactArgs(app, {kind, resourceID, dir});
  cmd->run = [deps, params](const Context& ctx) { return runResourcePull(ctx, deps, *params); };
  return cmd;
}

}  // namespace ravo::commands
