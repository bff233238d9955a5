/*
 * Publishes shares, looks them up, and stops, completes or resumes the bindings between a share
 * and a project. Most calls build a path and perhaps a body and go through Call, which runs a
 * record decoder on the answer; the project status is read from raw text instead. Link data in an
 * answer, url and ridu, is not stored as it came but goes through verifyShareRidu, for bindings
 * and listed publications only while the status is active. GetShareBinding and
 * GetProjectShareStatus also compare the identity in the answer with the one requested.
 */
#include "client/share.h"

#include <unordered_set>

#include "client/raw_record.h"
#include "core/text.h"

namespace ravo::client {
namespace {

// These are plain character pointers, hence the std::string around them wherever a path is joined
// with +.
constexpr const char* kResources = "/api/v1/resources";
constexpr const char* kCollabShares = "/api/v1/collab/shares";

// Sends one request and returns its decoded answer. T must be default constructible, because the
// client's callback fills a local that is returned only when the request and the decoding have
// succeeded. The presence of a body also picks the body kind, so a new call that changes state
// must pass one, even if it is an empty object.
template <class T, class Decode>
Result<T> Call(const Context& ctx, const Client& c, const std::string& controlKey, const char* method,
               const std::string& path, const Json* body, Decode decode) {
  T out{};
  JsonDecoder decoder = [&](const Json& j) -> Status {
    RAVO_ASSIGN_OR_RETURN(out, decode(j));
    return {};
  };
  // Only reads go without a body; every call with one changes state.
  RAVO_TRY(c.DoJSONWithAuth(ctx, method, path, body, &decoder, controlKey,
                            body ? BodyKind::kOnce : BodyKind::kPlain));
  return out;
}

// Takes a pointer so that the result of Member can be passed in directly: an absent or null
// snapshot gives a default one and no error.
Result<ShareSnapshot> DecodeShareSnapshot(const Json* value) {
  ShareSnapshot s;
  if (!value) return s;
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(*value, "ShareSnapshot"));
  RAVO_TRY(r.String("slug", s.Slug));
  RAVO_TRY(r.String("versionId", s.VersionID));
  RAVO_TRY(r.String("name", s.Name));
  RAVO_TRY(r.String("kind", s.Kind));
  return s;
}

// The body shared by completing and resuming a binding. The three expected values are sent only
// when set, so 0 or an empty string means that the caller states no expectation.
Json EncodeBindingBody(const RegisterShareBindingInput& input) {
  Json j = Json::object();
  j["sourceFilePath"] = input.SourceFilePath;
  j["projectId"] = input.ProjectID;
  j["slug"] = input.Slug;
  if (input.ExpectedVersion != 0) j["expectedVersion"] = input.ExpectedVersion;
  if (!input.ExpectedVersionID.empty()) j["expectedVersionId"] = input.ExpectedVersionID;
  if (!input.ExpectedResourceID.empty()) j["expectedResourceId"] = input.ExpectedResourceID;
  return j;
}

}  // namespace

Json EncodeShareRecord(const ShareRecord& record) {
  Json j = Json::object();
  j["slug"] = record.Slug;
  j["version"] = record.Version;
  j["entryPath"] = record.EntryPath;
  j["publishedAt"] = record.PublishedAt;
  // The snapshot is written even when the answer had none, with its members in this order.
  Json snapshot = Json::object();
  snapshot["slug"] = record.Snapshot.Slug;
  snapshot["versionId"] = record.Snapshot.VersionID;
  snapshot["name"] = record.Snapshot.Name;
  snapshot["kind"] = record.Snapshot.Kind;
  j["snapshot"] = std::move(snapshot);
  return j;
}

// No member is required: those missing leave their fields at the defaults, and only a value of the
// wrong type is an error.
Result<ShareRecord> DecodeShareRecord(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "ShareRecord"));
  ShareRecord s;
  RAVO_TRY(r.String("slug", s.Slug));
  RAVO_TRY(r.Int64("version", s.Version));
  RAVO_TRY(r.String("entryPath", s.EntryPath));
  RAVO_TRY(r.Int64("publishedAt", s.PublishedAt));
  RAVO_ASSIGN_OR_RETURN(s.Snapshot, DecodeShareSnapshot(r.Member("snapshot")));
  return s;
}

// Any status other than exactly "active" gives an empty link, so a url or ridu that comes with a
// stopped binding is dropped before verification.
ShareRidu normalizeRidu(const std::string& projectID, const std::string& slug, const std::string& status,
                        const std::string& url, const std::optional<ShareRiduUnavailable>& ridu) {
  if (status != "active") return {};
  return verifyShareRidu(projectID, slug, url, ridu);
}

