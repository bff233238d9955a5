/*
 * Turns each hub resource operation into an authenticated JSON request and decodes the 2xx answer
 * into a typed record. Nearly all operations go through one template that runs a decoder while the
 * client handles the response; two helpers build decoders for answers that wrap their value under
 * a key. No state is kept between calls, so the context, client and control key come in with each
 * one. The body kind marks requests that must not be sent twice, and a new operation that is not
 * repeatable has to pass it explicitly.
 */
#include "resource/hub_client.h"

#include "core/text.h"

namespace ravo::resource {
namespace {

// Prefix of every path built here. Values from callers are appended through PathEscape.
constexpr const char* kResources = "/api/v1/resources";

// Escaping keeps reserved characters in an ID from changing which path is addressed.
std::string ResourcePath(const std::string& resourceID) {
  return std::string(kResources) + "/" + PathEscape(resourceID);
}

// One JSON request whose 2xx body is decoded with `decode` into a T.
template <class T, class Decode>
Result<T> Call(const Context& ctx, const Client& c, const std::string& controlKey, const char* method,
               const std::string& path, const Json* body, Decode decode,
               client::BodyKind bodyKind = client::BodyKind::kPlain) {
  // T must be default-constructible, as the decoder fills this object in place. Both are locals
  // captured by reference, so the decoder is valid only during the client call below.
  T out{};
  client::JsonDecoder decoder = [&](const Json& j) -> Status {
    RAVO_ASSIGN_OR_RETURN(out, decode(j));
    return {};
  };
  // A transport, status or decode failure returns here, so a default or half-filled `out` is never
  // handed to the caller as a result.
  RAVO_TRY(c.DoJSONWithAuth(ctx, method, path, body, &decoder, controlKey, bodyKind));
  return out;
}

// The object member `key` of a response, decoded with `decode`.
template <class Decode>
auto Member(const char* key, const char* typeName, Decode decode) {
  // Captures by value because the lambda outlives this function's parameters. `key` and `typeName`
  // are copied as pointers only, so they must point to lasting text; the callers pass string
  // literals.
  return [=](const Json& j) -> decltype(decode(j)) {
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, typeName));
    const Json* v = r.Member(key);
    // An absent member is decoded as JSON null, which leaves it to `decode` to accept or refuse
    // it. The static object gives the reference something lasting to bind to.
    static const Json kNull;
    return decode(v ? *v : kNull);
  };
}

// An array member `key` whose elements each decode with `decode`.
template <class T, class Decode>
auto ArrayMember(const char* key, const char* typeName, Decode decode) {
  // T is given explicitly by the caller, since it cannot be deduced from `decode`.
  return [=](const Json& j) -> Result<std::vector<T>> {
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, typeName));
    std::vector<T> out;
    const Json* v = r.Member(key);
    // An absent array is an empty list, not an error.
    if (!v) return out;
    if (!v->is_array())
      return Failf("json: cannot unmarshal {} into field {}.{} of type array", JsonTypeName(*v), typeName, key);
    for (const Json& item : *v) {
      // One bad element fails the whole list: if the second of three does not decode, the caller
      // gets the error and none of the records.
      RAVO_ASSIGN_OR_RETURN(T decoded, decode(item));
      out.push_back(std::move(decoded));
    }
    return out;
  };
}

}  // namespace

Result<std::vector<ResourceRecord>> ListResources(const Context& ctx, const Client& c, const std::string& controlKey) {
  // A GET carries no body, hence the nullptr, and keeps the default body kind because repeating it
  // changes nothing.
  return Call<std::vector<ResourceRecord>>(ctx, c, controlKey, "GET", kResources, nullptr,
                                           ArrayMember<ResourceRecord>("resources", "ListResourcesResponse",
                                                                       DecodeResourceRecord));
}

