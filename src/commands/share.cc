/*
 * Builds the `share` command group and the handlers behind its subcommands. Each constructor near
 * the end goes through shareCommand, which binds the command-line options to a parameter struct
 * and ties that struct to one handler. A handler trims its values and refuses missing ones before
 * it opens a workspace session, then makes one client call with the session's client and control
 * key. The answer goes to standard output as one JSON value under --json and otherwise as text,
 * and a failure is returned as the command's error. bind and resume share one implementation,
 * which also compares the answer with what was asked before reporting success.
 */
#include "commands/share.h"

#include <CLI/CLI.hpp>

#include "client/api_error.h"
#include "client/share.h"
#include "commands/control.h"
#include "commands/share_error.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::commands {
namespace {

using client::TrimShareText;

// Server text on a line of ours: never a line of its own, never a terminal control.
std::string Shown(std::string_view s) { return EscapeControls(s); }

// Whole lines in one write each: standard output is unbuffered.
void writeText(const Dependencies& deps, std::string_view text) { *deps.Stdout << text << std::flush; }
// The newline is joined to the encoded value first, so the value and its line end go out together
// in a single write and flush.
void writeJSON(const Dependencies& deps, const Json& value) { writeText(deps, EncodeJSON(value) + '\n'); }

// Gives a complete line, or an empty string when there is neither a URL nor a reason, so callers
// can append it without a check. A URL wins: with both a URL and Unavailable set, only the "Ridu:
// ..." line is shown.
std::string RiduLine(const client::ShareRidu& ridu) {
  if (!ridu.URL.empty()) return fmt::format("Ridu: {}\n", Shown(ridu.URL));
  if (ridu.Unavailable) return fmt::format("Ridu unavailable [{}]\n", Shown(ridu.Unavailable->Code));
  return {};
}

// Reduces a failed bind or resume call to one code for shareBindFailure. For example an API answer
// of 409 gives SHARE_GENERATION_MISMATCH, while 500 gives SHARE_BINDING_UNAVAILABLE.
const char* bindingCallFailureCode(const Error& err) {
  const client::APIError* api = err.As<client::APIError>();
  // An error that holds no APIError counts as status 0, which matches no case and so takes the
  // default code too.
  switch (api ? api->StatusCode : 0) {
    case 401: return "UNAUTHENTICATED";
    case 403: return "FORBIDDEN";
    case 404: return "SHARE_NOT_FOUND";
    case 409: return "SHARE_GENERATION_MISMATCH";
    default: return "SHARE_BINDING_UNAVAILABLE";
  }
}

}  // namespace

