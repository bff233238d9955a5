/*
 * Sends requests to the team project catalog and converts its JSON to and from records. Most
 * request functions build a path, and a body where needed, then pass them to catalogCall with the
 * decoder for the answer; RegisterTeamProjectResource calls the client itself because it returns
 * no record. Decoders work on the raw answer text, which lets "metadata" and "publishedVersionId"
 * be kept as JSON text and written back by the encoders without a field-by-field model. The two
 * POST requests are marked to be sent once; the other methods are not.
 */
#include "client/team_projects.h"

#include "client/raw_record.h"
#include "core/json_compact.h"
#include "core/text.h"

namespace ravo::client {
namespace {

constexpr const char* kTeamProjectsPath = "/api/v1/team-projects";

// The result owns its text, so a record can outlive the answer that `raw` points into.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(CompactJSONSizeBound(raw));
  AppendCompactJSON(out, raw);
  return out;
}

// An object member other than a record of its own: its compact text, or
// nothing when absent or null.
Result<std::optional<std::string>> compactObject(const RawObjectReader& r, std::string_view key) {
  auto raw = r.Member(key);
  if (!raw) return std::optional<std::string>();
  // Only a JSON object starts with "{", so one character settles the type. This relies on Member
  // returning text without leading white space. An array such as [1] gives a type error.
  if (!raw->starts_with('{')) return Unexpected(r.TypeError(key, *raw, "object"));
  return std::optional<std::string>(compact(*raw));
}

Result<TeamProjectAccess> decodeAccess(const RawObjectReader& record) {
  TeamProjectAccess access;
  auto raw = record.Member("access");
  // No "access" member is not an error: the default TeamProjectAccess stands.
  if (!raw) return access;
  if (!raw->starts_with('{')) return Unexpected(record.TypeError("access", *raw, "object"));
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(*raw, "TeamProjectAccess"));
  RAVO_TRY(r.Bool("canView", access.CanView));
  RAVO_TRY(r.Bool("canComment", access.CanComment));
  RAVO_TRY(r.Bool("canEdit", access.CanEdit));
  RAVO_TRY(r.Bool("frozen", access.Frozen));
  return access;
}

// Writes all four flags every time, so a record decoded without "access" is encoded with a full
// object.
std::string encodeAccess(const TeamProjectAccess& access) {
  return JsonTextObject()
      .Bool("canView", access.CanView)
      .Bool("canComment", access.CanComment)
      .Bool("canEdit", access.CanEdit)
      .Bool("frozen", access.Frozen)
      .Done();
}

// One catalog request; `once` for those that create or register state,
// which the HTTP layer must not send twice.
template <class T>
Result<T> catalogCall(const Context& ctx, const Client& c, const std::string& controlKey, const std::string& method,
                      const std::string& path, const std::string* body, bool once,
                      Result<T> (*decode)(std::string_view)) {
  // Filled by the lambda below, so T needs a default constructor. The lambda refers to this local
  // and is passed by address, so it must not be used after this call returns.
  T out;
  RawJsonDecoder read = [&](std::string_view answer) -> Status {
    // A decoding failure goes to the client as the callback's Status, and `out` is returned only
    // when the whole request succeeds.
    RAVO_ASSIGN_OR_RETURN(out, decode(answer));
    return {};
  };
  RAVO_TRY(c.DoRawJSONWithAuth(ctx, method, path, body, &read, controlKey, once));
  return out;
}

}  // namespace

// The id is escaped before it joins the path, since a raw "/" or "?" in it would address something
// else. Callers append suffixes such as "/visibility" to the result unescaped.
std::string teamProjectPath(const std::string& projectID) {
  return std::string(kTeamProjectsPath) + "/" + PathEscape(projectID);
}

