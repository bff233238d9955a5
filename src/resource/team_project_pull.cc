/*
 * Obtains and checks the short-lived authorisation to pull a project that another member of the
 * workspace owns. Plan and receipt come from two endpoints but share one request helper, one type
 * and one decoder. Both calls return what the hub sent without judging it. The caller therefore
 * applies validateTeamProjectPullAuthorization to a plan, validateMatchingPullReceipt to the
 * receipt that follows, and validateFreshPullAuthorization, which neither of the others calls,
 * wherever the time window counts.
 */
#include "resource/team_project_pull.h"

#include "client/team_projects.h"
#include "core/text.h"

namespace ravo::resource {
namespace {

using client::BodyKind;
using client::JsonDecoder;
using client::teamProjectPath;

constexpr const char* kAuthorizationType = "TeamProjectPullAuthorization";
// The longest window an authorisation may be issued for.
constexpr std::chrono::seconds kMaxAuthorizationWindow{2};

Result<TeamProjectPullAuthorization> authorizationCall(const Context& ctx, const client::Client& c,
                                                       const std::string& controlKey, const std::string& path,
                                                       const Json& body) {
  TeamProjectPullAuthorization out;
  // The decoder writes into out by reference while the request runs, so out holds an answer only
  // once DoJSONWithAuth has succeeded.
  JsonDecoder decode = [&](const Json& j) -> Status {
    RAVO_ASSIGN_OR_RETURN(out, DecodeTeamProjectPullAuthorization(j));
    return {};
  };
  RAVO_TRY(c.DoJSONWithAuth(ctx, "POST", path, &body, &decode, controlKey, BodyKind::kOnce));
  return out;
}

// a < b for instants, compared whole seconds first so that no year of the
// four-digit range overflows.
bool Before(const Timestamp& a, const Timestamp& b) {
  return a.secs < b.secs || (a.secs == b.secs && a.nanos < b.nanos);
}

}  // namespace

// The version and ref sent here must come back unchanged in the answer;
// validateTeamProjectPullAuthorization compares them with the request.
Result<TeamProjectPullAuthorization> GetTeamProjectPullPlan(const Context& ctx, const client::Client& c,
                                                            const std::string& controlKey,
                                                            const std::string& projectID, int64_t expectedVersion,
                                                            const std::string& ref) {
  Json body = Json::object();
  body["expectedVersion"] = expectedVersion;
  body["ref"] = ref;
  return authorizationCall(ctx, c, controlKey, teamProjectPath(projectID) + "/pull-plan", body);
}

// Sends the binding of an earlier plan back to the hub, so that the receipt can be compared with
// that plan field by field.
Result<TeamProjectPullAuthorization> GetTeamProjectPullReceipt(const Context& ctx, const client::Client& c,
                                                               const std::string& controlKey,
                                                               const std::string& projectID,
                                                               const TeamProjectPullBinding& binding) {
  return authorizationCall(ctx, c, controlKey, teamProjectPath(projectID) + "/pull-receipt",
                           EncodeTeamProjectPullBinding(binding));
}

// These keys are also the ones DecodeTeamProjectPullAuthorization reads, so a key has to be
// changed in both places.
Json EncodeTeamProjectPullBinding(const TeamProjectPullBinding& binding) {
  Json j = Json::object();
  j["workspaceId"] = binding.WorkspaceID;
  j["resourceTeamId"] = binding.ResourceTeamID;
  j["viewerMemberId"] = binding.ViewerMemberID;
  j["ownerMemberId"] = binding.OwnerMemberID;
  j["projectId"] = binding.ProjectID;
  j["resourceId"] = binding.ResourceID;
  j["ref"] = binding.Ref;
  j["version"] = binding.Version;
  j["versionId"] = binding.VersionID;
  j["manifestDigest"] = binding.ManifestDigest;
  return j;
}

// Absent values are written in two ways: lifecycleState becomes null, while manifest, downloads
// and manifestEntryCount are left out.
Json EncodeTeamProjectPullAuthorization(const TeamProjectPullAuthorization& a) {
  Json j = Json::object();
  j["schemaVersion"] = a.SchemaVersion;
  Json binding = EncodeTeamProjectPullBinding(a.Binding());
  // The binding's fields are laid flat beside the others, not nested under a key of their own.
  // Their values are moved out, so the local object is of no use after the loop.
  for (auto& [key, value] : binding.items()) j[key] = std::move(value);
  j["lifecycleState"] = a.LifecycleState ? Json(*a.LifecycleState) : Json(nullptr);
  j["authorizedAt"] = a.AuthorizedAt;
  j["expiresAt"] = a.ExpiresAt;
  if (a.Manifest) j["manifest"] = EncodeManifest(*a.Manifest);
  if (!a.Downloads.empty()) {
    Json downloads = Json::array();
    for (const auto& d : a.Downloads) downloads.push_back(EncodePreparedTransfer(d));
    j["downloads"] = std::move(downloads);
  }
  if (a.ManifestEntryCount) j["manifestEntryCount"] = *a.ManifestEntryCount;
  return j;
}

// Only the shape is settled here, and the first member that cannot be read ends the decoding.
// Whether the values are acceptable, the schema version included, is left to the validate
// functions.
Result<TeamProjectPullAuthorization> DecodeTeamProjectPullAuthorization(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, kAuthorizationType));
  TeamProjectPullAuthorization a;
  RAVO_TRY(r.Int64("schemaVersion", a.SchemaVersion));
  RAVO_TRY(r.String("workspaceId", a.WorkspaceID));
  RAVO_TRY(r.String("resourceTeamId", a.ResourceTeamID));
  RAVO_TRY(r.String("viewerMemberId", a.ViewerMemberID));
  RAVO_TRY(r.String("ownerMemberId", a.OwnerMemberID));
  RAVO_TRY(r.String("projectId", a.ProjectID));
  RAVO_TRY(r.String("resourceId", a.ResourceID));
  RAVO_TRY(r.String("ref", a.Ref));
  RAVO_TRY(r.Int64("version", a.Version));
  RAVO_TRY(r.String("versionId", a.VersionID));
  RAVO_TRY(r.String("manifestDigest", a.ManifestDigest));
  RAVO_TRY(r.OptionalString("lifecycleState", a.LifecycleState));
  RAVO_TRY(r.String("authorizedAt", a.AuthorizedAt));
  RAVO_TRY(r.String("expiresAt", a.ExpiresAt));
  // Without this member a.Manifest stays unset, which the encoder mirrors by omitting the key.
  if (const Json* m = r.Member("manifest")) {
    RAVO_ASSIGN_OR_RETURN(a.Manifest, DecodeManifest(*m));
  }
  RAVO_ASSIGN_OR_RETURN(a.Downloads, r.Array<PreparedDownload>("downloads", DecodePreparedTransfer));
  RAVO_TRY(r.OptionalInt64("manifestEntryCount", a.ManifestEntryCount));
  return a;
}

