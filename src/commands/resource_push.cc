/*
 * Packs a local directory and publishes it to the hub as a new version of a resource. The command
 * builder binds the arguments to one shared parameter struct, which runResourcePush reads once
 * parsing is done. The run goes from local to remote work: arguments, metadata and tree are
 * checked before the profile is loaded, the resource is ensured and the version pushed. One packed
 * tree feeds the upload announcement, the push and the printed counts. When a ref moves, its
 * expected version is resolved before the push and the new version is recorded locally afterwards,
 * giving the directory a base for its next push.
 */
#include "commands/resource_push.h"

#include <CLI/CLI.hpp>

#include "commands/control.h"
#include "core/text.h"
#include "resource/blob_cache.h"
#include "resource/derivation.h"
#include "resource/hub.h"
#include "resource/hub_client.h"
#include "resource/push.h"
#include "resource/tree_pack.h"

namespace ravo::commands {
namespace {

// The lock described here is worked out by resolvePushRefGuard and the local record written by
// saveResourceDerivation, so a change to how runResourcePush calls either has to be matched in
// this text.
constexpr const char* kPushLongHelp =
    "Pack <dir> into a content-addressed tree, create the resource if it does not exist, upload missing blobs, and "
    "publish a new version. Optionally move a ref (e.g. --ref latest) to the new version.\n"
    "\n"
    "A ref-moving push is optimistically locked to the version this directory DERIVES from with respect to that ref "
    "— the version it was last pulled from or last pushed as for the same ref (recorded locally per ref by pull and "
    "ref-moving push). If the ref no longer points there, the publish fails with a conflict instead of overwriting "
    "content the local tree never saw. A directory with no derivation record for the target ref falls back to the "
    "ref's current head with a warning. Use --expected-version-id to pin an explicit base, or --force to overwrite "
    "unconditionally.";

// A stream stays in its failed state after a bad write, so one test after the last output covers
// the earlier ones too. Flush before calling: text still in a buffer has not met its error yet.
Status checkWritten(const std::ostream& out) {
  if (!out) return Fail("write standard output failed");
  return {};
}

// Every distinct blob of the tree with its size, as a public upload announces them.
std::vector<resource::BlobDescriptor> treeBlobs(const resource::PackedTree& tree) {
  std::vector<resource::BlobDescriptor> blobs;
  blobs.reserve(tree.Blobs.size());
  // Blobs is keyed by digest, so three files of which two have the same bytes yield two
  // descriptors.
  for (const auto& [digest, source] : tree.Blobs) blobs.push_back({digest, source.Size});
  return blobs;
}

// Runs last, when the version already exists on the hub: an error from here means the report was
// not written, not that the publish failed. JSON carries the version record alone, while text adds
// the counts of the local tree.
Status printPublished(const Dependencies& deps, const resourcePushParams& params, const resource::PackedTree& tree,
                      const resource::VersionRecord& version) {
  std::ostream& out = *deps.Stdout;
  if (params.asJSON) {
    out << EncodeJSON(resource::EncodeVersionRecord(version)) << "\n" << std::flush;
    if (auto s = checkWritten(out); !s) return Wrapped("encode version record", s.error());
    return {};
  }
  // The hub's values are shown with control characters escaped.
  out << fmt::format("Published {} version {}\n", EscapeControls(version.ResourceID), version.Version)
      << fmt::format("Version ID: {}\n", EscapeControls(version.ID))
      << fmt::format("Manifest: {}\n", EscapeControls(version.ManifestDigest))
      << fmt::format("Entries: {}  Blobs: {}\n", tree.Entries.size(), tree.Blobs.size()) << std::flush;
  return checkWritten(out);
}

}  // namespace

// The outer Result reports bad input, the inner optional tells whether metadata was given. Blank
// text yields an empty optional, {} yields an object without members, and [1] or null fails.
Result<std::optional<Json>> parseResourceMetadataJSON(const std::string& raw) {
  std::string trimmed = Trim(raw);
  if (trimmed.empty()) return std::optional<Json>();
  auto parsed = ParseJSON(trimmed);
  if (!parsed) return Wrapped("parse --metadata-json", parsed.error());
  // Null would fail the object test below as well; testing it first gives a message that names the
  // flag and the wanted type.
  if (parsed->is_null()) return Fail("--metadata-json must be a JSON object");
  if (!parsed->is_object())
    return Wrapped("parse --metadata-json",
                   Error(fmt::format("json: cannot unmarshal {} into an object", JsonTypeName(*parsed))));
  return std::optional<Json>(std::move(*parsed));
}

Status ensureResource(const Context& ctx, const client::Client& c, const std::string& controlKey,
                      const std::string& kind, const std::string& resourceID, const std::optional<Json>& metadata) {
  resource::CreateResourceInput input{kind, resourceID, metadata};
  // Only success matters here. The returned record is dropped, and the caller goes on with the id
  // it already has.
  if (auto created = resource::CreateResource(ctx, c, controlKey, input); !created)
    return Wrapped("create resource", created.error());
  return {};
}

// Stops at the first failure and undoes nothing, so a resource created on the hub stays there when
// a later step fails. deps.Stdout must be set, and deps.Stderr too when a ref is given, since both
// are dereferenced.
Status runResourcePush(const Context& ctx, const Dependencies& deps, const resourcePushParams& params) {
  // Trimming comes before the empty tests, so an argument of spaces alone counts as missing. The
  // directory is used exactly as given, because a path may contain spaces.
  std::string kind = Trim(params.kind);
  std::string resourceID = Trim(params.resourceID);
  if (kind.empty()) return Fail("kind is required");
  if (resourceID.empty()) return Fail("resourceId is required");
  RAVO_ASSIGN_OR_RETURN(std::optional<Json> metadata, parseResourceMetadataJSON(params.metadataJSON));

  // Packing needs neither a profile nor the network, so a bad directory
  // fails before either is touched.
  auto tree = resource::PackTreeWithOptions(params.dir, {params.excludeNames, params.excludePrefixes});
  if (!tree) return Wrapped("pack tree", tree.error());
  // A tree every pull would refuse is not uploaded at all.
  if (auto valid = resource::validatePushTree(*tree); !valid) return Wrapped("check tree", valid.error());

  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  // The hub object serves the guard and the push, and its client() the direct calls, so all
  // requests go through one client.
  resource::ClientHub hub(workspaceScopedClient(profile.APIURL, deps));
  RAVO_TRY(ensureResource(ctx, hub.client(), profile.ControlKey, kind, resourceID, metadata));
  // A failed lookup ends the run, but an empty optional does not: the push then runs without a
  // cache.
  RAVO_ASSIGN_OR_RETURN(std::optional<resource::BlobCache> cache, resource::resourceBlobCache());

  std::string ref = Trim(params.ref);
  std::string publicUploadKey = Trim(params.publicUploadKey);
  if (!publicUploadKey.empty()) {
    // Past this test at most one of publicUploadKey and ref is non-empty.
    if (!ref.empty()) return Fail("public upload cannot move a resource ref");
    resource::PublishVersionInput announced;
    announced.PublicUploadKey = publicUploadKey;
    announced.ManifestDigest = tree->ManifestDigest;
    announced.Entries = tree->Entries;
    // The manifest, entries and blob sizes are announced under the key before PushTree runs with
    // that same key in its options.
    RAVO_TRY(resource::BeginPublicUpload(ctx, hub.client(), profile.ControlKey, resourceID, announced,
                                         treeBlobs(*tree)));
  }

  resource::PushOptions options;
  options.PublicUploadKey = publicUploadKey;
  options.AllowEmpty = params.allowEmpty;
  // Points into the local optional, which has to outlive the PushTree call.
  options.Cache = cache ? &*cache : nullptr;
  if (!ref.empty()) {
    options.Ref = ref;
    // Filled by position, so two swapped strings would still compile. The expected version and
    // force are read only here and have no effect on a push without a ref.
    resource::pushRefGuardRequest guard{profile.APIURL, resourceID, ref, params.dir, params.expectedVersionID,
                                        params.force};
    // Warnings go to standard error, which keeps standard output parseable under --json.
    RAVO_ASSIGN_OR_RETURN(options.ExpectedVersionID,
                          resource::resolvePushRefGuard(ctx, hub, profile.ControlKey, guard, *deps.Stderr));
  }

  auto version = resource::PushTree(ctx, hub, profile.ControlKey, resourceID, *tree, options);
  if (!version) return Unexpected(resource::describePushFailure(version.error(), ref, resourceID));

  if (options.Ref) {
    auto now = deps.Now ? deps.Now() : std::chrono::system_clock::now();
    // The version is published by now, so a failed save is only a warning. URL, resource, ref and
    // directory are the same values the guard was given; keep both calls in step, or the next push
    // looks under another key.
    if (auto saved = resource::saveResourceDerivation(profile.APIURL, resourceID, ref, params.dir, version->ID,
                                                      version->ManifestDigest, resource::kDerivationSourcePush, now);
        !saved)
      *deps.Stderr << "warning: could not record local derivation state: " << EscapeControls(saved.error().Message())
                   << "\n"
                   << std::flush;
  }
  return printPublished(deps, params, *tree, *version);
}

std::unique_ptr<Command> newResourcePushCommand(const Dependencies& deps) {
  auto cmd = NewCommand("push", "Pack a directory and publish it as a new resource version");
  cmd->longHelp = kPushLongHelp;
  // CLI11 writes parsed values into these fields by reference, and the run callback reads them
  // later. The callback's shared pointer keeps the struct alive for both.
  auto params = std::make_shared<resourcePushParams>();
  CLI::App& app = *cmd->app;
  // Positionals are filled in the order they are added: kind, resourceId, dir.
  CLI::Option* kind = app.add_option("kind", params->kind, "resource kind");
  CLI::Option* resourceID = app.add_option("resourceId", params->resourceID, "resource id");
  CLI::Option* dir = app.add_option("dir", params->dir, "directory to pack");
  app.add_option("--public-upload-key", params->publicUploadKey,
                 "resume the same public upload attempt (without a ref move)");
  app.add_option("--ref", params->ref, "move this ref to the new version (e.g. latest)");
  app.add_option("--metadata-json", params->metadataJSON, "resource metadata JSON object to store on the shared index");
  // With the delimiter, "--exclude a,b" gives two names. Without allow_extra_args(false) the
  // option would go on taking arguments, and "--exclude dist/ app my-id ./site" would lose its
  // positionals to the list.
  app.add_option("--exclude", params->excludeNames,
                 "exclude entries with this exact name (repeatable); a trailing slash such as dist/ excludes only "
                 "directories, matched case-insensitively")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--exclude-prefix", params->excludePrefixes,
                 "exclude entries whose name begins with this prefix (repeatable); a trailing slash such as "
                 "deriveddata-/ excludes only directories, matched case-insensitively")
      ->delimiter(',')
      ->allow_extra_args(false);
  CLI::Option* expected =
      app.add_option("--expected-version-id", params->expectedVersionID,
                     "require the moved ref to currently point at this version id (default: the ref's current head, "
                     "resolved automatically)");
  CLI::Option* force =
      app.add_flag("--force", params->force, "skip the optimistic ref lock and move the ref unconditionally");
  // CLI11 applies the exclusion both ways, so giving both options fails in parsing, in either
  // order.
  force->excludes(expected);
  app.add_flag("--allow-empty", params->allowEmpty,
               "allow publishing an empty directory over non-empty published project content");
  app.add_flag("--json", params->asJSON, "output machine-readable JSON");
  ExpectExactArgs(app, {kind, resourceID, dir});
  cmd->run = [deps, params](const Context& ctx) { return runResourcePush(ctx, deps, *params); };
  return cmd;
}

}  // namespace ravo::commands