// The first member that fails to decode ends the call with its error, so no half-filled record is
// returned.
Result<TeamProjectRecord> DecodeTeamProjectRecord(std::string_view raw) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(raw, "TeamProjectRecord"));
  TeamProjectRecord p;
  RAVO_TRY(r.String("id", p.ID));
  RAVO_TRY(r.String("workspaceId", p.WorkspaceID));
  RAVO_TRY(r.String("projectId", p.ProjectID));
  RAVO_TRY(r.String("resourceId", p.ResourceID));
  RAVO_TRY(r.String("ownerMemberId", p.OwnerMemberID));
  RAVO_TRY(r.OptionalString("displayName", p.DisplayName));
  RAVO_TRY(r.String("visibility", p.Visibility));
  RAVO_TRY(r.String("syncState", p.SyncState));
  RAVO_TRY(r.OptionalString("lastSyncedVersionId", p.LastSyncedVersionID));
  // Whatever the server sent, null included, goes out again; only an absent
  // member stays absent.
  if (auto published = r.Present("publishedVersionId")) p.PublishedVersionID = compact(*published);
  // Unlike "publishedVersionId", null and absent are not told apart here: both leave Metadata
  // unset, and EncodeTeamProjectRecord writes null for both.
  RAVO_ASSIGN_OR_RETURN(p.Metadata, compactObject(r, "metadata"));
  RAVO_TRY(r.String("createdAt", p.CreatedAt));
  RAVO_TRY(r.String("updatedAt", p.UpdatedAt));
  RAVO_ASSIGN_OR_RETURN(p.Access, decodeAccess(r));
  return p;
}

Result<TeamProjectListResponse> DecodeTeamProjectListResponse(std::string_view body) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(body, "TeamProjectListResponse"));
  TeamProjectListResponse out;
  RAVO_TRY(r.String("workspaceId", out.WorkspaceID));
  std::optional<std::vector<std::string_view>> projects;
  RAVO_TRY(r.Array("projects", projects));
  // Without a project array the result is an empty list, not an error.
  if (!projects) return out;
  out.Projects.reserve(projects->size());
  for (std::string_view raw : *projects) {
    // One bad record fails the whole list; none is skipped.
    RAVO_ASSIGN_OR_RETURN(TeamProjectRecord record, DecodeTeamProjectRecord(raw));
    out.Projects.push_back(std::move(record));
  }
  return out;
}

Result<DeleteTeamProjectResponse> DecodeDeleteTeamProjectResponse(std::string_view body) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(body, "DeleteTeamProjectResponse"));
  DeleteTeamProjectResponse out;
  RAVO_TRY(r.Bool("ok", out.OK));
  // Project stays unset when the server sends no record, and EncodeDeleteTeamProjectResponse then
  // writes null.
  if (auto project = r.Member("project")) {
    RAVO_ASSIGN_OR_RETURN(out.Project, DecodeTeamProjectRecord(*project));
  }
  return out;
}

// Unset optional fields are left out rather than sent as null, so an input with only ResourceID
// gives a body with the single member "resourceId". Metadata goes in as raw text and must already
// be valid JSON, or the whole body is malformed.
std::string EncodeUpsertTeamProjectInput(const UpsertTeamProjectInput& input) {
  JsonTextObject out;
  out.String("resourceId", input.ResourceID);
  if (input.DisplayName) out.String("displayName", *input.DisplayName);
  if (input.SyncState) out.String("syncState", *input.SyncState);
  if (input.LastSyncedVersionID) out.String("lastSyncedVersionId", *input.LastSyncedVersionID);
  if (input.Metadata) out.Raw("metadata", *input.Metadata);
  return out.Done();
}

std::string EncodeTeamProjectRecord(const TeamProjectRecord& p) {
  JsonTextObject out;
  out.String("id", p.ID)
      .String("workspaceId", p.WorkspaceID)
      .String("projectId", p.ProjectID)
      .String("resourceId", p.ResourceID)
      .String("ownerMemberId", p.OwnerMemberID)
      .OptionalString("displayName", p.DisplayName)
      .String("visibility", p.Visibility)
      .String("syncState", p.SyncState)
      .OptionalString("lastSyncedVersionId", p.LastSyncedVersionID);
  // An empty string marks an absent member. No JSON value has empty text: null is stored as the
  // four letters, and an empty JSON string as its two quotes, so both are written out again.
  if (!p.PublishedVersionID.empty()) out.Raw("publishedVersionId", p.PublishedVersionID);
  if (p.Metadata)
    out.Raw("metadata", *p.Metadata);
  else
    out.Null("metadata");
  return out.String("createdAt", p.CreatedAt)
      .String("updatedAt", p.UpdatedAt)
      .Raw("access", encodeAccess(p.Access))
      .Done();
}

