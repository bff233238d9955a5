// Stable resource shares on the platform: the hub's bound publish and share
// read under /api/v1/resources, and the authoritative share bindings under
// /api/v1/collab. Every answer that carries a viewer link comes back with
// that link verified (see share_link.h); binding answers are also checked
// against the identity asked about. Writes are sent at most once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/share_link.h"

namespace ravo::client {

struct PublishShareInput {
  std::string Slug, SourceKey, EntryPath, Name;
  std::optional<std::string> Ref, VersionID;
};

struct ShareSnapshot {
  std::string Slug, VersionID, Name, Kind;
};

struct ShareRecord {
  std::string Slug;
  int64_t Version = 0;
  std::string EntryPath;
  int64_t PublishedAt = 0;
  ShareSnapshot Snapshot;
};

// A share record with its verified link.
struct BoundShareRecord {
  ShareRecord Share;
  ShareRidu Ridu;
};

struct ShareBindingRecord {
  std::string ProjectID, Slug, Status;
  int64_t VerifiedVersion = 0;
  std::string VerifiedVersionID;
  ShareRidu Ridu;
};

struct RegisterShareBindingInput {
  std::string SourceFilePath, ProjectID, Slug;
  int64_t ExpectedVersion = 0;
  std::string ExpectedVersionID, ExpectedResourceID;
};

struct ResumeExistingShareBindingResponse {
  std::string Status, ProjectID, Slug, ResourceID;
  int64_t Version = 0;
  std::string VersionID, EntryPath;
  int64_t PublishedAt = 0;
};

struct ProjectSharePublication {
  std::string SourceFileID, SourceFilePath, Slug, Status;
  ShareRidu Ridu;
};

struct ProjectShareStatus {
  std::string ProjectID;
  bool BindingExists = false;
  std::vector<ProjectSharePublication> Publications;
};

Json EncodeShareRecord(const ShareRecord& record);
Json EncodeShareBindingRecord(const ShareBindingRecord& record);
Json EncodeResumeExistingShareBindingResponse(const ResumeExistingShareBindingResponse& response);
Json EncodeProjectShareStatus(const ProjectShareStatus& status);
Result<ShareRecord> DecodeShareRecord(const Json& value);
Result<ShareBindingRecord> DecodeShareBindingRecord(const Json& value);
// Checks the whole answer: its project, the publication list against
// "bindingExists", and each publication (distinct slugs, "active" or
// "stopped"); links are kept only for active publications.
Result<ProjectShareStatus> DecodeProjectShareStatus(std::string_view answer, const std::string& projectID);

// The link of a binding: verified when active, cleared otherwise.
ShareRidu normalizeRidu(const std::string& projectID, const std::string& slug, const std::string& status,
                        const std::string& url, const std::optional<ShareRiduUnavailable>& ridu);

Result<BoundShareRecord> PublishBoundShare(const Context& ctx, const Client& c, const std::string& controlKey,
                                           const std::string& resourceID, const std::string& projectID,
                                           const std::string& sourceFilePath, const PublishShareInput& input);
Result<ShareRecord> GetShare(const Context& ctx, const Client& c, const std::string& controlKey,
                             const std::string& resourceID, const std::string& slug);

Result<ShareBindingRecord> GetShareBinding(const Context& ctx, const Client& c, const std::string& controlKey,
                                           const std::string& projectID, const std::string& slug);
Result<ProjectShareStatus> GetProjectShareStatus(const Context& ctx, const Client& c, const std::string& controlKey,
                                                 const std::string& projectID);
// The status the platform reports.
Result<std::string> StopShareBinding(const Context& ctx, const Client& c, const std::string& controlKey,
                                     const std::string& projectID, const std::string& slug);
Result<ShareBindingRecord> CompleteShareBinding(const Context& ctx, const Client& c, const std::string& controlKey,
                                                const RegisterShareBindingInput& input);
Result<ShareBindingRecord> ResumeShareBinding(const Context& ctx, const Client& c, const std::string& controlKey,
                                              const RegisterShareBindingInput& input);
Result<ResumeExistingShareBindingResponse> ResumeExistingShareBinding(const Context& ctx, const Client& c,
                                                                      const std::string& controlKey,
                                                                      const std::string& projectID,
                                                                      const std::string& slug,
                                                                      const std::string& sourceFilePath);

}  // namespace ravo::client
