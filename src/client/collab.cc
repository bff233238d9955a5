/*
 * Carries the collaboration calls for comments, members and presence, working on JSON text so that
 * comments and activities pass through without being decoded into a tree. A call writes its body
 * with JsonTextObject, sends it through runRaw and reads the answer with a decoder that checks
 * types. Rules that span several fields are checked separately: on batch receipts while they are
 * matched to their items, on comment pages and alignment results after the request has succeeded.
 * The Encode functions write the records back out as JSON text and reuse the compact text stored
 * in them.
 */
#include "client/collab.h"

#include <unordered_map>

#include "client/raw_record.h"
#include "core/json_compact.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo::client {
namespace {

// The compact text of an array member whose elements must all be objects;
// nothing when the member is absent or null.
Result<std::optional<std::string>> compactObjectArray(const RawObjectReader& r, std::string_view key) {
  // The elements are views into the answer's text, so the result is built as a string of its own.
  std::optional<std::vector<std::string_view>> elements;
  RAVO_TRY(r.Array(key, elements));
  // Absence is kept apart from an empty array so that each caller can choose: a pull reads it as
  // "[]", while a page is refused for it.
  if (!elements) return std::optional<std::string>();
  // Each element is one whole JSON value, so its first character tells an object from anything
  // else. All are checked before any text is built.
  for (std::string_view element : *elements)
    if (!element.starts_with('{')) return Unexpected(r.TypeError(key, element, "object"));
  std::string raw = "[";
  // One reservation for the whole array. The member can be dereferenced because the elements were
  // just read from it.
  raw.reserve(CompactJSONSizeBound(*r.Member(key)));
  for (size_t i = 0; i < elements->size(); ++i) {
    if (i > 0) raw += ',';
    AppendCompactJSON(raw, (*elements)[i]);
  }
  raw += ']';
  return std::optional<std::string>(std::move(raw));
}

// Decodes every element of an array member with `decode`; an absent or null
// member is an empty list.
template <class T, class Decode>
Result<std::vector<T>> decodeList(const RawObjectReader& r, std::string_view key, Decode decode) {
  std::optional<std::vector<std::string_view>> elements;
  RAVO_TRY(r.Array(key, elements));
  std::vector<T> out;
  if (!elements) return out;
  out.reserve(elements->size());
  // The first element that fails ends the decoding with its error, and the values decoded so far
  // are dropped.
  for (std::string_view element : *elements) {
    RAVO_ASSIGN_OR_RETURN(T value, decode(element));
    out.push_back(std::move(value));
  }
  return out;
}

Result<CollabCommentPushResponse> decodePushResponse(std::string_view body) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(body, "CollabCommentPushResponse"));
  CollabCommentPushResponse out;
  RAVO_TRY(r.Int64("seq", out.Seq));
  RAVO_TRY(r.String("authorKey", out.AuthorKey));
  return out;
}

Result<CollabMember> decodeMember(std::string_view raw) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(raw, "CollabMember"));
  CollabMember m;
  RAVO_TRY(r.String("memberId", m.MemberID));
  RAVO_TRY(r.String("displayName", m.DisplayName));
  RAVO_TRY(r.String("role", m.Role));
  RAVO_TRY(r.OptionalString("avatarUrl", m.AvatarURL));
  return m;
}

Result<CollabPresenceMember> decodePresenceMember(std::string_view raw) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(raw, "CollabPresenceMember"));
  CollabPresenceMember m;
  RAVO_TRY(r.String("memberId", m.MemberID));
  RAVO_TRY(r.String("displayName", m.DisplayName));
  RAVO_TRY(r.String("role", m.Role));
  RAVO_TRY(r.OptionalString("avatarUrl", m.AvatarURL));
  RAVO_TRY(r.OptionalString("filePath", m.FilePath));
  // The activity is the client's own value: passed on as it came.
  if (auto activity = r.Present("activity")) {
    // The view points into the response body, which is gone once the request returns, so the value
    // is copied. Compacting changes the spacing, not the value.
    std::string compact;
    AppendCompactJSON(compact, *activity);
    m.Activity = std::move(compact);
  }
  RAVO_TRY(r.String("heartbeatAt", m.HeartbeatAt));
  return m;
}

