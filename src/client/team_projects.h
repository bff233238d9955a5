// The team-project catalog of a workspace on the platform API
// (/api/v1/team-projects): which hub resource holds each project's files,
// its owner, visibility and sync state. Mirelo reads it as the team space's
// visibility source. Metadata and "publishedVersionId" are opaque to the
// CLI: they travel as compact JSON text (json_compact.h), never through a
// decoded tree, so every number keeps its digits. The calls that create or
// register something are sent at most once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"

namespace ravo::client {

struct TeamProjectAccess {
  bool CanView = false;
  bool CanComment = false;
  bool CanEdit = false;
  bool Frozen = false;
};

struct TeamProjectRecord {
  std::string ID;
  std::string WorkspaceID;
  std::string ProjectID;
  std::string ResourceID;
  std::string OwnerMemberID;
  std::optional<std::string> DisplayName;  // null when absent
  std::string Visibility;                  // "private" or "team"
  std::string SyncState;
  std::optional<std::string> LastSyncedVersionID;  // null when absent
  // Compact JSON as the server sent it (null included); empty when absent,
  // and then left out of the record as printed.
  std::string PublishedVersionID;
  std::optional<std::string> Metadata;  // compact JSON object; null when absent
  std::string CreatedAt;
  std::string UpdatedAt;
  TeamProjectAccess Access;
};

struct TeamProjectListResponse {
  std::string WorkspaceID;
  std::vector<TeamProjectRecord> Projects;
};

// Members left unset are not sent.
struct UpsertTeamProjectInput {
  std::string ResourceID;
  std::optional<std::string> DisplayName;
  std::optional<std::string> SyncState;
  std::optional<std::string> LastSyncedVersionID;
  std::optional<std::string> Metadata;  // compact JSON object
};

struct DeleteTeamProjectResponse {
  bool OK = false;
  std::optional<TeamProjectRecord> Project;  // null when absent
};

// "/api/v1/team-projects/<escaped id>"
std::string teamProjectPath(const std::string& projectID);

Result<TeamProjectListResponse> ListTeamProjects(const Context& ctx, const Client& c, const std::string& controlKey);
Result<TeamProjectRecord> GetTeamProject(const Context& ctx, const Client& c, const std::string& controlKey,
                                         const std::string& projectID);
Result<TeamProjectRecord> UpsertTeamProject(const Context& ctx, const Client& c, const std::string& controlKey,
                                            const std::string& projectID, const UpsertTeamProjectInput& input);
Result<TeamProjectRecord> EnsurePrivateProject(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::string& projectID);
Result<TeamProjectRecord> SetTeamProjectVisibility(const Context& ctx, const Client& c,
                                                   const std::string& controlKey, const std::string& projectID,
                                                   const std::string& visibility);
// The answer's "ok" is not inspected: a 2xx is the registration.
Status RegisterTeamProjectResource(const Context& ctx, const Client& c, const std::string& controlKey,
                                   const std::string& projectID, const std::string& resourceID);
Result<DeleteTeamProjectResponse> DeleteTeamProject(const Context& ctx, const Client& c,
                                                    const std::string& controlKey, const std::string& projectID);

// The records as sent and printed: compact JSON, members in declaration
// order; "publishedVersionId" only when the server sent one, every other
// absent member as null (or its zero value).
std::string EncodeUpsertTeamProjectInput(const UpsertTeamProjectInput& input);
std::string EncodeTeamProjectRecord(const TeamProjectRecord& record);
std::string EncodeTeamProjectListResponse(const TeamProjectListResponse& response);
std::string EncodeDeleteTeamProjectResponse(const DeleteTeamProjectResponse& response);

// Decoders of the answers (wrong types are errors naming the field).
Result<TeamProjectRecord> DecodeTeamProjectRecord(std::string_view raw);
Result<TeamProjectListResponse> DecodeTeamProjectListResponse(std::string_view body);
Result<DeleteTeamProjectResponse> DecodeDeleteTeamProjectResponse(std::string_view body);

}  // namespace ravo::client
