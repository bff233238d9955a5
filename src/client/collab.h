// Collaboration endpoints of the platform API: the comment stream of a team
// project (append one comment or a batch, pull after a sequence cursor in the
// legacy or the paged form, align a local set), presence and the member
// directory. Comments and presence activity are opaque to the CLI: they
// travel as compact JSON text (json_compact.h), never through a decoded
// tree, so every number keeps its digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"

namespace ravo::client {

// The largest sequence number a JavaScript peer holds exactly (2^53 - 1).
inline constexpr int64_t kMaxSafeCollabSeq = 9007199254740991;

struct CollabCommentPushResponse {
  int64_t Seq = 0;
  std::string AuthorKey;
};

struct CollabCommentPushBatchItem {
  std::string Key;
  std::string Comment;  // compact JSON object
  std::string IdempotencyKey;
};

// One item's outcome: the response of its receipt, or its error.
struct CollabCommentPushBatchResult {
  std::string Key;
  std::optional<CollabCommentPushResponse> Response;
  std::optional<Error> Err;
};

struct CollabCommentPullResponse {
  std::string Comments;  // compact JSON array of objects
  int64_t LatestSeq = 0;
};

struct CollabCommentPageQuery {
  std::string Mode;
  int Limit = 100;
  std::string PageToken;    // empty: not sent
  std::string ResumeToken;  // empty: not sent
  std::optional<int64_t> SinceSeq;
  std::string StreamEpoch;  // empty: not sent
  std::vector<std::string> AuthorKinds;
};

struct CollabCommentPageHandoff {
  int64_t SinceSeq = 0;
  std::string ResumeToken;
  std::string ScopeToken;
};

struct CollabCommentPageResponse {
  std::string Mode;
  std::optional<std::string> Comments;  // compact JSON array; absent when missing or null
  bool HasMore = false;
  bool Complete = false;
  std::optional<std::string> NextPageToken;
  std::optional<std::string> ResumeToken;
  std::string ScopeToken;
  int64_t WatermarkSeq = 0;
  int64_t ScanThroughSeq = 0;
  std::optional<CollabCommentPageHandoff> Handoff;
  std::string StreamEpoch;
  int64_t LatestSeq = 0;
  std::optional<int64_t> NextSeq;
  std::optional<int64_t> SnapshotAt;
};

struct CommentAlignResult {
  std::string State;
  std::string Reason;
  std::optional<int64_t> LatestSeq;
};

struct CollabMember {
  std::string MemberID;
  std::string DisplayName;
  std::string Role;
  std::optional<std::string> AvatarURL;
};

struct RegisterCollabMemberInput {
  std::string DisplayName;
  std::string Role;       // empty: not sent
  std::string AvatarURL;  // empty: not sent
};

// Every field is sent only when non-empty (the activity: when present).
struct CollabPresenceHeartbeatInput {
  std::string ClientID;
  std::string FilePath;
  std::optional<std::string> Activity;  // compact JSON value
  std::string DisplayName;
  std::string AvatarURL;
};

struct CollabPresenceMember {
  std::string MemberID;
  std::string DisplayName;
  std::string Role;
  std::optional<std::string> AvatarURL;
  std::optional<std::string> FilePath;
  std::optional<std::string> Activity;  // compact JSON value; absent when the answer had none
  std::string HeartbeatAt;
};

struct CollabPresenceLeaveResponse {
  bool OK = false;
  std::vector<CollabPresenceMember> Viewers;
};

// "/api/v1/collab/projects/<escaped id>"
std::string collabProjectPath(const std::string& projectID);

Result<CollabCommentPushResponse> PushCollabComment(const Context& ctx, const Client& c, const std::string& controlKey,
                                                    const std::string& projectID, const std::string& comment,
                                                    const std::string& idempotencyKey,
                                                    const std::string& historicalAuthorMemberID);
// One request for all items; the results are in item order. An error of
// the request itself is returned as such (the caller gives it to every item).
Result<std::vector<CollabCommentPushBatchResult>> PushCollabCommentBatch(
    const Context& ctx, const Client& c, const std::string& controlKey, const std::string& projectID,
    const std::vector<CollabCommentPushBatchItem>& items);
Result<CollabCommentPullResponse> PullCollabComments(const Context& ctx, const Client& c,
                                                     const std::string& controlKey, const std::string& projectID,
                                                     int64_t sinceSeq, const std::vector<std::string>& authorKinds);
// The page is validated against the query's mode.
Result<CollabCommentPageResponse> PullCollabCommentPage(const Context& ctx, const Client& c,
                                                        const std::string& controlKey, const std::string& projectID,
                                                        const CollabCommentPageQuery& query);
// `comments` is a compact JSON array; the answer is validated.
Result<CommentAlignResult> AlignCollabComments(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::string& projectID, const std::string& comments,
                                               int64_t expectedLatestSeq);

Result<CollabMember> RegisterCollabMember(const Context& ctx, const Client& c, const std::string& controlKey,
                                          const RegisterCollabMemberInput& input);
Result<std::vector<CollabMember>> ListCollabMembers(const Context& ctx, const Client& c,
                                                    const std::string& controlKey);
Result<std::vector<CollabPresenceMember>> HeartbeatCollabPresence(const Context& ctx, const Client& c,
                                                                  const std::string& controlKey,
                                                                  const std::string& projectID,
                                                                  const CollabPresenceHeartbeatInput& input);
Result<std::vector<CollabPresenceMember>> ListCollabPresence(const Context& ctx, const Client& c,
                                                             const std::string& controlKey,
                                                             const std::string& projectID);
Result<CollabPresenceLeaveResponse> LeaveCollabPresence(const Context& ctx, const Client& c,
                                                        const std::string& controlKey, const std::string& projectID,
                                                        const std::string& clientID);

// Decoders of the answers (wrong types are errors naming the field) and
// the checks on them; exposed for tests.
Result<std::vector<CollabCommentPushBatchResult>> decodeCollabCommentBatchReceipts(
    std::string_view body, const std::vector<CollabCommentPushBatchItem>& items);
Result<CollabCommentPullResponse> decodeCollabCommentPullResponse(std::string_view body);
Result<CollabCommentPageResponse> decodeCollabCommentPageResponse(std::string_view body);
Status validateCollabCommentPage(const CollabCommentPageResponse& page, const std::string& mode);
Result<CommentAlignResult> decodeCommentAlignResult(std::string_view body);
Status validateCommentAlignResult(const CommentAlignResult& result);

// The records as printed: compact JSON, members in declaration order.
std::string EncodeCollabCommentPushResponse(const CollabCommentPushResponse& r);
std::string EncodeCollabCommentPullResponse(const CollabCommentPullResponse& r);
std::string EncodeCollabCommentPageResponse(const CollabCommentPageResponse& r);
std::string EncodeCommentAlignResult(const CommentAlignResult& r);
std::string EncodeCollabMember(const CollabMember& m);
std::string EncodeCollabPresenceMember(const CollabPresenceMember& m);
std::string EncodeCollabPresenceMembers(const std::vector<CollabPresenceMember>& viewers);

}  // namespace ravo::client