Json EncodeShareBindingRecord(const ShareBindingRecord& record) {
  Json j = Json::object();
  j["projectId"] = record.ProjectID;
  j["slug"] = record.Slug;
  j["status"] = record.Status;
  // A verified version of 0 or an empty version id means there is none, and its key is left out.
  if (record.VerifiedVersion != 0) j["verifiedVersion"] = record.VerifiedVersion;
  if (!record.VerifiedVersionID.empty()) j["verifiedVersionId"] = record.VerifiedVersionID;
  PutShareRidu(j, record.Ridu);
  return j;
}

Result<ShareBindingRecord> DecodeShareBindingRecord(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "ShareBindingRecord"));
  ShareBindingRecord b;
  std::string url;
  RAVO_TRY(r.String("projectId", b.ProjectID));
  RAVO_TRY(r.String("slug", b.Slug));
  RAVO_TRY(r.String("status", b.Status));
  RAVO_TRY(r.Int64("verifiedVersion", b.VerifiedVersion));
  RAVO_TRY(r.String("verifiedVersionId", b.VerifiedVersionID));
  RAVO_TRY(r.String("url", url));
  RAVO_ASSIGN_OR_RETURN(auto ridu, DecodeShareRiduUnavailable(r.Member("ridu"), "ShareRiduUnavailable"));
  // Must follow the reads above, since the project, slug and status just decoded decide whether
  // and against what the link is checked. The url itself is not kept in the record.
  b.Ridu = normalizeRidu(b.ProjectID, b.Slug, b.Status, url, ridu);
  return b;
}

// Unlike the binding record, this one writes each member even when it is empty or 0.
Json EncodeResumeExistingShareBindingResponse(const ResumeExistingShareBindingResponse& response) {
  Json j = Json::object();
  j["status"] = response.Status;
  j["projectId"] = response.ProjectID;
  j["slug"] = response.Slug;
  j["resourceId"] = response.ResourceID;
  j["version"] = response.Version;
  j["versionId"] = response.VersionID;
  j["entryPath"] = response.EntryPath;
  j["publishedAt"] = response.PublishedAt;
  return j;
}

// The publications array is written even when empty; within an entry, an empty sourceFileId is
// left out.
Json EncodeProjectShareStatus(const ProjectShareStatus& status) {
  Json list = Json::array();
  for (const auto& p : status.Publications) {
    Json j = Json::object();
    if (!p.SourceFileID.empty()) j["sourceFileId"] = p.SourceFileID;
    j["sourceFilePath"] = p.SourceFilePath;
    j["slug"] = p.Slug;
    j["status"] = p.Status;
    PutShareRidu(j, p.Ridu);
    list.push_back(std::move(j));
  }
  Json j = Json::object();
  j["projectId"] = status.ProjectID;
  j["bindingExists"] = status.BindingExists;
  j["publications"] = std::move(list);
  return j;
}