// Publishes through PublishBoundShare, whose answer holds both the share record and the Ridu
// result. Values are checked here in full because the parser lets a command line through that
// gives none of the flags.
Status runSharePublish(const Context& ctx, const Dependencies& deps, const sharePublishParams& params) {
  std::string resourceID = TrimShareText(params.resourceID);
  std::string projectID = TrimShareText(params.projectID);
  client::PublishShareInput input;
  input.Slug = TrimShareText(params.slug);
  input.SourceKey = TrimShareText(params.sourceKey);
  input.EntryPath = TrimShareText(params.entryPath);
  input.Name = TrimShareText(params.name);
  // The checks run in table order and stop at the first blank value: with both slug and name
  // missing, only "slug is required" is reported. The pairs hold pointers to the trimmed strings,
  // so a value of spaces counts as missing. Spelling out std::pair in the first entry fixes the
  // element type for the plain braces after it.
  for (auto [value, message] : {std::pair{&resourceID, "resourceId is required"},
                                {&projectID, "project-id is required"},
                                {&input.Slug, "slug is required"},
                                {&input.SourceKey, "source-key is required"},
                                {&input.EntryPath, "entry-path is required"},
                                {&input.Name, "name is required"}})
    if (value->empty()) return Fail(message);
  // Trimmed for this test alone: the client call below gets the path exactly as given, so spaces
  // at either end of a file name survive.
  if (TrimShareText(params.sourceFilePath).empty()) return Fail("source-file-path is required");
  std::string ref = TrimShareText(params.ref), versionID = TrimShareText(params.versionID);
  // The parser already refuses --ref together with --version-id. This test works on the trimmed
  // values, so a blank one counts as not given.
  if (!ref.empty() && !versionID.empty()) return Fail("ref and version-id are mutually exclusive");
  // Exactly one of VersionID and Ref is set here. With version-id "v3" the request has VersionID
  // "v3" and Ref is left alone; with neither given, Ref becomes "published".
  if (!versionID.empty())
    input.VersionID = versionID;
  else
    input.Ref = ref.empty() ? "published" : ref;
  // Comes after the checks, so bad input is refused without opening a session. A failure to open
  // one is returned as it is, not passed through shareRequestError.
  RAVO_ASSIGN_OR_RETURN(workspaceSession session, openWorkspaceSession(deps));

  auto bound = client::PublishBoundShare(ctx, session.client, session.profile.ControlKey, resourceID, projectID,
                                         params.sourceFilePath, input);
  // `bound` must be tested before the reference to its Share is taken below; that reference stays
  // valid because `bound` lives to the end of the function.
  if (!bound) return Unexpected(shareRequestError(deps, params.asJSON, "publish share", bound.error()));
  const client::ShareRecord& share = bound->Share;
  if (params.asJSON) {
    // The encoded record is the top level of the output, and status, receipt and the Ridu result
    // are added to that same object.
    Json out = client::EncodeShareRecord(share);
    out["status"] = "published";
    // Gathers the facts of this publication in one object. Its versionId comes from the record's
    // Snapshot, unlike the other four values, which are the share's own fields.
    Json receipt = Json::object();
    receipt["slug"] = share.Slug;
    receipt["publishedAt"] = share.PublishedAt;
    receipt["version"] = share.Version;
    receipt["versionId"] = share.Snapshot.VersionID;
    receipt["entryPath"] = share.EntryPath;
    out["receipt"] = std::move(receipt);
    // The Ridu result sits beside the share record in the answer, not inside it, so
    // EncodeShareRecord does not see it and it has to be added here.
    client::PutShareRidu(out, bound->Ridu);
    writeJSON(deps, out);
  } else {
    // One line, or two when RiduLine has something to say; joined first so that both go out in one
    // write.
    writeText(deps, fmt::format("Published share {} (version {})\n", Shown(share.Slug), share.Version) +
                        RiduLine(bound->Ridu));
  }
  return {};
}

// Looks a share up by resource id and slug. A missing argument is a plain failure; only a failed
// request goes through shareRequestError.
Status runShareGet(const Context& ctx, const Dependencies& deps, const shareGetParams& params) {
  std::string resourceID = TrimShareText(params.resourceID);
  if (resourceID.empty()) return Fail("resourceId is required");
  std::string slug = TrimShareText(params.slug);
  if (slug.empty()) return Fail("slug is required");
  RAVO_ASSIGN_OR_RETURN(workspaceSession session, openWorkspaceSession(deps));
  auto share = client::GetShare(ctx, session.client, session.profile.ControlKey, resourceID, slug);
  if (!share) return Unexpected(shareRequestError(deps, params.asJSON, "get share", share.error()));
  if (params.asJSON)
    writeJSON(deps, client::EncodeShareRecord(*share));
  else
    writeText(deps, fmt::format("Share {} (version {})\n", Shown(share->Slug), share->Version));
  return {};
}

// Reads one binding by project and slug. Missing values, a failed session and a failed request all
// go through shareRequestError under the same action name, so the caller gets each of them in the
// form that --json selects.
Status runShareStatus(const Context& ctx, const Dependencies& deps, const shareBindingParams& params) {
  constexpr const char* kAction = "get share binding";
  std::string projectID = TrimShareText(params.projectID), slug = TrimShareText(params.slug);
  if (projectID.empty() || slug.empty())
    return Unexpected(shareRequestError(deps, params.asJSON, kAction, Error("project-id and slug are required")));
  // Unpacked by hand and not with RAVO_ASSIGN_OR_RETURN, because the error has to pass through
  // shareRequestError first.
  auto session = openWorkspaceSession(deps);
  if (!session) return Unexpected(shareRequestError(deps, params.asJSON, kAction, session.error()));
  auto binding = client::GetShareBinding(ctx, session->client, session->profile.ControlKey, projectID, slug);
  if (!binding) return Unexpected(shareRequestError(deps, params.asJSON, kAction, binding.error()));
  if (params.asJSON)
    writeJSON(deps, client::EncodeShareBindingRecord(*binding));
  else
    writeText(deps, fmt::format("Share {}: {}\n", Shown(binding->Slug), Shown(binding->Status)) +
                        RiduLine(binding->Ridu));
  return {};
}