// Shared by the heartbeat, list and leave answers, which all carry the same "viewers" array.
Result<std::vector<CollabPresenceMember>> decodeViewers(const RawObjectReader& r) {
  return decodeList<CollabPresenceMember>(r, "viewers", decodePresenceMember);
}

// A receipt as the server wrote it. A field of the wrong type fails the
// whole answer, as in every other record; only a well-typed receipt can
// break its promise (below) and so invalidate the batch.
struct batchReceipt {
  std::string Key;
  // Optional so that a receipt without "ok" can be told from one that says false; the former is
  // refused.
  std::optional<bool> OK;
  std::string Error;
  std::string ErrorCode;
  // Zero stands for no status, which is what a successful receipt must have.
  int64_t Status = 0;
  std::string AuthorKey;
};

Result<batchReceipt> decodeReceipt(std::string_view raw) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(raw, "CollabCommentPushBatchReceipt"));
  batchReceipt out;
  RAVO_TRY(r.String("key", out.Key));
  RAVO_TRY(r.OptionalBool("ok", out.OK));
  RAVO_TRY(r.String("error", out.Error));
  RAVO_TRY(r.String("errorCode", out.ErrorCode));
  RAVO_TRY(r.Int64("status", out.Status));
  RAVO_TRY(r.String("authorKey", out.AuthorKey));
  return out;
}

// Tells whether the fields of a receipt agree with its "ok". A success must carry no error, code
// or status, so ok true with status 200 is refused. A failure needs all three: ok false with an
// error, a code and status 409 holds, while the same receipt with status 200, or without its code,
// does not.
bool receiptKeepsItsPromise(const batchReceipt& receipt) {
  if (!receipt.OK) return false;
  if (*receipt.OK) return receipt.Error.empty() && receipt.ErrorCode.empty() && receipt.Status == 0;
  return !receipt.Error.empty() && !receipt.ErrorCode.empty() && receipt.Status >= 400 && receipt.Status <= 599;
}

// Every collab write (an append, a heartbeat, a leave, a registration) is
// sent at most once: a retry is the caller's, with the same keys.
Status runRaw(const Context& ctx, const Client& c, const std::string& method, const std::string& path,
              const std::string* body, const std::string& controlKey, const RawJsonDecoder& decode) {
  // The presence of a body is what marks a write here. A write added with a null body would be
  // sent as one that may be repeated, so pass at least an empty object.
  return c.DoRawJSONWithAuth(ctx, method, path, body, &decode, controlKey, body != nullptr);
}

}  // namespace

// The id becomes one escaped path segment. It is neither trimmed nor checked for being empty, so
// the caller must have a real one.
std::string collabProjectPath(const std::string& projectID) {
  return "/api/v1/collab/projects/" + PathEscape(projectID);
}

Result<CollabCommentPushResponse> PushCollabComment(const Context& ctx, const Client& c, const std::string& controlKey,
                                                    const std::string& projectID, const std::string& comment,
                                                    const std::string& idempotencyKey,
                                                    const std::string& historicalAuthorMemberID) {
  JsonTextObject body;
  // The comment is inserted as it stands, without being parsed here, so it must already be valid
  // JSON text.
  body.Raw("comment", comment);
  if (!idempotencyKey.empty()) body.String("idempotencyKey", idempotencyKey);
  // Trimmed both for the test and for sending, so an id of spaces is left out like an empty one.
  if (std::string member = Trim(historicalAuthorMemberID); !member.empty())
    body.String("historicalAuthorMemberId", member);
  std::string text = body.Done();
  CollabCommentPushResponse out;
  RAVO_TRY(runRaw(ctx, c, "POST", collabProjectPath(projectID) + "/comments", &text, controlKey,
                  [&](std::string_view answer) -> Status {
                    RAVO_ASSIGN_OR_RETURN(out, decodePushResponse(answer));
                    return {};
                  }));
  return out;
}