// Checks the answer in two stages with a message for each: first the outer object, then the
// publications one by one. A single bad publication refuses the whole answer. The items are views
// into the answer's text, which must stay alive during the call; the strings in the result are
// copies.
Result<ProjectShareStatus> DecodeProjectShareStatus(std::string_view answer, const std::string& projectID) {
  auto invalid = [] { return Fail("invalid project share status response"); };
  auto invalidPublication = [] { return Fail("invalid project share publication"); };
  // Read from the text, not a document: a project may hold many thousands.
  auto r = RawObjectReader::Parse(answer, "ProjectShareStatus");
  // Presence is tested first because the typed readers accept a missing member silently; a missing
  // bindingExists would otherwise read as false.
  if (!r || !r->Member("projectId") || !r->Member("bindingExists")) return invalid();
  ProjectShareStatus out;
  std::optional<std::vector<std::string_view>> list;
  // The answer must be about the requested project, compared exactly. The last test refuses an
  // absent or null publications member, which Array lets through with the list unset; an empty
  // array sets it and goes on.
  if (!r->String("projectId", out.ProjectID) || out.ProjectID != projectID || !r->Bool("bindingExists", out.BindingExists) ||
      !r->Array("publications", list) || !list)
    return invalid();
  // The flag and the list must agree: true with no publications is refused, and so is false with
  // one.
  if (out.BindingExists != !list->empty()) return invalid();

  // Slugs already met, since a slug may appear only once in an answer.
  std::unordered_set<std::string> seen;
  seen.reserve(list->size());
  out.Publications.reserve(list->size());
  for (std::string_view item : *list) {
    auto pr = RawObjectReader::Parse(item, "ProjectSharePublication");
    if (!pr || !pr->Member("slug")) return invalidPublication();
    ProjectSharePublication p;
    std::string url;
    if (!pr->String("sourceFileId", p.SourceFileID) || !pr->String("sourceFilePath", p.SourceFilePath) ||
        !pr->String("slug", p.Slug) || !pr->String("status", p.Status) || !pr->String("url", url))
      return invalidPublication();
    // Stays unset when ridu is absent or null. An empty object does set it, with both fields at
    // their defaults, so the verification can tell the two apart.
    std::optional<ShareRiduUnavailable> ridu;
    if (auto raw = pr->Member("ridu")) {
      auto rr = RawObjectReader::Parse(*raw, "ShareRiduUnavailable");
      ShareRiduUnavailable link;
      if (!rr || !rr->String("status", link.Status) || !rr->String("code", link.Code)) return invalidPublication();
      ridu = std::move(link);
    }
    // Trimming serves the test only; the stored path and slug keep their text as sent.
    if (TrimShareText(p.SourceFilePath).empty() || TrimShareText(p.Slug).empty()) return invalidPublication();
    // Narrower than GetShareBinding, which also accepts "none" and "preparing".
    if (p.Status != "active" && p.Status != "stopped") return invalidPublication();
    // The second part of the insert result is false when the slug was already in the set.
    if (!seen.insert(p.Slug).second) return invalidPublication();
    p.Ridu = normalizeRidu(out.ProjectID, p.Slug, p.Status, url, ridu);
    out.Publications.push_back(std::move(p));
  }
  return out;
}

Result<BoundShareRecord> PublishBoundShare(const Context& ctx, const Client& c, const std::string& controlKey,
                                           const std::string& resourceID, const std::string& projectID,
                                           const std::string& sourceFilePath, const PublishShareInput& input) {
  Json body = Json::object();
  body["slug"] = input.Slug;
  body["sourceKey"] = input.SourceKey;
  body["entryPath"] = input.EntryPath;
  body["name"] = input.Name;
  // Sent whenever the caller set it, even to an empty string; only an unset value leaves the key
  // out. The same goes for the version id.
  if (input.Ref) body["ref"] = *input.Ref;
  if (input.VersionID) body["versionId"] = *input.VersionID;
  body["projectId"] = projectID;
  body["sourceFilePath"] = sourceFilePath;
  return Call<BoundShareRecord>(
      ctx, c, controlKey, "POST", std::string(kResources) + "/" + PathEscape(resourceID) + "/shares/bound", &body,
      [&](const Json& j) -> Result<BoundShareRecord> {
        BoundShareRecord out;
        // The answer is one flat object read twice: here for the share's own members, then through
        // a second reader for the url and ridu beside them.
        RAVO_ASSIGN_OR_RETURN(out.Share, DecodeShareRecord(j));
        RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "BoundShareRecord"));
        std::string url;
        RAVO_TRY(r.String("url", url));
        RAVO_ASSIGN_OR_RETURN(auto ridu, DecodeShareRiduUnavailable(r.Member("ridu"), "ShareRiduUnavailable"));
        // Verified directly and not through normalizeRidu, as no status is read from this answer.
        // The project is the requested one, the slug the one in the answer.
        out.Ridu = verifyShareRidu(projectID, out.Share.Slug, url, ridu);
        return out;
      });
}

Result<ShareRecord> GetShare(const Context& ctx, const Client& c, const std::string& controlKey,
                             const std::string& resourceID, const std::string& slug) {
  // Passing no body makes Call send this as a plain read.
  return Call<ShareRecord>(ctx, c, controlKey, "GET",
                           std::string(kResources) + "/" + PathEscape(resourceID) + "/shares/" + PathEscape(slug),
                           nullptr, DecodeShareRecord);
}

Result<ShareBindingRecord> GetShareBinding(const Context& ctx, const Client& c, const std::string& controlKey,
                                           const std::string& projectID, const std::string& slug) {
  // The slug is part of the path and the project id part of the query, so each gets the escaping
  // of its place.
  RAVO_ASSIGN_OR_RETURN(
      ShareBindingRecord record,
      Call<ShareBindingRecord>(ctx, c, controlKey, "GET",
                               std::string(kCollabShares) + "/" + PathEscape(slug) + "?projectId=" +
                                   QueryEscape(projectID),
                               nullptr, DecodeShareBindingRecord));
  // Both must match exactly, so a well-formed answer about another binding is refused.
  if (record.ProjectID != projectID || record.Slug != slug) return Fail("invalid share binding response identity");
  // The decoder leaves the status unchecked; this call accepts these four values and no others.
  if (record.Status != "none" && record.Status != "preparing" && record.Status != "active" &&
      record.Status != "stopped")
    return Fail("invalid share binding response status");
  return record;
}

