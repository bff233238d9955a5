// The two authorisations of a team-project pull: the plan, asked before
// anything is downloaded, names the exact version, its manifest and
// presigned downloads; the receipt, asked once the tree is staged, confirms
// the same binding. Both are short-lived (at most 2 s) and are checked
// field by field against what was asked before they are acted on. Both
// requests are sent at most once: an authorisation is never replayed by the
// HTTP layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "resource/hub_records.h"

namespace ravo::resource {

// The identity of one authorised pull.
struct TeamProjectPullBinding {
  std::string WorkspaceID;
  std::string ResourceTeamID;
  std::string ViewerMemberID;
  std::string OwnerMemberID;
  std::string ProjectID;
  std::string ResourceID;
  std::string Ref;
  int64_t Version = 0;
  std::string VersionID;
  std::string ManifestDigest;
  bool operator==(const TeamProjectPullBinding&) const = default;
};

// The answer of the plan and of the receipt: the binding, with the schema,
// the workspace's lifecycle, the window and (in a plan) the manifest and
// downloads. On the wire "schemaVersion" comes first, then the binding.
struct TeamProjectPullAuthorization : TeamProjectPullBinding {
  int64_t SchemaVersion = 0;
  std::optional<std::string> LifecycleState;  // null when absent
  std::string AuthorizedAt;                   // RFC 3339, as sent
  std::string ExpiresAt;
  std::optional<resource::Manifest> Manifest;
  std::vector<PreparedDownload> Downloads;
  // Not the platform's: the CLI fills it in for its own output.
  std::optional<int64_t> ManifestEntryCount;

  TeamProjectPullBinding Binding() const { return *this; }
};

// What a pull was asked for, to hold its authorisations against.
struct TeamProjectPullRequest {
  std::string ProjectID;
  std::string Ref;
  int64_t ExpectedVersion = 0;
  std::string WorkspaceID;  // the workspace the client is scoped to
};

// POST …/{projectId}/pull-plan {"expectedVersion", "ref"}.
Result<TeamProjectPullAuthorization> GetTeamProjectPullPlan(const Context& ctx, const client::Client& c,
                                                            const std::string& controlKey,
                                                            const std::string& projectID, int64_t expectedVersion,
                                                            const std::string& ref);
// POST …/{projectId}/pull-receipt with the plan's binding.
Result<TeamProjectPullAuthorization> GetTeamProjectPullReceipt(const Context& ctx, const client::Client& c,
                                                               const std::string& controlKey,
                                                               const std::string& projectID,
                                                               const TeamProjectPullBinding& binding);

// Keys in declaration order; the manifest only when present, downloads only
// when there are some, the entry count only when known.
Json EncodeTeamProjectPullAuthorization(const TeamProjectPullAuthorization& authorization);
Json EncodeTeamProjectPullBinding(const TeamProjectPullBinding& binding);
Result<TeamProjectPullAuthorization> DecodeTeamProjectPullAuthorization(const Json& value);

// Schema 1, for the project, ref and version asked, in the workspace asked,
// with a complete binding (the resource's team is the workspace; viewer and
// owner are two members), for an active workspace. The failures read
// "unsupported schema version", "project, ref, or version mismatch",
// "incomplete authorization binding", "workspace mismatch" and "workspace
// is not active", checked in that order.
Status validateTeamProjectPullAuthorization(const TeamProjectPullAuthorization& authorization,
                                            const TeamProjectPullRequest& request);
// Issued with a window of at most 2 s that has not yet closed at `now`:
// "invalid authorizedAt", "invalid expiresAt" or "authorization expired".
Status validateFreshPullAuthorization(const TeamProjectPullAuthorization& authorization,
                                      std::chrono::system_clock::time_point now);
// The receipt binds exactly what the plan bound ("authorization binding
// changed") and passes the plan's own checks.
Status validateMatchingPullReceipt(const TeamProjectPullAuthorization& plan,
                                   const TeamProjectPullAuthorization& receipt);

}  // namespace ravo::resource
