/*
 * Reads and changes what the hub records about a resource: its versions, refs, public snapshots
 * and its place in the team list. Each run function turns a params struct into a hub request,
 * returns a failure labelled with the step that failed, and prints through writeText or writeJSON.
 * Text output passes the hub's strings through Shown, while JSON output is built from the record
 * encoders. The builders at the end describe a command as a params type, a table of positionals
 * and a run function; queryCommand binds these to CLI11 and keeps the params alive until the
 * command runs.
 */
#include "commands/resource_query.h"

#include <CLI/CLI.hpp>

#include <iterator>

#include "client/api_error.h"
#include "commands/control.h"
#include "commands/share_error.h"
#include "core/json.h"
#include "core/text.h"
#include "resource/hub_client.h"

namespace ravo::commands {
namespace {

constexpr const char* kHeadLongHelp =
    "Resolve a ref to its version and print that version's number — the cheap check a member uses to learn whether "
    "new content is published, without materializing the tree.";
constexpr const char* kVersionsLongHelp =
    "List every immutable version of a resource: version number, version id, manifest digest, creation time, and "
    "author. Versions are append-only, so this is the recovery index after a bad publish — point a ref back at a "
    "known-good version id with `ravo resource set-ref`.";
constexpr const char* kSetRefLongHelp =
    "Move a ref (e.g. published) to an existing immutable version id — the recovery lever after an accidental "
    "publish. Find version ids with `ravo resource versions`. Pass --expected-version-id to fail with a conflict if "
    "someone moved the ref meanwhile.";
constexpr const char* kSnapshotLongHelp =
    "Resolve a resource ref or explicit version id and publish it as an immutable public snapshot behind an opaque "
    "slug.";
constexpr const char* kSnapshotRedactLongHelp =
    "Mark a public resource snapshot as redacted so public snapshot reads return gone.";
constexpr const char* kRemoveLongHelp =
    "Atomically remove the owned resource. For file publications this revokes every public snapshot and records "
    "source_deleted on its share bindings; it is not an Owner stop and accepts no reason label. Exact authorized "
    "retries succeed. Immutable version storage remains durable. A later push may revive the resource, but does not "
    "unredact old public snapshots.";

// Stands in for a blank ref and is the default shown in help. The params structs for head and
// snapshot spell out the same word as their initial value, so the places must change together.
constexpr const char* kPublishedRef = "published";

// Text a line shows. Most of it came from the hub, which must not be able to
// start a line of its own or drive the terminal.
std::string Shown(std::string_view s) { return EscapeControls(s); }

// Whole lines in one write each: standard output is unbuffered, and a host
// reading it must never see half a line.
void writeText(const Dependencies& deps, std::string_view text) { *deps.Stdout << text << std::flush; }

// The newline is joined to the text before the write, so that the line and its end go out
// together.
void writeJSON(const Dependencies& deps, const Json& value) { writeText(deps, EncodeJSON(value) + '\n'); }

// True only for an answer from the hub with status 404. An error that holds no APIError, such as
// one raised before any answer came, gives a null pointer and counts as a real failure.
bool IsNotFound(const Error& err) {
  const client::APIError* api = err.As<client::APIError>();
  return api && api->StatusCode == 404;
}

// The initial value in the params struct does not cover an option given as empty text, which
// overwrites it. So " main " becomes "main", and "  " becomes "published".
std::string RefOrPublished(const std::string& raw) {
  std::string ref = Trim(raw);
  return ref.empty() ? kPublishedRef : ref;
}

// The version a ref record points at: the embedded one, which must be that
// version, or else the one of that id in the resource's version list.
Result<resource::VersionRecord> refVersion(const Context& ctx, const workspaceSession& hub,
                                           const std::string& resourceID, const std::string& ref,
                                           const resource::RefRecord& record) {
  // An embedded version saves the second hub call, but is used only if its id agrees with the ref.
  // A ref to "v7" that embeds "v6" is an error, not a reason to try the list.
  if (record.Version) {
    if (record.Version->ID != record.VersionID)
      return Failf("ref {} resolved inconsistent version {}", ref, record.Version->ID);
    return *record.Version;
  }
  // Reached only when the record embeds no version. This fetches the version list and scans it for
  // the id.
  auto versions = resource::ListVersions(ctx, hub.client, hub.profile.ControlKey, resourceID);
  if (!versions) return Wrapped("list versions", versions.error());
  // The reference is non-const so that the match can be moved out; the list is dropped on return.
  for (auto& v : *versions)
    if (v.ID == record.VersionID) return std::move(v);
  return Failf("ref {} points at unknown version {}", ref, record.VersionID);
}

}  // namespace

// Success covers two outcomes: the ref resolved to a version, or the hub answered that it has no
// such ref. A caller that must tell them apart has to read the output, not the status.
Status runResourceHead(const Context& ctx, const Dependencies& deps, const resourceHeadParams& params) {
  std::string resourceID = Trim(params.resourceID);
  if (resourceID.empty()) return Fail("resourceId is required");
  std::string ref = RefOrPublished(params.ref);
  RAVO_ASSIGN_OR_RETURN(workspaceSession hub, openWorkspaceSession(deps));

  auto record = resource::GetRef(ctx, hub.client, hub.profile.ControlKey, resourceID, ref);
  if (!record) {
    // Only a 404 goes on to the "nothing published" answer. A refused or broken request must not
    // be reported as an absent version, so it ends the command here.
    if (!IsNotFound(record.error())) return Wrapped("resolve ref", record.error());
    // No such ref is an answer: nothing is published there yet.
    if (params.asJSON) {
      // This object has a null "version" next to the ref and resource id, whereas a ref that
      // resolves prints the version record itself at top level. Scripts reading --json meet both
      // shapes.
      Json out = Json::object();
      out["ref"] = ref;
      out["resourceId"] = resourceID;
      out["version"] = nullptr;
      writeJSON(deps, out);
    } else {
      writeText(deps, fmt::format("{} has no {} version\n", Shown(resourceID), Shown(ref)));
    }
    return {};
  }
  // The record holds a value here, since the branch above returns on every path.
  RAVO_ASSIGN_OR_RETURN(resource::VersionRecord version, refVersion(ctx, hub, resourceID, ref, *record));
  if (params.asJSON)
    writeJSON(deps, resource::EncodeVersionRecord(version));
  else
    writeText(deps, fmt::format("{} (ref {}) -> version {}\n", Shown(resourceID), Shown(ref), version.Version));
  return {};
}

// Prints the versions in the order the hub returns them; nothing is sorted or cut here.
Status runResourceVersions(const Context& ctx, const Dependencies& deps, const resourceVersionsParams& params) {
  std::string resourceID = Trim(params.resourceID);
  if (resourceID.empty()) return Fail("resourceId is required");
  RAVO_ASSIGN_OR_RETURN(workspaceSession hub, openWorkspaceSession(deps));
  auto versions = resource::ListVersions(ctx, hub.client, hub.profile.ControlKey, resourceID);
  if (!versions) return Wrapped("list versions", versions.error());

  // JSON is handled before the empty test, so a resource without versions gives {"versions":[]}
  // and not the "No versions." sentence.
  if (params.asJSON) {
    // Starting from an explicit array keeps an empty list an array; a default Json value would
    // encode as null.
    Json list = Json::array();
    for (const auto& v : *versions) list.push_back(resource::EncodeVersionRecord(v));
    Json out = Json::object();
    out["versions"] = std::move(list);
    writeJSON(deps, out);
    return {};
  }
  if (versions->empty()) {
    writeText(deps, "No versions.\n");
    return {};
  }
  // The rows are collected first and leave in one write. Each has five tab-separated columns:
  // number, version id, manifest digest, creation time and author.
  std::string text;
  for (const auto& v : *versions)
    fmt::format_to(std::back_inserter(text), "{}\t{}\t{}\t{}\t{}\n", v.Version, Shown(v.ID), Shown(v.ManifestDigest),
                   Shown(v.CreatedAt), Shown(v.CreatedByMemberID));
  writeText(deps, text);
  return {};
}

// Unlike head and snapshot, this has no fallback ref: a blank one is an error, so a move always
// names its target.
Status runResourceSetRef(const Context& ctx, const Dependencies& deps, const resourceSetRefParams& params) {
  std::string resourceID = Trim(params.resourceID);
  if (resourceID.empty()) return Fail("resourceId is required");
  std::string ref = Trim(params.ref);
  if (ref.empty()) return Fail("ref is required");
  resource::SetRefInput input;
  input.VersionID = Trim(params.versionID);
  // The option is marked required, but that only proves it was given. An empty or all-space value
  // passes the parser and is caught here.
  if (input.VersionID.empty()) return Fail("--version-id is required");
  // Only a given base locks the move; without one the ref moves whatever it points at.
  if (std::string expected = Trim(params.expectedVersionID); !expected.empty()) input.ExpectedVersionID = expected;
  RAVO_ASSIGN_OR_RETURN(workspaceSession hub, openWorkspaceSession(deps));

  auto record = resource::SetRef(ctx, hub.client, hub.profile.ControlKey, resourceID, ref, input);
  if (!record) return Wrapped("set ref", record.error());
  // Both forms print the record the hub sent back, so the output shows the ref as the hub now has
  // it and not an echo of the arguments.
  if (params.asJSON)
    writeJSON(deps, resource::EncodeRefRecord(*record));
  else
    writeText(deps, fmt::format("Moved {} ref {} to version {}\n", Shown(record->ResourceID), Quote(record->Name),
                                Shown(record->VersionID)));
  return {};
}

// There is no argument to check, so the session is opened at once. The list comes back as the hub
// gives it, with no filter applied here.
Status runResourceShared(const Context& ctx, const Dependencies& deps, const resourceSharedParams& params) {
  RAVO_ASSIGN_OR_RETURN(workspaceSession hub, openWorkspaceSession(deps));
  auto resources = resource::ListResources(ctx, hub.client, hub.profile.ControlKey);
  if (!resources) return Wrapped("list resources", resources.error());

  // As with versions, the JSON form comes before the empty test and prints an empty array for a
  // team without resources.
  if (params.asJSON) {
    Json list = Json::array();
    for (const auto& r : *resources) list.push_back(resource::EncodeResourceRecord(r));
    Json out = Json::object();
    out["resources"] = std::move(list);
    writeJSON(deps, out);
    return {};
  }
  if (resources->empty()) {
    writeText(deps, "No shared resources.\n");
    return {};
  }
  std::string text;
  for (const auto& r : *resources)
    fmt::format_to(std::back_inserter(text), "{}\t{}\towner={}\n", Shown(r.ID), Shown(r.Kind), Shown(r.OwnerMemberID));
  writeText(deps, text);
  return {};
}

// Leaves resolving a ref to the hub: the request carries the ref's name, and the version id that
// was published is known only from the reply.
Status runResourceSnapshot(const Context& ctx, const Dependencies& deps, const resourceSnapshotParams& params) {
  std::string resourceID = Trim(params.resourceID);
  if (resourceID.empty()) return Fail("resourceId is required");
  resource::PublishSnapshotInput input;
  // An explicit version wins over the ref; the hub gets one or the other.
  if (std::string versionID = Trim(params.versionID); !versionID.empty())
    input.VersionID = versionID;
  else
    input.Ref = RefOrPublished(params.ref);
  input.Name = Trim(params.name);
  // The public name falls back to the resource id, so "site-a" without --name is published under
  // the name "site-a". Pass --name when the id should not be the display name.
  if (input.Name.empty()) input.Name = resourceID;
  RAVO_ASSIGN_OR_RETURN(workspaceSession hub, openWorkspaceSession(deps));

  auto snapshot = resource::PublishSnapshot(ctx, hub.client, hub.profile.ControlKey, resourceID, input);
  if (!snapshot) return Wrapped("publish snapshot", snapshot.error());
  // The slug in the output is what snapshot-redact later takes as its second argument.
  if (params.asJSON)
    writeJSON(deps, resource::EncodeSnapshotRecord(*snapshot));
  else
    writeText(deps, fmt::format("Published snapshot {}\nName: {}\nVersion ID: {}\n", Shown(snapshot->Slug),
                                Shown(snapshot->Name), Shown(snapshot->VersionID)));
  return {};
}

Status runResourceSnapshotRedact(const Context& ctx, const Dependencies& deps,
                                 const resourceSnapshotRedactParams& params) {
  std::string resourceID = Trim(params.resourceID);
  if (resourceID.empty()) return Fail("resourceId is required");
  std::string slug = Trim(params.slug);
  if (slug.empty()) return Fail("slug is required");
  RAVO_ASSIGN_OR_RETURN(workspaceSession hub, openWorkspaceSession(deps));

  auto redaction = resource::RedactSnapshot(ctx, hub.client, hub.profile.ControlKey, resourceID, slug);
  if (!redaction) return Wrapped("redact snapshot", redaction.error());
  // The redaction record is used for JSON only; the text line repeats the trimmed slug from the
  // command line.
  if (params.asJSON)
    writeJSON(deps, resource::EncodeSnapshotRedactionRecord(*redaction));
  else
    writeText(deps, fmt::format("Redacted snapshot {}\n", Shown(slug)));
  return {};
}

// Deletes without asking for confirmation, so the resource id is the only thing that selects the
// target.
Status runResourceRemove(const Context& ctx, const Dependencies& deps, const resourceRemoveParams& params) {
  std::string resourceID = Trim(params.resourceID);
  if (resourceID.empty()) return Fail("resourceId is required");
  RAVO_ASSIGN_OR_RETURN(workspaceSession hub, openWorkspaceSession(deps));

  auto removed = resource::DeleteResource(ctx, hub.client, hub.profile.ControlKey, resourceID);
  // The error goes through shareRequestError, which is also told whether JSON was asked for, where
  // the other commands use Wrapped. Its result is returned as it is, without another prefix.
  if (!removed) return Unexpected(shareRequestError(deps, params.asJSON, "remove resource", removed.error()));
  if (params.asJSON) {
    // The removed record sits under "resource" beside an "ok" flag, while set-ref and snapshot
    // print their record bare.
    Json out = Json::object();
    out["ok"] = true;
    out["resource"] = resource::EncodeResourceRecord(*removed);
    writeJSON(deps, out);
  } else {
    writeText(deps, fmt::format("Removed {} from team resources\n", Shown(removed->ID)));
  }
  return {};
}

namespace {

// One row of a command's positional table. The member pointer names the field to fill and accepts
// only std::string fields of Params, so a field of another struct or type fails to compile.
template <class Params>
struct positional {
  const char* name;
  const char* help;
  std::string Params::*member;
};

// A command of this file: its positionals, checked for count, and --json.
template <class Params>
std::unique_ptr<Command> queryCommand(const Dependencies& deps, const char* name, const char* summary,
                                      const char* longHelp, std::shared_ptr<Params> params,
                                      std::vector<positional<Params>> positionals,
                                      Status (*run)(const Context&, const Dependencies&, const Params&),
                                      const std::function<void(CLI::App&)>& addFlags = {}) {
  auto cmd = NewCommand(name, summary);
  // Null means the command has no long help, as with shared.
  if (longHelp) cmd->longHelp = longHelp;
  CLI::App& app = *cmd->app;
  std::vector<CLI::Option*> counted;
  // Table order is command-line order. CLI11 keeps a reference to each bound field, so the params
  // object must stay in place until parsing has finished.
  for (const auto& p : positionals) counted.push_back(app.add_option(p.name, (*params).*p.member, p.help));
  if (addFlags) addFlags(app);
  // Requires every Params type to have a bool named asJSON.
  app.add_flag("--json", params->asJSON, "output machine-readable JSON");
  // Only the positionals are handed over for the count check; flags added through addFlags are not
  // in the list. An empty table passes an empty list.
  ExpectExactArgs(app, std::move(counted));
  // The copied shared pointer keeps the fields bound above alive after this function returns. deps
  // is copied too, but the streams it points to are not and must outlive the command.
  cmd->run = [deps, params, run](const Context& ctx) { return run(ctx, deps, *params); };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newResourceHeadCommand(const Dependencies& deps) {
  // Created here and not inside the call, because the flag callback has to bind --ref to the same
  // object that queryCommand binds and runs with.
  auto params = std::make_shared<resourceHeadParams>();
  return queryCommand<resourceHeadParams>(
      deps, "head", "Report the version a ref points at, without downloading it", kHeadLongHelp, params,
      {{"resourceId", "resource id", &resourceHeadParams::resourceID}}, runResourceHead, [params](CLI::App& app) {
        // default_str changes only what help displays. The value itself comes from the struct's
        // initial value and from RefOrPublished.
        app.add_option("--ref", params->ref, "ref to resolve")->default_str(kPublishedRef);
      });
}

std::unique_ptr<Command> newResourceVersionsCommand(const Dependencies& deps) {
  return queryCommand<resourceVersionsParams>(deps, "versions", "List the immutable versions of a resource",
                                              kVersionsLongHelp, std::make_shared<resourceVersionsParams>(),
                                              {{"resourceId", "resource id", &resourceVersionsParams::resourceID}},
                                              runResourceVersions);
}

std::unique_ptr<Command> newResourceSetRefCommand(const Dependencies& deps) {
  auto params = std::make_shared<resourceSetRefParams>();
  return queryCommand<resourceSetRefParams>(
      deps, "set-ref", "Point a ref at an existing version (rollback lever)", kSetRefLongHelp, params,
      {{"resourceId", "resource id", &resourceSetRefParams::resourceID},
       {"ref", "ref to move", &resourceSetRefParams::ref}}, runResourceSetRef,
      [params](CLI::App& app) {
        // Leaving the option out fails in parsing, before the run function is reached.
        app.add_option("--version-id", params->versionID, "version id the ref should point at (required)")
            ->required();
        app.add_option("--expected-version-id", params->expectedVersionID,
                       "require the ref to currently point at this version id");
      });
}

std::unique_ptr<Command> newResourceSharedCommand(const Dependencies& deps) {
  // The null and the empty braces stand for no long help and no positionals, which leaves --json
  // as the only option added.
  return queryCommand<resourceSharedParams>(deps, "shared", "List resources shared with your team", nullptr,
                                            std::make_shared<resourceSharedParams>(), {}, runResourceShared);
}

std::unique_ptr<Command> newResourceSnapshotCommand(const Dependencies& deps) {
  auto params = std::make_shared<resourceSnapshotParams>();
  return queryCommand<resourceSnapshotParams>(
      deps, "snapshot", "Publish a resource ref as an immutable public snapshot", kSnapshotLongHelp, params,
      {{"resourceId", "resource id", &resourceSnapshotParams::resourceID}}, runResourceSnapshot, [params](CLI::App& app) {
        app.add_option("--ref", params->ref, "ref to publish when --version-id is omitted")
            ->default_str(kPublishedRef);
        // May be given together with --ref without a parse error; the run function then ignores
        // the ref.
        app.add_option("--version-id", params->versionID, "explicit version id to publish");
        app.add_option("--name", params->name, "public snapshot display name");
      });
}

std::unique_ptr<Command> newResourceSnapshotRedactCommand(const Dependencies& deps) {
  return queryCommand<resourceSnapshotRedactParams>(
      deps, "snapshot-redact", "Redact a public resource snapshot", kSnapshotRedactLongHelp,
      std::make_shared<resourceSnapshotRedactParams>(),
      {{"resourceId", "resource id", &resourceSnapshotRedactParams::resourceID},
       {"slug", "snapshot slug", &resourceSnapshotRedactParams::slug}},
      runResourceSnapshotRedact);
}

std::unique_ptr<Command> newResourceRemoveCommand(const Dependencies& deps) {
  return queryCommand<resourceRemoveParams>(deps, "remove", "Remove a resource from the shared team index",
                                            kRemoveLongHelp, std::make_shared<resourceRemoveParams>(),
                                            {{"resourceId", "resource id", &resourceRemoveParams::resourceID}}, runResourceRemove);
}

}  // namespace ravo::commands