// Matches receipts to items by key and returns one result per item, in the order of the items. For
// items a and b, receipts in the order b, a still give results a, b. The call itself fails only
// when the answer does not decode. A batch whose receipts are wrong or too few succeeds with the
// same error in every result, since none of its receipts is then relied on.
Result<std::vector<CollabCommentPushBatchResult>> decodeCollabCommentBatchReceipts(
    std::string_view body, const std::vector<CollabCommentPushBatchItem>& items) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(body, "CollabCommentPushBatchResponse"));
  RAVO_ASSIGN_OR_RETURN(std::vector<batchReceipt> decoded, decodeList<batchReceipt>(r, "results", decodeReceipt));

  std::unordered_map<std::string, size_t> indexOf;
  // emplace keeps the first index of a repeated key, so item keys must be unique. With items a and
  // a only one slot can ever be filled: one receipt leaves the batch incomplete, and a second is
  // refused as a repeat.
  for (size_t i = 0; i < items.size(); ++i) indexOf.emplace(items[i].Key, i);
  std::vector<std::optional<batchReceipt>> answered(items.size());
  std::optional<Error> batchError;
  size_t valid = 0;
  for (batchReceipt& receipt : decoded) {
    auto at = indexOf.find(receipt.Key);
    // Refuses a key that was not sent, a second receipt for the same item and a receipt whose
    // fields contradict each other. The test has to come before the slot is filled below.
    if (at == indexOf.end() || answered[at->second] || !receiptKeepsItsPromise(receipt)) {
      batchError = Error("invalid comment batch receipt");
      break;
    }
    answered[at->second] = std::move(receipt);
    ++valid;
  }
  // Each counted receipt filled a different slot, so equal counts mean that every item was
  // answered. With items a, b, c and receipts a, c the count is 2 of 3 and the batch is
  // incomplete.
  if (!batchError && valid != items.size()) batchError = Error("incomplete comment batch receipt");

  std::vector<CollabCommentPushBatchResult> results;
  results.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    CollabCommentPushBatchResult result{items[i].Key, std::nullopt, batchError};
    if (!batchError) {
      // Both dereferences hold only without a batch error: every slot is then filled, and
      // receiptKeepsItsPromise has refused receipts without "ok".
      const batchReceipt& receipt = *answered[i];
      if (*receipt.OK) {
        // Batch receipts have no sequence number, so Seq is 0 here and does not give the comment's
        // position.
        result.Response = CollabCommentPushResponse{0, receipt.AuthorKey};
      } else {
        // The receipt's own message stays out of the text: callers read
        // the code and the status.
        APIError failed{static_cast<int>(receipt.Status), receipt.ErrorCode, receipt.Error, ""};
        // The status was held to 400 through 599 when the receipt was checked, so narrowing it to
        // int loses nothing.
        result.Err = MakeError(std::move(failed));
      }
    }
    results.push_back(std::move(result));
  }
  return results;
}

Result<std::vector<CollabCommentPushBatchResult>> PushCollabCommentBatch(
    const Context& ctx, const Client& c, const std::string& controlKey, const std::string& projectID,
    const std::vector<CollabCommentPushBatchItem>& items) {
  // The array is joined by hand around objects that JsonTextObject writes. No items give
  // {"comments":[]}, which is still sent.
  std::string body = "{\"comments\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ',';
    body += JsonTextObject()
                .String("key", items[i].Key)
                .Raw("comment", items[i].Comment)
                .String("idempotencyKey", items[i].IdempotencyKey)
                .Done();
  }
  body += "]}";
  std::vector<CollabCommentPushBatchResult> results;
  RAVO_TRY(runRaw(ctx, c, "POST", collabProjectPath(projectID) + "/comments/batch", &body, controlKey,
                  [&](std::string_view answer) -> Status {
                    // The items are needed again here, because receipts are matched by key and not
                    // by position.
                    RAVO_ASSIGN_OR_RETURN(results, decodeCollabCommentBatchReceipts(answer, items));
                    return {};
                  }));
  return results;
}

Result<CollabCommentPullResponse> decodeCollabCommentPullResponse(std::string_view body) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(body, "CollabCommentPullResponse"));
  CollabCommentPullResponse out;
  RAVO_ASSIGN_OR_RETURN(auto comments, compactObjectArray(r, "comments"));
  // A missing list becomes an empty array, so Comments holds a JSON array that can be written back
  // as raw text.
  out.Comments = comments ? std::move(*comments) : "[]";
  RAVO_TRY(r.Int64("latestSeq", out.LatestSeq));
  return out;
}