Result<ProjectShareStatus> GetProjectShareStatus(const Context& ctx, const Client& c, const std::string& controlKey,
                                                 const std::string& projectID) {
  ProjectShareStatus out;
  // Takes the body as text, because DecodeProjectShareStatus slices it in place. That has to
  // happen inside the callback, where the view is valid; what it stores in out are copies.
  RawJsonDecoder decoder = [&](std::string_view body) -> Status {
    RAVO_ASSIGN_OR_RETURN(out, DecodeProjectShareStatus(body, projectID));
    return {};
  };
  RAVO_TRY(c.DoRawJSONWithAuth(ctx, "GET", "/api/v1/collab/projects/" + PathEscape(projectID) + "/share-status", nullptr,
                               &decoder, controlKey, false));
  return out;
}

// Gives back the status as the platform words it, or an empty string when the answer has none. The
// slug goes in the path and the project in the body.
Result<std::string> StopShareBinding(const Context& ctx, const Client& c, const std::string& controlKey,
                                     const std::string& projectID, const std::string& slug) {
  Json body = Json::object();
  body["projectId"] = projectID;
  return Call<std::string>(ctx, c, controlKey, "POST", std::string(kCollabShares) + "/" + PathEscape(slug) + "/stop",
                           &body, [](const Json& j) -> Result<std::string> {
                             RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "StopShareBindingResponse"));
                             std::string status;
                             RAVO_TRY(r.String("status", status));
                             return status;
                           });
}

Result<ShareBindingRecord> CompleteShareBinding(const Context& ctx, const Client& c, const std::string& controlKey,
                                                const RegisterShareBindingInput& input) {
  // The slug travels only in the body here; the path is fixed.
  Json body = EncodeBindingBody(input);
  return Call<ShareBindingRecord>(ctx, c, controlKey, "POST", std::string(kCollabShares) + "/complete", &body,
                                  DecodeShareBindingRecord);
}

Result<ShareBindingRecord> ResumeShareBinding(const Context& ctx, const Client& c, const std::string& controlKey,
                                              const RegisterShareBindingInput& input) {
  Json body = EncodeBindingBody(input);
  // The slug goes out twice, in the path and in the body, both taken from the same input.
  return Call<ShareBindingRecord>(ctx, c, controlKey, "POST",
                                  std::string(kCollabShares) + "/" + PathEscape(input.Slug) + "/resume", &body,
                                  DecodeShareBindingRecord);
}

// Resumes from the project, slug and source path alone. The resource and version are not given as
// expectations, as in ResumeShareBinding, but are learned from the answer.
Result<ResumeExistingShareBindingResponse> ResumeExistingShareBinding(const Context& ctx, const Client& c,
                                                                      const std::string& controlKey,
                                                                      const std::string& projectID,
                                                                      const std::string& slug,
                                                                      const std::string& sourceFilePath) {
  Json body = Json::object();
  body["projectId"] = projectID;
  body["sourceFilePath"] = sourceFilePath;
  return Call<ResumeExistingShareBindingResponse>(
      ctx, c, controlKey, "POST", std::string(kCollabShares) + "/" + PathEscape(slug) + "/resume-existing", &body,
      [](const Json& j) -> Result<ResumeExistingShareBindingResponse> {
        // Only JSON types are checked: a member missing from the answer leaves its field at the
        // default.
        RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "ResumeExistingShareBindingResponse"));
        ResumeExistingShareBindingResponse out;
        RAVO_TRY(r.String("status", out.Status));
        RAVO_TRY(r.String("projectId", out.ProjectID));
        RAVO_TRY(r.String("slug", out.Slug));
        RAVO_TRY(r.String("resourceId", out.ResourceID));
        RAVO_TRY(r.Int64("version", out.Version));
        RAVO_TRY(r.String("versionId", out.VersionID));
        RAVO_TRY(r.String("entryPath", out.EntryPath));
        RAVO_TRY(r.Int64("publishedAt", out.PublishedAt));
        return out;
      });
}

}  // namespace ravo::client