// The records are already JSON text, so they are joined by hand and added with Raw; String would
// turn the array into a quoted string. An empty list gives "[]".
std::string EncodeTeamProjectListResponse(const TeamProjectListResponse& response) {
  std::string projects = "[";
  for (size_t i = 0; i < response.Projects.size(); ++i) {
    if (i > 0) projects += ',';
    projects += EncodeTeamProjectRecord(response.Projects[i]);
  }
  projects += ']';
  return JsonTextObject().String("workspaceId", response.WorkspaceID).Raw("projects", projects).Done();
}

std::string EncodeDeleteTeamProjectResponse(const DeleteTeamProjectResponse& response) {
  JsonTextObject out;
  out.Bool("ok", response.OK);
  if (response.Project)
    out.Raw("project", EncodeTeamProjectRecord(*response.Project));
  else
    out.Null("project");
  return out.Done();
}

// A read changes nothing, so `once` is false and the HTTP layer may repeat it.
Result<TeamProjectListResponse> ListTeamProjects(const Context& ctx, const Client& c, const std::string& controlKey) {
  return catalogCall<TeamProjectListResponse>(ctx, c, controlKey, "GET", kTeamProjectsPath, nullptr, false,
                                              DecodeTeamProjectListResponse);
}

Result<TeamProjectRecord> GetTeamProject(const Context& ctx, const Client& c, const std::string& controlKey,
                                         const std::string& projectID) {
  return catalogCall<TeamProjectRecord>(ctx, c, controlKey, "GET", teamProjectPath(projectID), nullptr, false,
                                        DecodeTeamProjectRecord);
}

Result<TeamProjectRecord> UpsertTeamProject(const Context& ctx, const Client& c, const std::string& controlKey,
                                            const std::string& projectID, const UpsertTeamProjectInput& input) {
  // A PUT of the whole input: sending it again leaves the same record.
  std::string body = EncodeUpsertTeamProjectInput(input);
  return catalogCall<TeamProjectRecord>(ctx, c, controlKey, "PUT", teamProjectPath(projectID), &body, false,
                                        DecodeTeamProjectRecord);
}

Result<TeamProjectRecord> EnsurePrivateProject(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::string& projectID) {
  // The path says everything, so no body is sent. `once` is true because the request may create
  // the project.
  return catalogCall<TeamProjectRecord>(ctx, c, controlKey, "POST", teamProjectPath(projectID) + "/ensure-private",
                                        nullptr, true, DecodeTeamProjectRecord);
}

// The body names the final visibility rather than a change to it, so a repeated PATCH ends in the
// same state. The value is passed on as given, without a check here.
Result<TeamProjectRecord> SetTeamProjectVisibility(const Context& ctx, const Client& c,
                                                   const std::string& controlKey, const std::string& projectID,
                                                   const std::string& visibility) {
  std::string body = JsonTextObject().String("visibility", visibility).Done();
  return catalogCall<TeamProjectRecord>(ctx, c, controlKey, "PATCH", teamProjectPath(projectID) + "/visibility",
                                        &body, false, DecodeTeamProjectRecord);
}

Status RegisterTeamProjectResource(const Context& ctx, const Client& c, const std::string& controlKey,
                                   const std::string& projectID, const std::string& resourceID) {
  std::string body = JsonTextObject().String("resourceId", resourceID).Done();
  std::string path = teamProjectPath(projectID) + "/resources";
  // Only the shape of the answer is checked; its "ok" says nothing a 2xx
  // has not said already.
  RawJsonDecoder read = [](std::string_view answer) -> Status {
    // Parse is called only for its error: an answer that it cannot open as an object fails the
    // call even after the server has accepted the registration.
    RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(answer, "RegisterTeamProjectResourceResponse"));
    return {};
  };
  // The last argument asks for a single send, as this POST registers state. After a failure the
  // caller can't tell from the error alone whether the resource was registered.
  return c.DoRawJSONWithAuth(ctx, "POST", path, &body, &read, controlKey, true);
}

// Sent without a body, and unlike the POST requests it may be repeated by the HTTP layer.
Result<DeleteTeamProjectResponse> DeleteTeamProject(const Context& ctx, const Client& c,
                                                    const std::string& controlKey, const std::string& projectID) {
  return catalogCall<DeleteTeamProjectResponse>(ctx, c, controlKey, "DELETE", teamProjectPath(projectID), nullptr,
                                                false, DecodeDeleteTeamProjectResponse);
}

}  // namespace ravo::client