// Reads the bindings of a whole project. As in runShareStatus, each failure is reported through
// shareRequestError.
Status runShareProjectStatus(const Context& ctx, const Dependencies& deps, const shareProjectStatusParams& params) {
  constexpr const char* kAction = "get project share status";
  std::string projectID = TrimShareText(params.projectID);
  if (projectID.empty())
    return Unexpected(shareRequestError(deps, params.asJSON, kAction, Error("projectId is required")));
  auto session = openWorkspaceSession(deps);
  if (!session) return Unexpected(shareRequestError(deps, params.asJSON, kAction, session.error()));
  auto status = client::GetProjectShareStatus(ctx, session->client, session->profile.ControlKey, projectID);
  if (!status) return Unexpected(shareRequestError(deps, params.asJSON, kAction, status.error()));
  // The text form gives only the number of publications; their details are available through
  // --json. An empty list is a success and prints 0.
  if (params.asJSON)
    writeJSON(deps, client::EncodeProjectShareStatus(*status));
  else
    writeText(deps, fmt::format("Project {}: {} share bindings\n", Shown(status->ProjectID),
                                status->Publications.size()));
  return {};
}

// Stops a binding named by project and slug; no resource, version or file path is needed.
Status runShareStop(const Context& ctx, const Dependencies& deps, const shareBindingParams& params) {
  std::string slug = TrimShareText(params.slug);
  if (slug.empty()) return Fail("slug is required");
  std::string projectID = TrimShareText(params.projectID);
  if (projectID.empty()) return Fail("project-id is required");
  RAVO_ASSIGN_OR_RETURN(workspaceSession session, openWorkspaceSession(deps));
  auto status = client::StopShareBinding(ctx, session.client, session.profile.ControlKey, projectID, slug);
  if (!status) return Unexpected(shareRequestError(deps, params.asJSON, "stop share", status.error()));
  // The client call answers with a status alone, so the project id and slug printed are the
  // trimmed values that were sent.
  if (params.asJSON) {
    Json out = Json::object();
    out["projectId"] = projectID;
    out["slug"] = slug;
    out["status"] = *status;
    writeJSON(deps, out);
  } else {
    writeText(deps, fmt::format("Stopped share {}\n", Shown(slug)));
  }
  return {};
}

namespace {

// bind and resume: the same request, the same guard on the answer's
// identity; they differ in the message of a missing value and in what a
// matching answer that is not active means.
Status runRegisterBinding(const Context& ctx, const Dependencies& deps, const shareBindingParams& params,
                          bool resume) {
  // These trimmed values serve twice: they are sent as the request and later compared with the
  // answer, so both steps must use the same copies.
  client::RegisterShareBindingInput input;
  input.Slug = TrimShareText(params.slug);
  input.ProjectID = TrimShareText(params.projectID);
  input.ExpectedResourceID = TrimShareText(params.resourceID);
  input.ExpectedVersionID = TrimShareText(params.versionID);
  input.ExpectedVersion = params.version;
  // The path names a file whose name may begin or end with a space: it is
  // sent as given, and only a blank one is refused.
  input.SourceFilePath = params.sourceFilePath;
  // One message covers whatever is missing. The version must be above zero, so `--version 0` is
  // refused in the same way as a blank slug.
  if (input.Slug.empty() || input.ProjectID.empty() || input.ExpectedResourceID.empty() ||
      input.ExpectedVersionID.empty() || params.version <= 0 || TrimShareText(input.SourceFilePath).empty())
    return Fail(resume ? "slug, project-id, source-file-path, resource-id, positive version and version-id are required"
                       : "slug, project-id, resource-id, positive version and version-id are required");
  RAVO_ASSIGN_OR_RETURN(workspaceSession session, openWorkspaceSession(deps));

  // Only the chosen call is made. Both take the same input and give the same kind of result, which
  // lets one set of checks below serve either command.
  auto record = resume ? client::ResumeShareBinding(ctx, session.client, session.profile.ControlKey, input)
                       : client::CompleteShareBinding(ctx, session.client, session.profile.ControlKey, input);
  // Only the code goes on to shareBindFailure; the text of the call's own error is not passed
  // along.
  if (!record) return Unexpected(shareBindFailure(deps, params.asJSON, bindingCallFailureCode(record.error())));
  // The answer must name the very generation that was asked for. With version 7 requested, an
  // answer verified at version 6 fails here even if project, slug and version id all match.
  bool sameIdentity = record->VerifiedVersion == params.version && record->VerifiedVersionID == input.ExpectedVersionID &&
                      record->ProjectID == input.ProjectID && record->Slug == input.Slug;
  // Identity is tested before status, so a stopped record of another version gives the guard code
  // and not SHARE_BINDING_STOPPED. For resume, a matching record that is not active gets the guard
  // code as well.
  if (!sameIdentity || (resume && record->Status != "active"))
    return Unexpected(shareBindFailure(deps, params.asJSON, "SHARE_BINDING_GUARD_UNAVAILABLE"));
  // Reached with a status other than active by bind alone, since resume has returned above. It
  // tells the caller that the generation matched but the binding is not live.
  if (record->Status != "active") return Unexpected(shareBindFailure(deps, params.asJSON, "SHARE_BINDING_STOPPED"));

  // From here the record is active and matches the request, so the text line can use the requested
  // slug and version.
  if (params.asJSON)
    writeJSON(deps, client::EncodeShareBindingRecord(*record));
  else
    writeText(deps, fmt::format("{} share {} (version {})\n", resume ? "Resumed" : "Bound", Shown(input.Slug),
                                params.version) +
                        RiduLine(record->Ridu));
  return {};
}

}  // namespace