Result<ResourceRecord> CreateResource(const Context& ctx, const Client& c, const std::string& controlKey,
                                      const CreateResourceInput& input) {
  Json body = EncodeCreateResourceInput(input);
  // kOnce because a repeat after a lost answer would ask for a second creation. The record is
  // decoded from the whole answer, with no wrapping key.
  return Call<ResourceRecord>(ctx, c, controlKey, "POST", kResources, &body, DecodeResourceRecord,
                              client::BodyKind::kOnce);
}

Result<ResourceRecord> DeleteResource(const Context& ctx, const Client& c, const std::string& controlKey,
                                      const std::string& resourceID) {
  // Unlike creation, the answer holds the record under "resource", so the decoder is wrapped in
  // Member.
  return Call<ResourceRecord>(ctx, c, controlKey, "DELETE", ResourcePath(resourceID), nullptr,
                              Member("resource", "DeleteResourceResponse", DecodeResourceRecord));
}

// A query sent as POST so that the digest list can travel in the body. It keeps the default body
// kind, and CommitUpload relies on its empty result to mean that the hub holds every digest asked
// about.
Result<std::vector<std::string>> FindMissingBlobs(const Context& ctx, const Client& c, const std::string& controlKey,
                                                  const std::vector<std::string>& digests) {
  Json body = Json::object();
  body["digests"] = EncodeDigests(digests);
  return Call<std::vector<std::string>>(
      ctx, c, controlKey, "POST", std::string(kResources) + "/blobs/find-missing", &body,
      [](const Json& j) { return DecodeStringArray(j, "missing", "FindMissingBlobsResponse"); });
}

Result<PrepareUploadResult> PrepareUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                                          const std::vector<BlobDescriptor>& blobs) {
  Json body = Json::object();
  body["blobs"] = EncodeBlobDescriptors(blobs);
  // Only asks for upload instructions; the bytes travel separately through UploadFile, and
  // CommitUpload follows. It keeps the default body kind, unlike the publishing calls.
  return Call<PrepareUploadResult>(ctx, c, controlKey, "POST", std::string(kResources) + "/blobs/uploads", &body,
                                   DecodePrepareUploadResult);
}

Result<PrepareDownloadResult> PrepareDownloads(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::vector<std::string>& digests) {
  Json body = Json::object();
  body["digests"] = EncodeDigests(digests);
  // The clock starts after the body is encoded, so the timing covers the request and the decoding
  // of its answer.
  auto start = Clock::now();
  auto result = Call<PrepareDownloadResult>(ctx, c, controlKey, "POST", std::string(kResources) + "/blobs/downloads",
                                            &body, DecodePrepareDownloadResult);
  // Reported before the result is looked at, so failed authorisations are timed too.
  c.ObserveResourceTransfer("download_authorization", start);
  return result;
}

Result<PreparedDownload> AuthorizeBlobDownload(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::string& digest) {
  auto start = Clock::now();
  // The single-blob form of PrepareDownloads: the digest goes in the path, not in a body. It
  // reports under the same name, so both kinds of authorisation share one measurement.
  auto result = Call<PreparedDownload>(ctx, c, controlKey, "GET",
                                       std::string(kResources) + "/blobs/" + PathEscape(digest) + "/download", nullptr,
                                       DecodePreparedTransfer);
  c.ObserveResourceTransfer("download_authorization", start);
  return result;
}

Result<Manifest> GetManifest(const Context& ctx, const Client& c, const std::string& controlKey,
                             const std::string& manifestDigest) {
  // The manifest is the whole answer, so DecodeManifest is passed without a Member wrapper.
  return Call<Manifest>(ctx, c, controlKey, "GET", std::string(kResources) + "/manifests/" + PathEscape(manifestDigest),
                        nullptr, DecodeManifest);
}