Result<CollabCommentPullResponse> PullCollabComments(const Context& ctx, const Client& c,
                                                     const std::string& controlKey, const std::string& projectID,
                                                     int64_t sinceSeq, const std::vector<std::string>& authorKinds) {
  // The starting point is sent even when it is 0; the author kinds are left out when there are
  // none.
  QueryValues query{{"sinceSeq", {std::to_string(sinceSeq)}}};
  // The kinds travel as one value: "a" and "b" are joined to "a,b" before the query is encoded.
  if (!authorKinds.empty()) query["authorKinds"] = {fmt::format("{}", fmt::join(authorKinds, ","))};
  CollabCommentPullResponse out;
  RAVO_TRY(runRaw(ctx, c, "GET", collabProjectPath(projectID) + "/comments?" + EncodeQuery(query), nullptr,
                  controlKey, [&](std::string_view answer) -> Status {
                    RAVO_ASSIGN_OR_RETURN(out, decodeCollabCommentPullResponse(answer));
                    return {};
                  }));
  return out;
}

// Checks types only and keeps missing members apart from empty ones, because
// validateCollabCommentPage judges a page by which of them are present.
Result<CollabCommentPageResponse> decodeCollabCommentPageResponse(std::string_view body) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(body, "CollabCommentPageResponse"));
  CollabCommentPageResponse p;
  RAVO_TRY(r.String("mode", p.Mode));
  RAVO_ASSIGN_OR_RETURN(p.Comments, compactObjectArray(r, "comments"));
  RAVO_TRY(r.Bool("hasMore", p.HasMore));
  RAVO_TRY(r.Bool("complete", p.Complete));
  RAVO_TRY(r.OptionalString("nextPageToken", p.NextPageToken));
  RAVO_TRY(r.OptionalString("resumeToken", p.ResumeToken));
  RAVO_TRY(r.String("scopeToken", p.ScopeToken));
  RAVO_TRY(r.Int64("watermarkSeq", p.WatermarkSeq));
  RAVO_TRY(r.Int64("scanThroughSeq", p.ScanThroughSeq));
  if (auto handoff = r.Member("handoff")) {
    // Checked before parsing so that the error names the member and the type it should have.
    if (!handoff->starts_with('{')) return Unexpected(r.TypeError("handoff", *handoff, "object"));
    RAVO_ASSIGN_OR_RETURN(auto h, RawObjectReader::Parse(*handoff, "CollabCommentPageHandoff"));
    CollabCommentPageHandoff out;
    RAVO_TRY(h.Int64("sinceSeq", out.SinceSeq));
    RAVO_TRY(h.String("resumeToken", out.ResumeToken));
    RAVO_TRY(h.String("scopeToken", out.ScopeToken));
    p.Handoff = std::move(out);
  }
  RAVO_TRY(r.String("streamEpoch", p.StreamEpoch));
  RAVO_TRY(r.Int64("latestSeq", p.LatestSeq));
  RAVO_TRY(r.OptionalInt64("nextSeq", p.NextSeq));
  RAVO_TRY(r.OptionalInt64("snapshotAt", p.SnapshotAt));
  return p;
}

// Holds a page to one of two shapes, unfinished or final. For example, a final snapshot page with
// watermarkSeq 40 and resume token "r" needs a nextSeq and a handoff with sinceSeq 40 and token
// "r". The same page without the handoff is refused.
Status validateCollabCommentPage(const CollabCommentPageResponse& p, const std::string& mode) {
  auto valid = [&] {
    if (p.Mode != mode || !p.Comments || p.ScopeToken.empty() || p.StreamEpoch.empty()) return false;
    // Exactly one of the two flags must be set; both true and both false are refused.
    if (p.Complete == p.HasMore) return false;
    // An unfinished page offers only the next page token. A resume token or a handoff here would
    // let a caller move on before it has read the whole round.
    if (p.HasMore) return p.NextPageToken && !IsBlank(*p.NextPageToken) && !p.ResumeToken && !p.Handoff;
    // A final page must have no next page token, and must say where to resume with a token that is
    // not blank and a next sequence number.
    if (p.NextPageToken || !p.ResumeToken || IsBlank(*p.ResumeToken) || !p.NextSeq) return false;
    // A snapshot round hands over to incremental rounds at its watermark.
    if (mode == "snapshot")
      return p.Handoff && p.Handoff->ResumeToken == *p.ResumeToken && p.Handoff->SinceSeq == p.WatermarkSeq;
    // In any other mode a handoff has no place, so its presence makes the page invalid.
    return !p.Handoff;
  };
  if (!valid()) return Fail("invalid collab comment page response");
  return {};
}

