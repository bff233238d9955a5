/*
 * Implements the team project catalog commands in two halves. The builders bind command-line
 * arguments to a shared parameter object and set a run closure that holds it; after parsing, the
 * closure passes the values to the matching run function. That function trims and checks its
 * arguments, opens the workspace session, makes the client call and hands the answer to
 * printOrFail, which encodes it or returns the error. Nothing reaches standard output unless the
 * call succeeded.
 */
#include "commands/team_projects.h"

#include <CLI/CLI.hpp>

#include "client/raw_record.h"
#include "commands/control.h"
#include "commands/output_line.h"
#include "commands/team_projects_pull.h"
#include "core/json_compact.h"
#include "core/text.h"

namespace ravo::commands {
namespace {

constexpr const char* kTeamProjectsLongHelp =
    "List and update the current workspace team project catalog using the signed-in Ravo session. Mirelo uses this "
    "as the team-space visibility source while project bytes stay in the resource hub.";
// One summary serves ensure-private, visibility and register-resource, so changing it alters the
// help of all three.
constexpr const char* kRegisterShort = "Register project identity/resources or explicitly change visibility";

// Returns the trimmed id, and callers must use that value rather than the raw text: "  p1 " gives
// "p1", while "   " fails with "projectId is required" when `name` is projectId.
Result<std::string> requiredID(const std::string& raw, const char* name) {
  std::string id = Trim(raw);
  if (id.empty()) return Failf("{} is required", name);
  return id;
}

Result<std::string> projectIDArgument(const std::string& raw) { return requiredID(raw, "projectId"); }

// The command's one line of output, or the call's failure under `step`
// (unchanged when `step` is empty).
template <class T, class Encode>
Status printOrFail(const Dependencies& deps, const Result<T>& answer, std::string_view step, Encode encode) {
  // A failed call returns before `encode` runs, so `encode` may count on a real answer.
  if (!answer) return step.empty() ? Unexpected(answer.error()) : Wrapped(step, answer.error());
  return writeOutputLine(*deps.Stdout, encode(*answer));
}

// The value of --metadata-json as compact JSON text: nothing when blank or
// null, an error unless it is a JSON object.
Result<std::optional<std::string>> metadataArgument(const std::string& raw) {
  // Blank text is not valid JSON, so it has to be caught before compacting or an unset flag would
  // be reported as a parse error.
  if (IsBlank(raw)) return std::optional<std::string>();
  auto compact = CompactJSON(raw);
  if (!compact) return Wrapped("--metadata-json must be a JSON object", compact.error());
  // Comparing with the bare word works because the text is already compact: " null " has become
  // "null" by now.
  if (*compact == "null") return std::optional<std::string>();
  // Compact text has no leading space, so its first character settles the type. {"a": 1} passes
  // and is sent as {"a":1}, while [1] and "a" are refused.
  if (!compact->starts_with('{'))
    return Wrapped("--metadata-json must be a JSON object", client::RawRecordTypeError(*compact, "object"));
  return std::optional<std::string>(std::move(*compact));
}

// An option given as spaces counts as not given: "  " yields nullopt and the field stays unset,
// which differs from sending an empty string.
std::optional<std::string> nonEmpty(const std::string& raw) {
  std::string value = Trim(raw);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

Result<client::UpsertTeamProjectInput> buildUpsertTeamProjectInput(const teamProjectsUpsertParams& params) {
  // Only the check matters here and the trimmed id is dropped, since the request body has no use
  // for it. Coming first, it makes a missing projectId the error reported when --resource-id is
  // missing too.
  RAVO_TRY(projectIDArgument(params.projectID));
  client::UpsertTeamProjectInput input;
  RAVO_ASSIGN_OR_RETURN(input.ResourceID, requiredID(params.resourceID, "--resource-id"));
  input.DisplayName = nonEmpty(params.displayName);
  // The sync state is the server's to accept or refuse.
  input.SyncState = nonEmpty(params.syncState);
  input.LastSyncedVersionID = nonEmpty(params.lastSyncedVersionID);
  // A failure here discards the whole input, so bad metadata stops the upsert instead of being
  // left out of it.
  RAVO_ASSIGN_OR_RETURN(input.Metadata, metadataArgument(params.metadataJSON));
  return input;
}

Status runTeamProjectsList(const Context& ctx, const Dependencies& deps) {
  RAVO_ASSIGN_OR_RETURN(workspaceSession s, openWorkspaceSession(deps));
  return printOrFail(deps, client::ListTeamProjects(ctx, s.client, s.profile.ControlKey), "list team projects",
                     client::EncodeTeamProjectListResponse);
}

Status runTeamProjectsGet(const Context& ctx, const Dependencies& deps, const std::string& rawProjectID) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, projectIDArgument(rawProjectID));
  RAVO_ASSIGN_OR_RETURN(workspaceSession s, openWorkspaceSession(deps));
  return printOrFail(deps, client::GetTeamProject(ctx, s.client, s.profile.ControlKey, projectID),
                     "get team project", client::EncodeTeamProjectRecord);
}

Status runTeamProjectsUpsert(const Context& ctx, const Dependencies& deps, const teamProjectsUpsertParams& params) {
  RAVO_ASSIGN_OR_RETURN(client::UpsertTeamProjectInput input, buildUpsertTeamProjectInput(params));
  RAVO_ASSIGN_OR_RETURN(workspaceSession s, openWorkspaceSession(deps));
  // The builder returns only the body, so the id is trimmed again for the call. It cannot be empty
  // at this point, because the builder has already refused a blank one.
  auto record = client::UpsertTeamProject(ctx, s.client, s.profile.ControlKey, Trim(params.projectID), input);
  return printOrFail(deps, record, "upsert team project", client::EncodeTeamProjectRecord);
}

Status runTeamProjectsEnsurePrivate(const Context& ctx, const Dependencies& deps, const std::string& rawProjectID) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, projectIDArgument(rawProjectID));
  RAVO_ASSIGN_OR_RETURN(workspaceSession s, openWorkspaceSession(deps));
  // The empty step passes the client's error on without a prefix, unlike the list, get, upsert and
  // remove commands.
  return printOrFail(deps, client::EnsurePrivateProject(ctx, s.client, s.profile.ControlKey, projectID), "",
                     client::EncodeTeamProjectRecord);
}

