/*
 * Converts the hub's records to JSON and back by copying fields, with no I/O and no shared state.
 * Each encoder builds a fresh value from a record or list; only the one for publish input can
 * fail, because it parses text supplied by the caller. Each record decoder opens an object reader
 * under the record's type name, fills a local record and returns at the first error, so a caller
 * gets a whole record or none. Nested versions, transfers and string lists go through shared
 * helpers, so a change to one of those reaches every record that holds it.
 */
#include "resource/hub_records.h"

namespace ravo::resource {
namespace {

// A missing member succeeds with an empty optional, while a malformed version fails the whole
// enclosing record instead of passing as absent.
Result<std::optional<VersionRecord>> DecodeOptionalVersion(const JsonObjectReader& r, const char* key) {
  const Json* v = r.Member(key);
  if (!v) return std::optional<VersionRecord>();
  RAVO_ASSIGN_OR_RETURN(VersionRecord record, DecodeVersionRecord(*v));
  return std::optional<VersionRecord>(std::move(record));
}

}  // namespace

// Takes the object that holds the array, not the array itself, and opens its own reader on it. A
// non-string item under "present" gives an error ending in "field PrepareUploadResult.present of
// type string".
Result<std::vector<std::string>> DecodeStringArray(const Json& object, const char* key, const char* typeName) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(object, typeName));
  return r.Array<std::string>(key, [&](const Json& item) -> Result<std::string> {
    if (!item.is_string())
      return Failf("json: cannot unmarshal {} into field {}.{} of type string", JsonTypeName(item), typeName, key);
    return item.get<std::string>();
  });
}

Json EncodeBlobDescriptors(const std::vector<BlobDescriptor>& blobs) {
  // Created as an array up front, since a default JSON value is null and an empty list must encode
  // as [].
  Json array = Json::array();
  for (const auto& b : blobs) {
    Json j = Json::object();
    j["digest"] = b.Digest;
    j["size"] = b.Size;
    array.push_back(std::move(j));
  }
  return array;
}

Json EncodeDigests(const std::vector<std::string>& digests) {
  Json array = Json::array();
  for (const auto& d : digests) array.push_back(d);
  return array;
}

Result<Json> EncodePublishVersionInput(const PublishVersionInput& input) {
  Json j = Json::object();
  if (!input.PublicUploadKey.empty()) j["publicUploadKey"] = input.PublicUploadKey;
  j["manifestDigest"] = input.ManifestDigest;
  j["entries"] = EncodeManifestEntries(input.Entries);
  // Tested for presence, not emptiness: a Ref set to "" is still sent, whereas an empty
  // PublicUploadKey is left out.
  if (input.Ref) j["ref"] = *input.Ref;
  // The text is parsed, so a version id must carry its own JSON quotes: "v7" with quotes sends the
  // string v7, bare v7 is an error, null sends a null, and empty text sends no key at all.
  if (!input.ExpectedVersionID.empty()) {
    auto raw = ParseJSON(input.ExpectedVersionID);
    if (!raw) return Wrapped("encode publish input", raw.error());
    j["expectedVersionId"] = std::move(*raw);
  }
  if (input.AllowEmpty) j["allowEmpty"] = true;
  return j;
}

// An empty ResourceID is dropped, but Metadata goes by presence, so an empty object that was set
// is sent as {}.
Json EncodeCreateResourceInput(const CreateResourceInput& input) {
  Json j = Json::object();
  j["kind"] = input.Kind;
  if (!input.ResourceID.empty()) j["resourceId"] = input.ResourceID;
  if (input.Metadata) j["metadata"] = *input.Metadata;
  return j;
}

// ExpectedVersionID is plain text here, not raw JSON as in the publish input: the text null would
// go out as the string "null", so this form cannot send a JSON null.
Json EncodeSetRefInput(const SetRefInput& input) {
  Json j = Json::object();
  j["versionId"] = input.VersionID;
  if (input.ExpectedVersionID) j["expectedVersionId"] = *input.ExpectedVersionID;
  return j;
}