Result<CollabCommentPageResponse> PullCollabCommentPage(const Context& ctx, const Client& c,
                                                        const std::string& controlKey, const std::string& projectID,
                                                        const CollabCommentPageQuery& q) {
  // The mode and the limit are part of every query; the rest is added only when set.
  QueryValues query{{"mode", {q.Mode}}, {"limit", {std::to_string(q.Limit)}}};
  if (!q.PageToken.empty()) query["pageToken"] = {q.PageToken};
  if (!q.ResumeToken.empty()) query["resumeToken"] = {q.ResumeToken};
  // SinceSeq is optional rather than tested against zero, so a starting point of 0 is sent as "0".
  if (q.SinceSeq) query["sinceSeq"] = {std::to_string(*q.SinceSeq)};
  if (!q.StreamEpoch.empty()) query["streamEpoch"] = {q.StreamEpoch};
  if (!q.AuthorKinds.empty()) query["authorKinds"] = {fmt::format("{}", fmt::join(q.AuthorKinds, ","))};
  CollabCommentPageResponse page;
  RAVO_TRY(runRaw(ctx, c, "GET", collabProjectPath(projectID) + "/comments?" + EncodeQuery(query), nullptr,
                  controlKey, [&](std::string_view answer) -> Status {
                    RAVO_ASSIGN_OR_RETURN(page, decodeCollabCommentPageResponse(answer));
                    return {};
                  }));
  // Runs after the request and not inside the decoder, so its error carries no decode prefix. The
  // page must be in the mode that was asked for.
  RAVO_TRY(validateCollabCommentPage(page, q.Mode));
  return page;
}

Result<CommentAlignResult> decodeCommentAlignResult(std::string_view body) {
  RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(body, "CommentAlignResult"));
  CommentAlignResult out;
  RAVO_TRY(r.String("state", out.State));
  RAVO_TRY(r.String("reason", out.Reason));
  RAVO_TRY(r.OptionalInt64("latestSeq", out.LatestSeq));
  return out;
}

// Checks that the state, reason and sequence number fit together. "aligned" and "diverged" need a
// number and no reason; "unknown" needs one of three known reasons and may come with or without a
// number. So "aligned" with 12 passes, "aligned" without a number fails, and a state outside these
// three fails too.
Status validateCommentAlignResult(const CommentAlignResult& result) {
  auto valid = [&] {
    // Applies to every state that carries a number. Both ends are allowed: 0 and kMaxSafeCollabSeq
    // pass.
    if (result.LatestSeq && (*result.LatestSeq < 0 || *result.LatestSeq > kMaxSafeCollabSeq)) return false;
    if (result.State == "aligned" || result.State == "diverged") return result.Reason.empty() && result.LatestSeq;
    if (result.State == "unknown")
      return result.Reason == "history_incomplete" || result.Reason == "snapshot_changed" ||
             result.Reason == "unavailable";
    return false;
  };
  if (!valid()) return Fail("invalid comment alignment response");
  return {};
}

Result<CommentAlignResult> AlignCollabComments(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::string& projectID, const std::string& comments,
                                               int64_t expectedLatestSeq) {
  // `comments` goes in unquoted and must be valid JSON text. The expected number is sent even when
  // it is 0.
  std::string body = JsonTextObject().Raw("comments", comments).Int("expectedLatestSeq", expectedLatestSeq).Done();
  CommentAlignResult out;
  RAVO_TRY(runRaw(ctx, c, "POST", collabProjectPath(projectID) + "/comments/align", &body, controlKey,
                  [&](std::string_view answer) -> Status {
                    RAVO_ASSIGN_OR_RETURN(out, decodeCommentAlignResult(answer));
                    return {};
                  }));
  // A result that breaks these rules becomes an error, so the caller sees only combinations that
  // validateCommentAlignResult accepts.
  RAVO_TRY(validateCommentAlignResult(out));
  return out;
}