Status runTeamProjectsVisibility(const Context& ctx, const Dependencies& deps, const std::string& rawProjectID,
                                 const std::string& rawVisibility) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, projectIDArgument(rawProjectID));
  // Exactly these spellings: the catalog knows no "Team".
  std::string visibility = Trim(rawVisibility);
  // Trimming came first, so " team " is accepted, while "Team" and an empty value fail here
  // without a session being opened.
  if (visibility != "private" && visibility != "team") return Fail("visibility must be private or team");
  RAVO_ASSIGN_OR_RETURN(workspaceSession s, openWorkspaceSession(deps));
  return printOrFail(deps, client::SetTeamProjectVisibility(ctx, s.client, s.profile.ControlKey, projectID, visibility),
                     "", client::EncodeTeamProjectRecord);
}

Status runTeamProjectsRegisterResource(const Context& ctx, const Dependencies& deps, const std::string& rawProjectID,
                                       const std::string& rawResourceID) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, projectIDArgument(rawProjectID));
  RAVO_ASSIGN_OR_RETURN(std::string resourceID, requiredID(rawResourceID, "resourceId"));
  RAVO_ASSIGN_OR_RETURN(workspaceSession s, openWorkspaceSession(deps));
  // Success brings no record to encode, so a fixed JSON object is printed in its place. A failure
  // leaves through RAVO_TRY and prints nothing.
  RAVO_TRY(client::RegisterTeamProjectResource(ctx, s.client, s.profile.ControlKey, projectID, resourceID));
  return writeOutputLine(*deps.Stdout, R"({"ok":true})");
}

Status runTeamProjectsRemove(const Context& ctx, const Dependencies& deps, const std::string& rawProjectID) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, projectIDArgument(rawProjectID));
  RAVO_ASSIGN_OR_RETURN(workspaceSession s, openWorkspaceSession(deps));
  return printOrFail(deps, client::DeleteTeamProject(ctx, s.client, s.profile.ControlKey, projectID),
                     "remove team project", client::EncodeDeleteTeamProjectResponse);
}