Status runShareBind(const Context& ctx, const Dependencies& deps, const shareBindingParams& params) {
  return runRegisterBinding(ctx, deps, params, false);
}

Status runShareResume(const Context& ctx, const Dependencies& deps, const shareBindingParams& params) {
  return runRegisterBinding(ctx, deps, params, true);
}

// Resumes a share without the caller knowing its resource or version: those come back in the
// answer, where bind and resume demand them up front. The path is tested trimmed but sent as
// given.
Status runShareResumeExisting(const Context& ctx, const Dependencies& deps, const shareBindingParams& params) {
  std::string slug = TrimShareText(params.slug), projectID = TrimShareText(params.projectID);
  if (slug.empty() || projectID.empty() || TrimShareText(params.sourceFilePath).empty())
    return Fail("slug, project-id and source-file-path are required");
  RAVO_ASSIGN_OR_RETURN(workspaceSession session, openWorkspaceSession(deps));
  auto answer = client::ResumeExistingShareBinding(ctx, session.client, session.profile.ControlKey, projectID, slug,
                                                   params.sourceFilePath);
  if (!answer) return Unexpected(shareRequestError(deps, params.asJSON, "resume existing share", answer.error()));
  // Project and slug can be compared with the request. Resource, version, version id, entry path
  // and publish time were never given, so they can only be checked for being present or positive.
  // An active answer with version 0 is refused.
  if (answer->Status != "active" || answer->ProjectID != projectID || answer->Slug != slug ||
      answer->ResourceID.empty() || answer->Version <= 0 || answer->VersionID.empty() || answer->EntryPath.empty() ||
      answer->PublishedAt <= 0)
    return Fail("invalid resume-existing share response");
  if (params.asJSON)
    writeJSON(deps, client::EncodeResumeExistingShareBindingResponse(*answer));
  else
    writeText(deps, fmt::format("Resumed share {} (version {})\n", Shown(slug), answer->Version));
  return {};
}