// Ref and VersionID are written independently, so neither, one or both may go out; the choice is
// the caller's.
Json EncodePublishSnapshotInput(const PublishSnapshotInput& input) {
  Json j = Json::object();
  j["name"] = input.Name;
  if (input.Ref) j["ref"] = *input.Ref;
  if (input.VersionID) j["versionId"] = *input.VersionID;
  return j;
}

// Also supplies the version object nested in refs and resources, so a key changed here changes
// their output too.
Json EncodeVersionRecord(const VersionRecord& record) {
  Json j = Json::object();
  j["id"] = record.ID;
  j["resourceId"] = record.ResourceID;
  j["version"] = record.Version;
  j["manifestDigest"] = record.ManifestDigest;
  j["createdByMemberId"] = record.CreatedByMemberID;
  j["createdAt"] = record.CreatedAt;
  return j;
}

Json EncodeRefRecord(const RefRecord& record) {
  Json j = Json::object();
  j["resourceId"] = record.ResourceID;
  j["name"] = record.Name;
  j["versionId"] = record.VersionID;
  j["updatedAt"] = record.UpdatedAt;
  j["updatedByMemberId"] = record.UpdatedByMemberID;
  // In a ref "version" is a whole object, while inside that object "version" is the number.
  if (record.Version) j["version"] = EncodeVersionRecord(*record.Version);
  return j;
}

Json EncodeResourceRecord(const ResourceRecord& record) {
  Json j = Json::object();
  j["id"] = record.ID;
  j["teamId"] = record.TeamID;
  j["kind"] = record.Kind;
  j["ownerMemberId"] = record.OwnerMemberID;
  // Metadata defaults to an empty object, so the key is written as {} when nothing was set.
  j["metadata"] = record.Metadata;
  j["createdAt"] = record.CreatedAt;
  // Both arms are made Json because the conditional operator needs one common type for a string
  // and a null.
  j["deletedAt"] = record.DeletedAt ? Json(*record.DeletedAt) : Json(nullptr);
  if (record.PublishedVersion) j["publishedVersion"] = EncodeVersionRecord(*record.PublishedVersion);
  return j;
}

Json EncodeSnapshotRecord(const SnapshotRecord& record) {
  Json j = Json::object();
  j["slug"] = record.Slug;
  j["name"] = record.Name;
  j["kind"] = record.Kind;
  j["versionId"] = record.VersionID;
  j["createdAt"] = record.CreatedAt;
  return j;
}

Json EncodeSnapshotRedactionRecord(const SnapshotRedactionRecord& record) {
  Json j = Json::object();
  j["slug"] = record.Slug;
  j["name"] = record.Name;
  j["kind"] = record.Kind;
  j["versionId"] = record.VersionID;
  j["redactedAt"] = record.RedactedAt;
  return j;
}

// Method is written as stored: an empty one stays "", with no PUT or GET filled in.
Json EncodePreparedTransfer(const PreparedTransfer& transfer) {
  Json j = Json::object();
  j["digest"] = transfer.Digest;
  j["url"] = transfer.URL;
  j["method"] = transfer.Method;
  j["expiresInSeconds"] = transfer.ExpiresInSeconds;
  return j;
}

// Serves uploads and downloads alike, so it cannot tell which default an empty method stands for
// and leaves it empty.
Result<PreparedTransfer> DecodePreparedTransfer(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "PreparedTransfer"));
  PreparedTransfer p;
  RAVO_TRY(r.String("digest", p.Digest));
  RAVO_TRY(r.String("url", p.URL));
  RAVO_TRY(r.String("method", p.Method));
  RAVO_TRY(r.Int64("expiresInSeconds", p.ExpiresInSeconds));
  return p;
}

Result<PrepareUploadResult> DecodePrepareUploadResult(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "PrepareUploadResult"));
  PrepareUploadResult out;
  RAVO_ASSIGN_OR_RETURN(out.Uploads, r.Array<PreparedUpload>("uploads", DecodePreparedTransfer));
  // Gets the raw value, not r, because the helper opens the object itself.
  RAVO_ASSIGN_OR_RETURN(out.Present, DecodeStringArray(value, "present", "PrepareUploadResult"));
  RAVO_TRY(r.Bool("storeLive", out.StoreLive));
  return out;
}