Result<CollabMember> RegisterCollabMember(const Context& ctx, const Client& c, const std::string& controlKey,
                                          const RegisterCollabMemberInput& input) {
  JsonTextObject body;
  // The display name is sent even when empty, whereas an empty role or avatar is left out of the
  // body.
  body.String("displayName", input.DisplayName);
  if (!input.Role.empty()) body.String("role", input.Role);
  if (!input.AvatarURL.empty()) body.String("avatarUrl", input.AvatarURL);
  std::string text = body.Done();
  CollabMember member;
  RAVO_TRY(runRaw(ctx, c, "PUT", "/api/v1/collab/members/me", &text, controlKey, [&](std::string_view answer) -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(answer, "CollabMemberResponse"));
    // An answer without "member" is not an error: the function then returns a CollabMember with
    // its initial values.
    if (auto raw = r.Member("member")) {
      RAVO_ASSIGN_OR_RETURN(member, decodeMember(*raw));
    }
    return {};
  }));
  return member;
}

Result<std::vector<CollabMember>> ListCollabMembers(const Context& ctx, const Client& c,
                                                    const std::string& controlKey) {
  std::vector<CollabMember> members;
  RAVO_TRY(runRaw(ctx, c, "GET", "/api/v1/collab/members", nullptr, controlKey, [&](std::string_view answer) -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(answer, "CollabMembersResponse"));
    // A missing or null list gives an empty vector, so the caller cannot tell it from a list with
    // no members.
    RAVO_ASSIGN_OR_RETURN(members, decodeList<CollabMember>(r, "members", decodeMember));
    return {};
  }));
  return members;
}

Result<std::vector<CollabPresenceMember>> HeartbeatCollabPresence(const Context& ctx, const Client& c,
                                                                  const std::string& controlKey,
                                                                  const std::string& projectID,
                                                                  const CollabPresenceHeartbeatInput& input) {
  // Every field is optional here. Even with none set, the text is an empty object, which makes
  // runRaw send the heartbeat as a write.
  JsonTextObject body;
  if (!input.ClientID.empty()) body.String("clientId", input.ClientID);
  if (!input.FilePath.empty()) body.String("filePath", input.FilePath);
  // Inserted as raw JSON, so an activity that is set must hold valid JSON text; one that is set
  // but empty would break the body.
  if (input.Activity) body.Raw("activity", *input.Activity);
  if (!input.DisplayName.empty()) body.String("displayName", input.DisplayName);
  if (!input.AvatarURL.empty()) body.String("avatarUrl", input.AvatarURL);
  std::string text = body.Done();
  std::vector<CollabPresenceMember> viewers;
  RAVO_TRY(runRaw(ctx, c, "POST", collabProjectPath(projectID) + "/presence/heartbeat", &text, controlKey,
                  [&](std::string_view answer) -> Status {
                    RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(answer, "CollabPresenceResponse"));
                    RAVO_ASSIGN_OR_RETURN(viewers, decodeViewers(r));
                    return {};
                  }));
  return viewers;
}

Result<std::vector<CollabPresenceMember>> ListCollabPresence(const Context& ctx, const Client& c,
                                                             const std::string& controlKey,
                                                             const std::string& projectID) {
  std::vector<CollabPresenceMember> viewers;
  // The null body marks this as a read, unlike the heartbeat, though both answers decode to the
  // same list of viewers.
  RAVO_TRY(runRaw(ctx, c, "GET", collabProjectPath(projectID) + "/presence", nullptr, controlKey,
                  [&](std::string_view answer) -> Status {
                    RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(answer, "CollabPresenceResponse"));
                    RAVO_ASSIGN_OR_RETURN(viewers, decodeViewers(r));
                    return {};
                  }));
  return viewers;
}

Result<CollabPresenceLeaveResponse> LeaveCollabPresence(const Context& ctx, const Client& c,
                                                        const std::string& controlKey, const std::string& projectID,
                                                        const std::string& clientID) {
  JsonTextObject body;
  if (!clientID.empty()) body.String("clientId", clientID);
  // Passed on even when no client id was added, because a null body would make runRaw treat the
  // leave as a read.
  std::string text = body.Done();
  CollabPresenceLeaveResponse out;
  RAVO_TRY(runRaw(ctx, c, "POST", collabProjectPath(projectID) + "/presence/leave", &text, controlKey,
                  [&](std::string_view answer) -> Status {
                    RAVO_ASSIGN_OR_RETURN(auto r, RawObjectReader::Parse(answer, "CollabPresenceLeaveResponse"));
                    // The flag is handed to the caller as it came; false does not turn the call
                    // into an error.
                    RAVO_TRY(r.Bool("ok", out.OK));
                    RAVO_ASSIGN_OR_RETURN(out.Viewers, decodeViewers(r));
                    return {};
                  }));
  return out;
}