Status BeginPublicUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                         const std::string& resourceID, const PublishVersionInput& input,
                         const std::vector<BlobDescriptor>& blobs) {
  // Encoding can fail, and then nothing has been sent.
  RAVO_ASSIGN_OR_RETURN(Json body, EncodePublishVersionInput(input));
  // The body is the one PublishVersion sends plus this member, so a change to
  // EncodePublishVersionInput affects both requests.
  body["blobs"] = EncodeBlobDescriptors(blobs);
  std::string path = ResourcePath(resourceID) + "/public-uploads";
  // A 2xx is all that counts; its body is not inspected.
  return c.DoJSONWithAuth(ctx, "POST", path, &body, nullptr, controlKey, client::BodyKind::kOnce);
}

Result<VersionRecord> PublishVersion(const Context& ctx, const Client& c, const std::string& controlKey,
                                     const std::string& resourceID, const PublishVersionInput& input) {
  RAVO_ASSIGN_OR_RETURN(Json body, EncodePublishVersionInput(input));
  // kOnce because publishing is not a plain overwrite: if the answer is lost, the caller gets an
  // error and the version may still exist.
  return Call<VersionRecord>(ctx, c, controlKey, "POST", ResourcePath(resourceID) + "/versions", &body,
                             DecodeVersionRecord, client::BodyKind::kOnce);
}

Result<std::vector<VersionRecord>> ListVersions(const Context& ctx, const Client& c, const std::string& controlKey,
                                                const std::string& resourceID) {
  // An answer without "versions" gives an empty list, so a caller cannot tell it from a resource
  // that has none.
  return Call<std::vector<VersionRecord>>(
      ctx, c, controlKey, "GET", ResourcePath(resourceID) + "/versions", nullptr,
      ArrayMember<VersionRecord>("versions", "ListVersionsResponse", DecodeVersionRecord));
}

Result<RefRecord> GetRef(const Context& ctx, const Client& c, const std::string& controlKey,
                         const std::string& resourceID, const std::string& ref) {
  // The ref is escaped apart from the resource ID, so the "/refs/" between them stays a real
  // separator.
  return Call<RefRecord>(ctx, c, controlKey, "GET", ResourcePath(resourceID) + "/refs/" + PathEscape(ref), nullptr,
                         DecodeRefRecord);
}

// With ExpectedVersionID v1 and a move to v2, a resend after success would find v2 where v1 is
// expected. Without an expected version a repeat only sets the same target again, so the default
// body kind is used.
Result<RefRecord> SetRef(const Context& ctx, const Client& c, const std::string& controlKey,
                         const std::string& resourceID, const std::string& ref, const SetRefInput& input) {
  Json body = EncodeSetRefInput(input);
  // Under a lock the move is not idempotent: a repeat after it landed finds
  // the ref moved and fails as a conflict. Sent once then.
  return Call<RefRecord>(ctx, c, controlKey, "PUT", ResourcePath(resourceID) + "/refs/" + PathEscape(ref), &body,
                         DecodeRefRecord,
                         input.ExpectedVersionID ? client::BodyKind::kOnce : client::BodyKind::kPlain);
}

Result<SnapshotRecord> PublishSnapshot(const Context& ctx, const Client& c, const std::string& controlKey,
                                       const std::string& resourceID, const PublishSnapshotInput& input) {
  Json body = EncodePublishSnapshotInput(input);
  // Sent as kOnce like the other publishing calls, since a repeat could publish again after an
  // answer was lost.
  return Call<SnapshotRecord>(ctx, c, controlKey, "POST", ResourcePath(resourceID) + "/snapshots", &body,
                              DecodeSnapshotRecord, client::BodyKind::kOnce);
}

Result<SnapshotRedactionRecord> RedactSnapshot(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::string& resourceID, const std::string& slug) {
  // The DELETE answers with a redaction record, decoded from the whole answer, and not with the
  // snapshot itself.
  return Call<SnapshotRedactionRecord>(ctx, c, controlKey, "DELETE",
                                       ResourcePath(resourceID) + "/snapshots/" + PathEscape(slug), nullptr,
                                       DecodeSnapshotRedactionRecord);
}

}  // namespace ravo::resource