Result<PrepareDownloadResult> DecodePrepareDownloadResult(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "PrepareDownloadResult"));
  PrepareDownloadResult out;
  RAVO_ASSIGN_OR_RETURN(out.Downloads, r.Array<PreparedDownload>("downloads", DecodePreparedTransfer));
  RAVO_ASSIGN_OR_RETURN(out.Missing, DecodeStringArray(value, "missing", "PrepareDownloadResult"));
  RAVO_TRY(r.Bool("storeLive", out.StoreLive));
  return out;
}

Result<VersionRecord> DecodeVersionRecord(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "VersionRecord"));
  VersionRecord v;
  RAVO_TRY(r.String("id", v.ID));
  RAVO_TRY(r.String("resourceId", v.ResourceID));
  RAVO_TRY(r.Int64("version", v.Version));
  RAVO_TRY(r.String("manifestDigest", v.ManifestDigest));
  RAVO_TRY(r.String("createdByMemberId", v.CreatedByMemberID));
  RAVO_TRY(r.String("createdAt", v.CreatedAt));
  return v;
}

// The nested version's id is not compared with versionId here. resolveMaterializeRef does that,
// and lists the versions instead when Version is empty.
Result<RefRecord> DecodeRefRecord(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "RefRecord"));
  RefRecord ref;
  RAVO_TRY(r.String("resourceId", ref.ResourceID));
  RAVO_TRY(r.String("name", ref.Name));
  RAVO_TRY(r.String("versionId", ref.VersionID));
  RAVO_TRY(r.String("updatedAt", ref.UpdatedAt));
  RAVO_TRY(r.String("updatedByMemberId", ref.UpdatedByMemberID));
  RAVO_ASSIGN_OR_RETURN(ref.Version, DecodeOptionalVersion(r, "version"));
  return ref;
}

Result<ResourceRecord> DecodeResourceRecord(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "ResourceRecord"));
  ResourceRecord rec;
  RAVO_TRY(r.String("id", rec.ID));
  RAVO_TRY(r.String("teamId", rec.TeamID));
  RAVO_TRY(r.String("kind", rec.Kind));
  RAVO_TRY(r.String("ownerMemberId", rec.OwnerMemberID));
  // Without this member the default {} stays, and any other type than an object is refused, so a
  // decoded Metadata is always an object.
  if (const Json* m = r.Member("metadata")) {
    if (!m->is_object())
      return Failf("json: cannot unmarshal {} into field ResourceRecord.metadata of type object", JsonTypeName(*m));
    rec.Metadata = *m;
  }
  RAVO_TRY(r.String("createdAt", rec.CreatedAt));
  RAVO_TRY(r.OptionalString("deletedAt", rec.DeletedAt));
  RAVO_ASSIGN_OR_RETURN(rec.PublishedVersion, DecodeOptionalVersion(r, "publishedVersion"));
  return rec;
}

Result<SnapshotRecord> DecodeSnapshotRecord(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "SnapshotRecord"));
  SnapshotRecord s;
  RAVO_TRY(r.String("slug", s.Slug));
  RAVO_TRY(r.String("name", s.Name));
  RAVO_TRY(r.String("kind", s.Kind));
  RAVO_TRY(r.String("versionId", s.VersionID));
  RAVO_TRY(r.String("createdAt", s.CreatedAt));
  return s;
}

// Differs from DecodeSnapshotRecord only in reading redactedAt in place of createdAt; a field
// added to one must be added to the other by hand.
Result<SnapshotRedactionRecord> DecodeSnapshotRedactionRecord(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "SnapshotRedactionRecord"));
  SnapshotRedactionRecord s;
  RAVO_TRY(r.String("slug", s.Slug));
  RAVO_TRY(r.String("name", s.Name));
  RAVO_TRY(r.String("kind", s.Kind));
  RAVO_TRY(r.String("versionId", s.VersionID));
  RAVO_TRY(r.String("redactedAt", s.RedactedAt));
  return s;
}

}  // namespace ravo::resource
