/*
 * Brings one published version of a team project into a staging directory, or with authorizeOnly
 * just reports what may be pulled. runTeamProjectsPull checks the request; pullIntoStage then
 * validates the directory, opens the session, obtains a plan, materialises the tree and exchanges
 * the plan's binding for a receipt. Freshness is tested on the plan when it arrives and again just
 * before staging, and then on the receipt. One stage object is carried from validation to the end,
 * and success is reported only after it has been revalidated.
 */
#include "commands/team_projects_pull.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <vector>

#include "resource/team_project_pull.h"
#include "commands/control.h"
#include "commands/output_line.h"
#include "commands/resource_pull.h"
#include "core/json.h"
#include "core/text.h"
#include "resource/authorized_pull_stage.h"
#include "resource/blob_cache.h"
#include "resource/hub.h"
#include "resource/materialize.h"

namespace ravo::commands {
namespace {

using resource::TeamProjectPullAuthorization;

constexpr const char* kWorkspaceRequired = "RAVO_WORKSPACE_ID is required for team project pull";

std::chrono::system_clock::time_point Now(const Dependencies& deps) {
  return deps.Now ? deps.Now() : std::chrono::system_clock::now();
}

// What the checked request asks for.
struct pullRequest {
  std::string projectID;
  std::string ref;
  // runTeamProjectsPull refuses a negative value before passing the request on, so 0 is the lowest
  // version that can be asked for.
  int64_t expectedVersion = 0;
};

// The signed-in profile and the client scoped to the pull's workspace.
struct pullSession {
  controlProfile profile;
  client::Client client;
  std::string workspaceID;
};

Result<pullSession> openPullSession(const Dependencies& deps, resourcePullProfiler* profiler) {
  // A missing workspace fails here, before the profile is read. The id is kept in the session
  // because the plan is validated against it later.
  std::string workspaceID = resolveWorkspaceID("");
  if (workspaceID.empty()) return Fail(kWorkspaceRequired);
  RAVO_ASSIGN_OR_RETURN(workspaceSession s,
                        timedPhase(profiler, "load_profile", [&] { return openWorkspaceSession(deps); }));
  // The observer holds a bare pointer, so the profiler must outlive the client. It does:
  // runTeamProjectsPull owns it, and the session ends inside pullIntoStage.
  if (profiler)
    s.client = s.client.WithResourceTransferObserver(
        [profiler](const client::ResourceTransferObservation& o) { profiler->record(o.Name, o.Duration); });
  return pullSession{std::move(s.profile), std::move(s.client), std::move(workspaceID)};
}

Status checkPlanFresh(const Dependencies& deps, const TeamProjectPullAuthorization& plan) {
  if (auto fresh = resource::validateFreshPullAuthorization(plan, Now(deps)); !fresh)
    return Wrapped("stale team project pull plan", fresh.error());
  return {};
}

// The pull plan, held against the request and the clock.
Result<TeamProjectPullAuthorization> authorizedPlan(const Context& ctx, const Dependencies& deps,
                                                    const pullSession& s, const pullRequest& request,
                                                    resourcePullProfiler* profiler) {
  auto plan = timedPhase(profiler, "pull_plan", [&] {
    return resource::GetTeamProjectPullPlan(ctx, s.client, s.profile.ControlKey, request.projectID,
                                          request.expectedVersion, request.ref);
  });
  if (!plan) return Wrapped("authorize team project pull", plan.error());
  // The workspace is not an argument of the plan call above, yet it is checked in the answer
  // together with the project, ref and version that were.
  if (auto valid = resource::validateTeamProjectPullAuthorization(
          *plan, {request.projectID, request.ref, request.expectedVersion, s.workspaceID});
      !valid)
    return Wrapped("invalid team project pull plan", valid.error());
  RAVO_TRY(checkPlanFresh(deps, *plan));
  return plan;
}

// Each blob through the plan's own presigned download; when that fails
// while the pull is still live, or the plan has none for it, through the
// hub's per-blob authorisation.
resource::BlobDownloader planDownloader(resource::ClientHub& hub, const std::string& controlKey,
                                        std::vector<resource::PreparedDownload> downloads) {
  // Held by shared pointer so that copies of the returned closure use one table instead of
  // duplicating it. The hub is captured by reference and must outlive the closure.
  auto prepared = std::make_shared<std::map<std::string, resource::PreparedDownload>>();
  // The key is copied before `d` is moved into the value, because a pair builds its first member
  // first. If two downloads carry the same digest, emplace keeps the earlier one.
  for (auto& d : downloads) prepared->emplace(d.Digest, std::move(d));
  return [&hub, controlKey, prepared](const Context& ctx, const std::string& digest,
                                      const std::string& destination) -> Status {
    if (auto it = prepared->find(digest); it != prepared->end()) {
      auto downloaded = hub.DownloadPreparedBlobToFile(ctx, it->second, digest, destination);
      // With the context done, the failure is returned as it stands, since the second route would
      // run under the same ended context.
      if (downloaded || ctx.Done()) return downloaded;
    }
    return hub.DownloadBlobToFile(ctx, controlKey, digest, destination);
  };
}

// Stages the plan's version into the validated stage and has the platform
// confirm it; returns the receipt. The plan's manifest and downloads are
// handed on to the materialiser (a large tree is not held twice).
Result<TeamProjectPullAuthorization> stageAndConfirm(const Context& ctx, const Dependencies& deps,
                                                     const pullSession& s, TeamProjectPullAuthorization& plan,
                                                     resource::authorizedPullStage& stage,
                                                     resourcePullProfiler* profiler) {
  RAVO_ASSIGN_OR_RETURN(std::optional<resource::BlobCache> cache,
                        timedPhase(profiler, "resolve_cache", resource::resourceBlobCache));
  resource::ClientHub hub(s.client);
  resource::MaterializeOptions options;
  // Points into the local optional, so `cache` has to stay in scope until materialising ends.
  // Without a cache the option keeps its default.
  if (cache) options.Cache = &*cache;
  options.Manifest = std::move(plan.Manifest);
  // Leaves the plan plainly without a manifest, whatever the move left behind. The entry count
  // must therefore be taken before this function is called, as pullIntoStage does.
  plan.Manifest.reset();
  options.DownloadBlobToFile = planDownloader(hub, s.profile.ControlKey, std::move(plan.Downloads));
  plan.Downloads.clear();
  // Makes the same check as BeforeReplace but drops the stat it yields, because this hook reports
  // only success or failure.
  options.BeforeStage = [&stage](const std::string& destination) -> Status {
    RAVO_TRY(stage.revalidateBeforeReplace(destination));
    return {};
  };
  // The identity comes from the stat of this very check rather than a second lookup, so it
  // describes the directory that passed.
  options.BeforeReplace = [&stage](const std::string& destination) -> Result<std::optional<resource::FileIdentity>> {
    RAVO_ASSIGN_OR_RETURN(struct stat st, stage.revalidateBeforeReplace(destination));
    return std::optional<resource::FileIdentity>(resource::FileIdentity::Of(st));
  };
  // Gives the stage object the stat of the directory now in place; pullIntoStage later asks that
  // same object to revalidate the stage or, after a failure, to remove it.
  options.AfterReplace = [&stage](const struct stat& replaced) { stage.adoptReplaced(replaced); };
  // Notices go to standard error, which keeps standard output to the single result line.
  options.Notice = [&deps](const std::string& line) { *deps.Stderr << line << "\n" << std::flush; };
  if (profiler)
    options.Observe = [profiler](const resource::MaterializeObservation& o) { profiler->record(o.Name, o.Duration); };

  RAVO_TRY(checkPlanFresh(deps, plan));
  if (auto staged = resource::MaterializeTreeWithOptions(ctx, hub, s.profile.ControlKey, plan.ManifestDigest,
                                                         stage.stageDir, options);
      !staged)
    return Wrapped("stage team project", staged.error());

  // Uses the plan's project id and binding, so these must survive the hand-over above; only the
  // manifest and the downloads were given away.
  auto receipt = timedPhase(profiler, "pull_receipt", [&] {
    return resource::GetTeamProjectPullReceipt(ctx, s.client, s.profile.ControlKey, plan.ProjectID, plan.Binding());
  });
  if (!receipt) return Wrapped("revalidate team project pull", receipt.error());
  if (auto matching = resource::validateMatchingPullReceipt(plan, *receipt); !matching)
    return Wrapped("invalid team project pull receipt", matching.error());
  // The clock is read anew and held against the receipt, not the plan. A plan that runs out during
  // a long download is not tested again here; the receipt has to be fresh in its own right.
  if (auto fresh = resource::validateFreshPullAuthorization(*receipt, Now(deps)); !fresh)
    return Wrapped("stale team project pull receipt", fresh.error());
  return receipt;
}

// `entryCount`: the entries of the plan's manifest, when it carried one.
Status writeStagedResult(const Dependencies& deps, const std::string& projectID, std::optional<int64_t> entryCount,
                         TeamProjectPullAuthorization receipt, bool asJSON) {
  if (asJSON) {
    // Sets the count on this function's own copy of the receipt, replacing whatever it carried. An
    // absent count replaces it as well.
    receipt.ManifestEntryCount = entryCount;
    if (auto written = writeOutputLine(*deps.Stdout, EncodeJSON(resource::EncodeTeamProjectPullAuthorization(receipt)));
        !written)
      return Wrapped("write team project pull receipt", written.error());
    return {};
  }
  if (auto written = writeOutputLine(*deps.Stdout, fmt::format("Staged {} version {} for authorized promotion",
                                                               projectID, receipt.Version));
      !written)
    return Wrapped("write team project pull result", written.error());
  return {};
}

// The full pull, from the validated stage to the output. Any failure after
// the stage was validated removes the stage when it is still the pull's own.
Status pullIntoStage(const Context& ctx, const Dependencies& deps, const teamProjectsPullParams& params,
                     const pullRequest& request, resourcePullProfiler* profiler) {
  // This stays outside the lambda below on purpose: a directory that fails validation returns from
  // here and never reaches the removal step.
  RAVO_ASSIGN_OR_RETURN(resource::authorizedPullStage stage, timedPhase(profiler, "validate_stage", [&] {
                          return resource::validateAuthorizedPullStage(params.stageDir, params.liveDir);
                        }));
  // The lambda turns its many early returns into one Status, so a failed session, plan, download
  // or write all meet the same cleanup.
  auto pulled = [&]() -> Status {
    RAVO_ASSIGN_OR_RETURN(pullSession s, openPullSession(deps, profiler));
    RAVO_ASSIGN_OR_RETURN(TeamProjectPullAuthorization plan, authorizedPlan(ctx, deps, s, request, profiler));
    std::optional<int64_t> entryCount;
    // Without a manifest the count stays absent, which is not the same as 0, the count of a
    // manifest with no entries.
    if (plan.Manifest) entryCount = int64_t(plan.Manifest->Entries.size());
    RAVO_ASSIGN_OR_RETURN(TeamProjectPullAuthorization receipt, stageAndConfirm(ctx, deps, s, plan, stage, profiler));
    // Comes before the output, so a stage that fails this last check is never announced as staged.
    if (auto staged = stage.revalidateStaged(); !staged) return Wrapped("verify staged team project", staged.error());
    return writeStagedResult(deps, request.projectID, entryCount, std::move(receipt), params.asJSON);
  }();
  if (pulled) return {};
  // If removal fails as well, both errors are joined, so the cause of the failed pull is not
  // hidden by the cleanup error.
  if (auto removed = stage.removeIfOwned(); !removed)
    return Unexpected(Error::Join({pulled.error(), Error::Wrap("remove failed team project stage", removed.error())}));
  return pulled;
}

Status runTeamProjectsPullAuthorizeOnly(const Context& ctx, const Dependencies& deps, const pullRequest& request,
                                        bool asJSON) {
  RAVO_ASSIGN_OR_RETURN(pullSession s, openPullSession(deps, nullptr));
  RAVO_ASSIGN_OR_RETURN(TeamProjectPullAuthorization plan, authorizedPlan(ctx, deps, s, request, nullptr));
  // Only a manifest that names the authorised digest is counted.
  auto countOf = [&](const resource::Manifest& manifest) -> std::optional<int64_t> {
    if (manifest.Digest != plan.ManifestDigest) return std::nullopt;
    return int64_t(manifest.Entries.size());
  };
  std::optional<int64_t> entryCount;
  // A manifest in the plan settles the matter: if its digest differs, the count stays absent and
  // no second manifest is fetched.
  if (plan.Manifest) {
    entryCount = countOf(*plan.Manifest);
  } else if (resource::validateFreshPullAuthorization(plan, Now(deps))) {
    // The count is a courtesy: without it the authorisation still stands.
    if (auto manifest = resource::GetManifest(ctx, s.client, s.profile.ControlKey, plan.ManifestDigest))
      entryCount = countOf(*manifest);
  }
  // The plan itself is not shown, only what it authorises: its manifest
  // goes rather than being copied.
  TeamProjectPullAuthorization out = std::move(plan);
  // The plan has been moved from, and countOf reads it by reference, so no count can be taken
  // after this point.
  out.Manifest.reset();
  out.Downloads.clear();
  // The count is ours to fill in: one the platform sent along is not shown.
  out.ManifestEntryCount = entryCount;
  if (asJSON) {
    if (auto written = writeOutputLine(*deps.Stdout, EncodeJSON(resource::EncodeTeamProjectPullAuthorization(out)));
        !written)
      return Wrapped("write team project pull authorization", written.error());
    return {};
  }
  // A missing count drops the parenthesis, while 0 is still shown. Project p1 at version 7 with 12
  // entries reads "Authorized p1 version 7 (12 manifest entries)".
  std::string line = out.ManifestEntryCount
                         ? fmt::format("Authorized {} version {} ({} manifest entries)", request.projectID,
                                       out.Version, *out.ManifestEntryCount)
                         : fmt::format("Authorized {} version {}", request.projectID, out.Version);
  if (auto written = writeOutputLine(*deps.Stdout, line); !written)
    return Wrapped("write team project pull result", written.error());
  return {};
}

}  // namespace

Status runTeamProjectsPull(const Context& ctx, const Dependencies& deps, const teamProjectsPullParams& params) {
  pullRequest request{Trim(params.projectID), Trim(params.ref), params.expectedVersion};
  if (request.projectID.empty()) return Fail("projectId is required");
  if (request.ref.empty()) return Fail("--ref is required");
  // Case matters but outer spaces do not: " published " was trimmed and passes, "Published" is
  // refused.
  if (request.ref != "published") return Fail("--ref must be published");
  if (request.expectedVersion < 0) return Fail("--expected-version must be non-negative");
  // Branches off before the profiler and the stage exist, so stageDir and liveDir are not read and
  // no profile is reported.
  if (params.authorizeOnly) return runTeamProjectsPullAuthorizeOnly(ctx, deps, request, params.asJSON);

  std::optional<resourcePullProfiler> profiler;
  if (resourcePullProfileEnabled()) profiler.emplace(Now(deps), "team-project", request.projectID, request.ref);
  Status pulled = pullIntoStage(ctx, deps, params, request, profiler ? &*profiler : nullptr);
  // Reported for failed pulls too, with the outcome passed along, and only after pullIntoStage has
  // finished any cleanup.
  if (profiler) *deps.Stderr << profiler->report(Now(deps), pulled.has_value()) << "\n" << std::flush;
  return pulled;
}

std::unique_ptr<Command> newTeamProjectsPullCommand(const Dependencies& deps) {
  auto params = std::make_shared<teamProjectsPullParams>();
  auto cmd = NewCommand("pull", "Stage one authorized team project version without touching its live tree");
  CLI::App& app = *cmd->app;
  CLI::Option* project = app.add_option("projectId", params->projectID, "team project id");
  CLI::Option* stage = app.add_option("stageDir", params->stageDir, "empty sibling directory to stage into");
  app.add_option("--ref", params->ref, "resource ref to stage")->default_str("published");
  app.add_option("--live-dir", params->liveDir, "live project directory used only to validate the sibling stage");
  // Taken as text and converted by ParseInt64Flag, hence the explicit INT type name for help. The
  // default string is also only for help: it does not run the callback or set expectedVersion.
  app.add_option_function<std::string>(
         "--expected-version",
         [params](const std::string& text) { params->expectedVersion = ParseInt64Flag("--expected-version", text); },
         "exact event version to stage")
      ->type_name("INT")
      ->default_str("-1");
  app.add_flag("--json", params->asJSON, "output the fresh authorization receipt as JSON");
  app.add_flag("--authorize-only", params->authorizeOnly,
               "authorize the exact version and report its manifest entry count without downloading content");
  // One argument is enough because --authorize-only needs no stageDir. A full pull without it
  // passes this count and is left to the stage validation.
  ExpectArgRange(app, {project, stage}, 1);
  cmd->run = [deps, params](const Context& ctx) {
    // A host that stops reading must show up as a failed write of the
    // result, which removes the staged tree like any other failure, not as
    // a signal that kills us with the tree left behind unreported.
    ::signal(SIGPIPE, SIG_IGN);
    return runTeamProjectsPull(ctx, deps, *params);
  };
  return cmd;
}

}  // namespace ravo::commands
