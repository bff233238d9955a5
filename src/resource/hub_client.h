// The resource hub's JSON endpoints under /api/v1/resources, on the platform
// client. Each sends the control key (and the workspace header of a scoped
// client), and hands back the client's errors unchanged: an APIError for a
// non-2xx answer, transport and decode errors as the client words them.
// None of them retries.
#pragma once

#include <string>
#include <vector>

#include "client/client.h"
#include "resource/hub_records.h"

namespace ravo::resource {

using client::Client;

Result<std::vector<ResourceRecord>> ListResources(const Context& ctx, const Client& c, const std::string& controlKey);
// Answers 2xx also for a resource that already exists.
Result<ResourceRecord> CreateResource(const Context& ctx, const Client& c, const std::string& controlKey,
                                      const CreateResourceInput& input);
Result<ResourceRecord> DeleteResource(const Context& ctx, const Client& c, const std::string& controlKey,
                                      const std::string& resourceID);

// The digests of `digests` the store lacks.
Result<std::vector<std::string>> FindMissingBlobs(const Context& ctx, const Client& c, const std::string& controlKey,
                                                  const std::vector<std::string>& digests);
Result<PrepareUploadResult> PrepareUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                                          const std::vector<BlobDescriptor>& blobs);
// Batch download authorisation; reports "download_authorization".
Result<PrepareDownloadResult> PrepareDownloads(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::vector<std::string>& digests);
// Per-blob download authorisation; reports "download_authorization", also on failure.
Result<PreparedDownload> AuthorizeBlobDownload(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::string& digest);
Result<Manifest> GetManifest(const Context& ctx, const Client& c, const std::string& controlKey,
                             const std::string& manifestDigest);

// A public upload: the publish fields plus every distinct blob of the tree.
Status BeginPublicUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                         const std::string& resourceID, const PublishVersionInput& input,
                         const std::vector<BlobDescriptor>& blobs);
Result<VersionRecord> PublishVersion(const Context& ctx, const Client& c, const std::string& controlKey,
                                     const std::string& resourceID, const PublishVersionInput& input);
Result<std::vector<VersionRecord>> ListVersions(const Context& ctx, const Client& c, const std::string& controlKey,
                                                const std::string& resourceID);
Result<RefRecord> GetRef(const Context& ctx, const Client& c, const std::string& controlKey,
                         const std::string& resourceID, const std::string& ref);
Result<RefRecord> SetRef(const Context& ctx, const Client& c, const std::string& controlKey,
                         const std::string& resourceID, const std::string& ref, const SetRefInput& input);
Result<SnapshotRecord> PublishSnapshot(const Context& ctx, const Client& c, const std::string& controlKey,
                                       const std::string& resourceID, const PublishSnapshotInput& input);
Result<SnapshotRedactionRecord> RedactSnapshot(const Context& ctx, const Client& c, const std::string& controlKey,
                                               const std::string& resourceID, const std::string& slug);

}  // namespace ravo::resource