// The checks run in a fixed order and the first that fails supplies the message, so an answer with
// several mismatches reports just one.
Status validateTeamProjectPullAuthorization(const TeamProjectPullAuthorization& a,
                                            const TeamProjectPullRequest& request) {
  if (a.SchemaVersion != 1) return Fail("unsupported schema version");
  if (a.ProjectID != request.ProjectID || a.Ref != request.Ref || a.Version != request.ExpectedVersion)
    return Fail("project, ref, or version mismatch");
  // Workspace and resource team must be the same identifier, so testing one of them for emptiness
  // covers both. Viewer and owner must differ: an authorisation for one's own project is refused.
  if (a.WorkspaceID.empty() || a.WorkspaceID != a.ResourceTeamID || a.ViewerMemberID.empty() ||
      a.OwnerMemberID.empty() || a.ViewerMemberID == a.OwnerMemberID || a.ResourceID.empty() ||
      a.VersionID.empty() || a.ManifestDigest.empty())
    return Fail("incomplete authorization binding");
  // An answer must be for the workspace the request was scoped to, as every
  // identifier an answer echoes must match what was asked.
  if (a.WorkspaceID != request.WorkspaceID) return Fail("workspace mismatch");
  // The state is optional, and an absent one compares unequal to "active", so it is refused as
  // well.
  if (a.LifecycleState != "active") return Fail("workspace is not active");
  return {};
}

Status validateFreshPullAuthorization(const TeamProjectPullAuthorization& a,
                                      std::chrono::system_clock::time_point now) {
  auto authorized = ParseRFC3339(a.AuthorizedAt);
  if (!authorized) return Fail("invalid authorizedAt");
  auto expires = ParseRFC3339(a.ExpiresAt);
  if (!expires) return Fail("invalid expiresAt");
  // The limit counts from authorizedAt, not from the local clock. With authorizedAt at 12:00:00.5
  // it is 12:00:02.5: an expiresAt of exactly that passes, 12:00:02.6 does not.
  Timestamp windowEnd = *authorized;
  windowEnd.secs += kMaxAuthorizationWindow;
  Timestamp current = Timestamp::FromSystem(now, /*local=*/false);
  // Three things must hold: the window is not empty or reversed, it is no longer than the limit,
  // and it has not ended. At the very instant of expiresAt the authorisation already counts as
  // expired.
  if (!Before(*authorized, *expires) || Before(windowEnd, *expires) || !Before(current, *expires))
    return Fail("authorization expired");
  return {};
}

// Any change in the binding between plan and receipt is refused, even if the receipt would be
// valid by itself.
Status validateMatchingPullReceipt(const TeamProjectPullAuthorization& plan,
                                   const TeamProjectPullAuthorization& receipt) {
  if (plan.Binding() != receipt.Binding()) return Fail("authorization binding changed");
  // The request is rebuilt from the plan by position, so the order must follow the members of
  // TeamProjectPullRequest. As the bindings are equal by now, what this adds is the receipt's own
  // schema version and lifecycle state, and the completeness of its identifiers.
  return validateTeamProjectPullAuthorization(receipt, {plan.ProjectID, plan.Ref, plan.Version, plan.WorkspaceID});
}

}  // namespace ravo::resource
