// The records the resource hub exchanges, with their JSON forms. Encoders
// write keys in declaration order and leave out what the hub treats as
// absent; decoders ignore unknown keys and refuse wrong types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "resource/tree_pack.h"

namespace ravo::resource {

struct BlobDescriptor {
  std::string Digest;
  int64_t Size = 0;
};

// A presigned object-store URL for one blob (upload or download alike).
struct PreparedTransfer {
  std::string Digest;
  std::string URL;
  std::string Method;  // may be empty: PUT for uploads, GET for downloads
  int64_t ExpiresInSeconds = 0;
};
using PreparedUpload = PreparedTransfer;
using PreparedDownload = PreparedTransfer;

struct PrepareUploadResult {
  std::vector<PreparedUpload> Uploads;
  std::vector<std::string> Present;
  bool StoreLive = false;
};

struct PrepareDownloadResult {
  std::vector<PreparedDownload> Downloads;
  std::vector<std::string> Missing;
  bool StoreLive = false;
};

struct PublishVersionInput {
  std::string PublicUploadKey;
  std::string ManifestDigest;
  std::vector<ManifestEntryInput> Entries;
  std::optional<std::string> Ref;
  // Raw JSON: empty = no lock, a JSON string = the version the ref must
  // point at, null = the ref must not exist yet.
  std::string ExpectedVersionID;
  bool AllowEmpty = false;
};

struct VersionRecord {
  std::string ID;
  std::string ResourceID;
  int64_t Version = 0;
  std::string ManifestDigest;
  std::string CreatedByMemberID;
  std::string CreatedAt;
};

struct RefRecord {
  std::string ResourceID;
  std::string Name;
  std::string VersionID;
  std::string UpdatedAt;
  std::string UpdatedByMemberID;
  std::optional<VersionRecord> Version;
};

struct ResourceRecord {
  std::string ID;
  std::string TeamID;
  std::string Kind;
  std::string OwnerMemberID;
  Json Metadata = Json::object();
  std::string CreatedAt;
  std::optional<std::string> DeletedAt;
  std::optional<VersionRecord> PublishedVersion;
};

struct CreateResourceInput {
  std::string Kind;
  std::string ResourceID;
  std::optional<Json> Metadata;  // an object
};

struct SetRefInput {
  std::string VersionID;
  std::optional<std::string> ExpectedVersionID;
};

struct PublishSnapshotInput {
  std::string Name;
  std::optional<std::string> Ref;
  std::optional<std::string> VersionID;
};

struct SnapshotRecord {
  std::string Slug, Name, Kind, VersionID, CreatedAt;
};

struct SnapshotRedactionRecord {
  std::string Slug, Name, Kind, VersionID, RedactedAt;
};

Json EncodeBlobDescriptors(const std::vector<BlobDescriptor>& blobs);  // always an array
Json EncodeDigests(const std::vector<std::string>& digests);          // always an array
// Fails with "encode publish input: …" when ExpectedVersionID is not JSON.
Result<Json> EncodePublishVersionInput(const PublishVersionInput& input);
Json EncodeCreateResourceInput(const CreateResourceInput& input);
Json EncodeSetRefInput(const SetRefInput& input);
Json EncodePublishSnapshotInput(const PublishSnapshotInput& input);
Json EncodeVersionRecord(const VersionRecord& record);
// Records as commands print them: "version" and "publishedVersion" only when
// present, a null "deletedAt" kept.
Json EncodeRefRecord(const RefRecord& record);
Json EncodeResourceRecord(const ResourceRecord& record);
Json EncodeSnapshotRecord(const SnapshotRecord& record);
Json EncodeSnapshotRedactionRecord(const SnapshotRedactionRecord& record);

Json EncodePreparedTransfer(const PreparedTransfer& transfer);

Result<PreparedTransfer> DecodePreparedTransfer(const Json& value);
Result<PrepareUploadResult> DecodePrepareUploadResult(const Json& value);
Result<PrepareDownloadResult> DecodePrepareDownloadResult(const Json& value);
Result<VersionRecord> DecodeVersionRecord(const Json& value);
Result<RefRecord> DecodeRefRecord(const Json& value);
Result<ResourceRecord> DecodeResourceRecord(const Json& value);
Result<SnapshotRecord> DecodeSnapshotRecord(const Json& value);
Result<SnapshotRedactionRecord> DecodeSnapshotRedactionRecord(const Json& value);
// Members of an object that hold arrays: `key` of `typeName`.
Result<std::vector<std::string>> DecodeStringArray(const Json& object, const char* key, const char* typeName);

}  // namespace ravo::resource