namespace {

// A catalog command over `projectId` and, when `second` is named, one more
// positional; both are counted.
struct projectArgs {
  std::string projectID;
  // Stays empty for commands that declare one positional; its meaning otherwise depends on the
  // command, a visibility or a resource id.
  std::string second;
};

// The parser keeps references into `args` and writes through them later, so the caller must keep
// the shared pointer alive beyond this call. The builders do so by capturing it in the run
// closure.
std::unique_ptr<Command> projectCommand(const char* name, const char* summary, std::shared_ptr<projectArgs> args,
                                        const char* second = nullptr, const char* secondHelp = nullptr) {
  auto cmd = NewCommand(name, summary);
  std::vector<CLI::Option*> positionals{cmd->app->add_option("projectId", args->projectID, "team project id")};
  if (second) positionals.push_back(cmd->app->add_option(second, args->second, secondHelp));
  // The expected count follows the vector: one value for `get`, two for `visibility`.
  ExpectExactArgs(*cmd->app, std::move(positionals));
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newTeamProjectsListCommand(const Dependencies& deps) {
  auto cmd = NewCommand("list", "List projects shared to the current team workspace");
  ExpectExactArgs(*cmd->app, {});
  // Captures `deps` by value because the closure runs after this builder has returned.
  cmd->run = [deps](const Context& ctx) { return runTeamProjectsList(ctx, deps); };
  return cmd;
}

std::unique_ptr<Command> newTeamProjectsGetCommand(const Dependencies& deps) {
  auto args = std::make_shared<projectArgs>();
  auto cmd = projectCommand("get", "Get one project from the current team workspace", args);
  // The output is JSON either way; the flag is accepted for callers that pass it.
  auto asJSON = std::make_shared<bool>(false);
  cmd->app->add_flag("--json", *asJSON, "output machine-readable JSON (default)");
  // The closure never reads asJSON. It is captured to keep the bool alive, since the parser writes
  // to it by reference after this function ends.
  cmd->run = [deps, args, asJSON](const Context& ctx) { return runTeamProjectsGet(ctx, deps, args->projectID); };
  return cmd;
}

std::unique_ptr<Command> newTeamProjectsUpsertCommand(const Dependencies& deps) {
  auto params = std::make_shared<teamProjectsUpsertParams>();
  auto cmd = NewCommand("upsert", "Add or update a project in the current team workspace catalog");
  CLI::App& app = *cmd->app;
  CLI::Option* project = app.add_option("projectId", params->projectID, "team project id");
  // The parser does not enforce this option; the help text only says so. Leaving it out is caught
  // by buildUpsertTeamProjectInput with "--resource-id is required".
  app.add_option("--resource-id", params->resourceID, "resource hub id for this project (required)");
  app.add_option("--display-name", params->displayName, "project display name");
  app.add_option("--sync-state", params->syncState, "pending_upload, syncing, synced, or failed");
  app.add_option("--last-synced-version-id", params->lastSyncedVersionID, "last synced resource version id");
  app.add_option("--metadata-json", params->metadataJSON, "lightweight JSON metadata for project cards");
  // Only the positional is listed, since the named options above do not count as arguments.
  ExpectExactArgs(app, {project});
  // The parameters are dereferenced when the command runs, after parsing has filled them; copying
  // them here would capture empty strings.
  cmd->run = [deps, params](const Context& ctx) { return runTeamProjectsUpsert(ctx, deps, *params); };
  return cmd;
}

std::unique_ptr<Command> newTeamProjectsEnsurePrivateCommand(const Dependencies& deps) {
  auto args = std::make_shared<projectArgs>();
  auto cmd = projectCommand("ensure-private", kRegisterShort, args);
  cmd->run = [deps, args](const Context& ctx) { return runTeamProjectsEnsurePrivate(ctx, deps, args->projectID); };
  return cmd;
}

std::unique_ptr<Command> newTeamProjectsVisibilityCommand(const Dependencies& deps) {
  auto args = std::make_shared<projectArgs>();
  // "private|team" is the name of the positional as shown in help, not a rule for the parser. The
  // value lands in args->second and is checked by runTeamProjectsVisibility.
  auto cmd = projectCommand("visibility", kRegisterShort, args, "private|team", "private or team");
  cmd->run = [deps, args](const Context& ctx) {
    return runTeamProjectsVisibility(ctx, deps, args->projectID, args->second);
  };
  return cmd;
}

std::unique_ptr<Command> newTeamProjectsRegisterResourceCommand(const Dependencies& deps) {
  auto args = std::make_shared<projectArgs>();
  auto cmd = projectCommand("register-resource", kRegisterShort, args, "resourceId", "resource hub id");
  cmd->run = [deps, args](const Context& ctx) {
    // Both ids are plain strings, so swapping them would still compile; the project comes first,
    // as in the order of the positionals.
    return runTeamProjectsRegisterResource(ctx, deps, args->projectID, args->second);
  };
  return cmd;
}

std::unique_ptr<Command> newTeamProjectsRemoveCommand(const Dependencies& deps) {
  auto args = std::make_shared<projectArgs>();
  auto cmd = projectCommand("remove", "Remove a project from the current team workspace catalog", args);
  cmd->run = [deps, args](const Context& ctx) { return runTeamProjectsRemove(ctx, deps, args->projectID); };
  return cmd;
}

std::unique_ptr<Command> newTeamProjectsCommand(const Dependencies& deps) {
  auto group = NewCommand("team-projects", "Manage the current workspace team project catalog");
  group->longHelp = kTeamProjectsLongHelp;
  // The subcommands in the order help lists them; `pull` is third.
  group->AddCommand(newTeamProjectsListCommand(deps));
  group->AddCommand(newTeamProjectsGetCommand(deps));
  // The pull builder is declared in team_projects_pull.h, apart from the others, because pulling
  // takes several requests and writes files.
  group->AddCommand(newTeamProjectsPullCommand(deps));
  group->AddCommand(newTeamProjectsUpsertCommand(deps));
  group->AddCommand(newTeamProjectsEnsurePrivateCommand(deps));
  group->AddCommand(newTeamProjectsVisibilityCommand(deps));
  group->AddCommand(newTeamProjectsRegisterResourceCommand(deps));
  group->AddCommand(newTeamProjectsRemoveCommand(deps));
  return group;
}

}  // namespace ravo::commands