namespace {

constexpr const char* kJSONHelp = "output machine-readable JSON";

// Puts one subcommand together. `positionals` registers the options on the app, bound to fields of
// `params`, and returns just those that are positional arguments. Callers name Params explicitly:
// it cannot be deduced from a lambda, but once it is fixed the captureless lambda converts to the
// function pointer.
template <class Params>
std::unique_ptr<Command> shareCommand(const Dependencies& deps, const char* name, const char* summary,
                                      std::shared_ptr<Params> params, std::vector<CLI::Option*> (*positionals)(CLI::App&, Params&),
                                      Status (*run)(const Context&, const Dependencies&, const Params&),
                                      const char* jsonHelp = kJSONHelp) {
  auto cmd = NewCommand(name, summary);
  CLI::App& app = *cmd->app;
  // CLI11 keeps references to the fields of `params` and fills them while parsing, so the struct
  // must stay at the same address until then.
  std::vector<CLI::Option*> counted = positionals(app, *params);
  app.add_flag("--json", params->asJSON, jsonHelp);
  // Gets the positional options only. A flag put in this list would be counted as a required
  // argument.
  ExpectExactArgs(app, std::move(counted));
  // Holding the shared pointer keeps the parameter struct alive as long as the command, and the
  // handler reads the values only when it runs, after parsing.
  cmd->run = [deps, params, run](const Context& ctx) { return run(ctx, deps, *params); };
  return cmd;
}

// A name without dashes makes a CLI11 option positional. The result can be returned directly as
// the list that shareCommand expects.
std::vector<CLI::Option*> slugArgument(CLI::App& app, shareBindingParams& p) {
  return {app.add_option("slug", p.slug, "share slug")};
}

// Here the slug is a flag and the resource id is the one positional argument; the commands built
// on slugArgument take the slug by position.
std::unique_ptr<Command> newSharePublishCommand(const Dependencies& deps) {
  auto params = std::make_shared<sharePublishParams>();
  return shareCommand<sharePublishParams>(
      deps, "publish", "Publish a version behind a stable share slug", params,
      [](CLI::App& app, sharePublishParams& p) -> std::vector<CLI::Option*> {
        auto* resource = app.add_option("resourceId", p.resourceID, "resource id");
        // Giving --slug alone fails at parsing because the other four are needed. Giving none of
        // the five passes the parser, and runSharePublish then reports the first missing value.
        std::vector<CLI::Option*> group = {
            app.add_option("--project-id", p.projectID,
                           "Team Project ID for the collab share binding (required; not resourceId)"),
            app.add_option("--slug", p.slug, "stable share slug (required)"),
            app.add_option("--source-key", p.sourceKey, "caller source identity (required)"),
            app.add_option("--entry-path", p.entryPath, "published entry file path (required)"),
            app.add_option("--name", p.name, "display name (required; not a path)")};
        // Stays out of the group, so neither it nor the group demands the other at parsing;
        // runSharePublish refuses a blank path.
        app.add_option("--source-file-path", p.sourceFilePath,
                       "Original project-relative source file path (required)");
        // Any flag of the group demands the others.
        for (CLI::Option* flag : group)
          for (CLI::Option* other : group)
            if (flag != other) flag->needs(other);
        auto* ref = app.add_option("--ref", p.ref, "ref to publish (defaults to published when --version-id is omitted)");
        auto* versionID = app.add_option("--version-id", p.versionID, "explicit version id to publish");
        // CLI11 records an exclusion on both options, so one call covers either order on the
        // command line.
        ref->excludes(versionID);
        return {resource};
      },
      runSharePublish);
}

std::unique_ptr<Command> newShareGetCommand(const Dependencies& deps) {
  return shareCommand<shareGetParams>(
      deps, "get", "Get a stable resource share", std::make_shared<shareGetParams>(),
      [](CLI::App& app, shareGetParams& p) -> std::vector<CLI::Option*> {
        // Positional arguments are filled in the order they are registered, and a braced list is
        // evaluated from left to right: in `share get r1 home`, r1 is the resource id and home the
        // slug.
        return {app.add_option("resourceId", p.resourceID, "resource id"), app.add_option("slug", p.slug, "share slug")};
      },
      runShareGet);
}

// --project-id is not marked as required for the parser, so its absence reaches runShareStatus and
// is reported like that command's other failures.
std::unique_ptr<Command> newShareStatusCommand(const Dependencies& deps) {
  return shareCommand<shareBindingParams>(
      deps, "status", "Read the project Owner's authoritative share binding (missing is an error)",
      std::make_shared<shareBindingParams>(),
      [](CLI::App& app, shareBindingParams& p) {
        app.add_option("--project-id", p.projectID, "Team Project ID (required; not resourceId)");
        return slugArgument(app, p);
      },
      runShareStatus);
}

std::unique_ptr<Command> newShareProjectStatusCommand(const Dependencies& deps) {
  return shareCommand<shareProjectStatusParams>(
      deps, "project-status", "Read all authoritative project bindings including stopped publications",
      std::make_shared<shareProjectStatusParams>(),
      [](CLI::App& app, shareProjectStatusParams& p) -> std::vector<CLI::Option*> {
        // The lambda spells out its return type because a braced list gives it nothing to deduce
        // from; lambdas that return slugArgument's result can leave it out.
        return {app.add_option("projectId", p.projectID, "Team Project ID")};
      },
      runShareProjectStatus);
}

std::unique_ptr<Command> newShareStopCommand(const Dependencies& deps) {
  return shareCommand<shareBindingParams>(
      deps, "stop", "Stop a stable share binding without reading local files", std::make_shared<shareBindingParams>(),
      [](CLI::App& app, shareBindingParams& p) {
        // Left optional for the parser; runShareStop refuses a blank value.
        app.add_option("--project-id", p.projectID,
                       "Team Project ID for the collab share binding (required; not resourceId)");
        return slugArgument(app, p);
      },
      runShareStop);
}

// The flags of bind and resume: the same identity, helped differently.
struct registerHelp {
  // Filled by position from braces, and all four have the same type, so swapped texts would still
  // compile. Keep the order project, resource, path, version id.
  const char *project, *resource, *path, *versionID;
};

// Registers what bind and resume have in common, apart from the slug. No flag is marked as
// required: runRegisterBinding checks them together and answers with one message.
void addRegisterFlags(CLI::App& app, shareBindingParams& p, const registerHelp& help) {
  app.add_option("--project-id", p.projectID, help.project);
  app.add_option("--resource-id", p.resourceID, help.resource);
  app.add_option("--source-file-path", p.sourceFilePath, help.path);
  app.add_option("--version-id", p.versionID, help.versionID);
  // default_str sets only the text shown in the help and does not write to p.version.
  app.add_option("--version", p.version, "Expected alias generation")->default_str("0");
}

// Takes the full identity of a published generation and the slug by position. An answer that is
// stopped fails with its own code, which sets this command apart from resume.
std::unique_ptr<Command> newShareBindCommand(const Dependencies& deps) {
  return shareCommand<shareBindingParams>(
      deps, "bind", "Complete binding for an exact published generation without publishing",
      std::make_shared<shareBindingParams>(),
      [](CLI::App& app, shareBindingParams& p) {
        addRegisterFlags(app, p,
                         {"Original Team Project ID", "Original resource ID",
                          "Original project-relative source file path (required)", "Original immutable version ID"});
        return slugArgument(app, p);
      },
      runShareBind, "Output machine-readable JSON");
}

// Same options as bind, with help texts of its own; the difference in behaviour comes from the
// `true` that runShareResume passes on.
std::unique_ptr<Command> newShareResumeCommand(const Dependencies& deps) {
  return shareCommand<shareBindingParams>(
      deps, "resume", "Explicitly resume an Owner-stopped share at the exact published generation",
      std::make_shared<shareBindingParams>(),
      [](CLI::App& app, shareBindingParams& p) {
        addRegisterFlags(app, p,
                         {"Owner project ID", "Published resource ID", "Original project-relative file path",
                          "Immutable published version ID"});
        return slugArgument(app, p);
      },
      runShareResume, "Output machine-readable JSON");
}

// Needs only the project, the path and the slug, so it does not use addRegisterFlags. A --version
// or --resource-id given here is an unknown option.
std::unique_ptr<Command> newShareResumeExistingCommand(const Dependencies& deps) {
  return shareCommand<shareBindingParams>(
      deps, "resume-existing", "Resume an existing share without uploading or publishing",
      std::make_shared<shareBindingParams>(),
      [](CLI::App& app, shareBindingParams& p) {
        app.add_option("--project-id", p.projectID, "Team Project ID (required)");
        app.add_option("--source-file-path", p.sourceFilePath, "Exact original project-relative source path (required)");
        return slugArgument(app, p);
      },
      runShareResumeExisting, "Output machine-readable JSON");
}

}  // namespace

// Assembles the group. The group gets no handler here, and each subcommand is handed over to it,
// so the group owns them. A new subcommand has to be added to this list to be reachable.
std::unique_ptr<Command> newShareCommand(const Dependencies& deps) {
  auto group = NewCommand("share", "Publish and inspect stable resource shares");
  group->AddCommand(newSharePublishCommand(deps));
  group->AddCommand(newShareGetCommand(deps));
  group->AddCommand(newShareStatusCommand(deps));
  group->AddCommand(newShareProjectStatusCommand(deps));
  group->AddCommand(newShareStopCommand(deps));
  group->AddCommand(newShareBindCommand(deps));
  group->AddCommand(newShareResumeCommand(deps));
  group->AddCommand(newShareResumeExistingCommand(deps));
  return group;
}

}  // namespace ravo::commands