std::string EncodeCollabCommentPushResponse(const CollabCommentPushResponse& r) {
  JsonTextObject out;
  // Seq is written even when it is 0, the value that results of a batch carry; an empty author key
  // is left out.
  out.Int("seq", r.Seq);
  if (!r.AuthorKey.empty()) out.String("authorKey", r.AuthorKey);
  return out.Done();
}

std::string EncodeCollabCommentPullResponse(const CollabCommentPullResponse& r) {
  // The comments are already compact JSON text and go in unquoted, so their numbers keep the
  // digits they had in the answer.
  return JsonTextObject().Raw("comments", r.Comments).Int("latestSeq", r.LatestSeq).Done();
}

std::string EncodeCollabCommentPageResponse(const CollabCommentPageResponse& p) {
  JsonTextObject out;
  out.String("mode", p.Mode);
  // A missing list is written as null and not as an empty array, which keeps the two apart. A page
  // returned by PullCollabCommentPage has a list, because validation refuses one without it.
  if (p.Comments)
    out.Raw("comments", *p.Comments);
  else
    out.Null("comments");
  out.Bool("hasMore", p.HasMore).Bool("complete", p.Complete);
  out.OptionalString("nextPageToken", p.NextPageToken).OptionalString("resumeToken", p.ResumeToken);
  out.String("scopeToken", p.ScopeToken).Int("watermarkSeq", p.WatermarkSeq).Int("scanThroughSeq", p.ScanThroughSeq);
  // The nested object is finished as text first and inserted raw. A missing handoff is written as
  // null, so the member is present in both cases.
  if (p.Handoff)
    out.Raw("handoff", JsonTextObject()
                           .Int("sinceSeq", p.Handoff->SinceSeq)
                           .String("resumeToken", p.Handoff->ResumeToken)
                           .String("scopeToken", p.Handoff->ScopeToken)
                           .Done());
  else
    out.Null("handoff");
  out.String("streamEpoch", p.StreamEpoch).Int("latestSeq", p.LatestSeq);
  out.OptionalInt("nextSeq", p.NextSeq).OptionalInt("snapshotAt", p.SnapshotAt);
  return out.Done();
}

std::string EncodeCommentAlignResult(const CommentAlignResult& r) {
  JsonTextObject out;
  out.String("state", r.State);
  // The reason and the number are left out when unset, so an aligned result has no "reason"
  // member.
  if (!r.Reason.empty()) out.String("reason", r.Reason);
  if (r.LatestSeq) out.Int("latestSeq", *r.LatestSeq);
  return out.Done();
}

std::string EncodeCollabMember(const CollabMember& m) {
  return JsonTextObject()
      .String("memberId", m.MemberID)
      .String("displayName", m.DisplayName)
      .String("role", m.Role)
      .OptionalString("avatarUrl", m.AvatarURL)
      .Done();
}

std::string EncodeCollabPresenceMember(const CollabPresenceMember& m) {
  JsonTextObject out;
  out.String("memberId", m.MemberID).String("displayName", m.DisplayName).String("role", m.Role);
  out.OptionalString("avatarUrl", m.AvatarURL).OptionalString("filePath", m.FilePath);
  // Written only when set, from the compact text stored by decodePresenceMember.
  if (m.Activity) out.Raw("activity", *m.Activity);
  out.String("heartbeatAt", m.HeartbeatAt);
  return out.Done();
}

// Joins the encoded viewers with commas into one JSON array; no viewers give "[]".
std::string EncodeCollabPresenceMembers(const std::vector<CollabPresenceMember>& viewers) {
  std::string out = "[";
  for (size_t i = 0; i < viewers.size(); ++i) {
    if (i > 0) out += ',';
    out += EncodeCollabPresenceMember(viewers[i]);
  }
  return out + "]";
}

}  // namespace ravo::client
