// What the tree logic (push, materialisation, prefetch) needs of the hub,
// as interfaces a test can replace. ClientHub serves both over the platform
// client; a hub that does not also offer PreparedDownloadHub gets per-blob
// download authorisation only.
#pragma once

#include <string>
#include <vector>

#include "resource/blob_transfer.h"
#include "resource/hub_client.h"

namespace ravo::resource {

// The calls of an upload build on each other: FindMissingBlobs tells which digests the store
// lacks, PrepareUpload turns descriptors into transfers, UploadFile sends the bytes of one
// transfer, and CommitUpload commits what was sent. Calls that reach the hub's JSON endpoints take
// the control key on each call, so an implementation need not hold one.
class Hub {
 public:
  // Virtual, so that a hub owned through a Hub pointer is destroyed as its real type.
  virtual ~Hub() = default;
  virtual Status CommitUpload(const Context& ctx, const std::string& controlKey,
                              const std::vector<BlobDescriptor>& blobs) = 0;
  // Authorises and fetches one blob in a single call, so it works on hubs without batch
  // authorisation, at the price of one authorisation per blob.
  virtual Status DownloadBlobToFile(const Context& ctx, const std::string& controlKey, const std::string& digest,
                                    const std::string& destination) = 0;
  virtual Result<std::vector<std::string>> FindMissingBlobs(const Context& ctx, const std::string& controlKey,
                                                            const std::vector<std::string>& digests) = 0;
  virtual Result<Manifest> GetManifest(const Context& ctx, const std::string& controlKey,
                                       const std::string& manifestDigest) = 0;
  // The record returned may come without its nested version, so callers must check that before
  // using it.
  virtual Result<RefRecord> GetRef(const Context& ctx, const std::string& controlKey, const std::string& resourceID,
                                   const std::string& ref) = 0;
  virtual Result<std::vector<VersionRecord>> ListVersions(const Context& ctx, const std::string& controlKey,
                                                          const std::string& resourceID) = 0;
  // The result separates transfers still to be made from digests already present; each element of
  // its uploads is what UploadFile expects as `upload`.
  virtual Result<PrepareUploadResult> PrepareUpload(const Context& ctx, const std::string& controlKey,
                                                    const std::vector<BlobDescriptor>& blobs) = 0;
  virtual Result<VersionRecord> PublishVersion(const Context& ctx, const std::string& controlKey,
                                               const std::string& resourceID, const PublishVersionInput& input) = 0;
  // Takes no control key, because the bytes go to the prepared URL and not to the platform. `size`
  // must be the number of bytes to send from `path`.
  virtual Status UploadFile(const Context& ctx, const PreparedUpload& upload, const std::string& path,
                            int64_t size) = 0;
};

// Batch download authorisation, offered by some hubs; found with dynamic_cast.
class PreparedDownloadHub {
 public:
  // This interface is not derived from Hub, so the cast from a Hub pointer goes sideways and
  // succeeds only when the object's real type inherits both, as ClientHub does. A null result
  // means falling back to Hub::DownloadBlobToFile.
  virtual ~PreparedDownloadHub() = default;
  // `prepared` comes from an earlier PrepareDownloads, so no control key is needed here.
  virtual Status DownloadPreparedBlobToFile(const Context& ctx, const PreparedDownload& prepared,
                                            const std::string& digest, const std::string& destination) = 0;
  // Digests the store could not offer are listed as missing in a successful result, so success
  // alone does not mean that each digest has a download.
  virtual Result<PrepareDownloadResult> PrepareDownloads(const Context& ctx, const std::string& controlKey,
                                                         const std::vector<std::string>& digests) = 0;
};

// The hub of a platform client. Safe for concurrent use, as the client is.
class ClientHub : public Hub, public PreparedDownloadHub {
 public:
  // Takes the client by value and moves it in, so the hub holds its own Client object and does not
  // depend on the caller's staying alive.
  explicit ClientHub(Client c) : c_(std::move(c)) {}
  // The reference is valid only as long as this hub.
  const Client& client() const { return c_; }

  // The resource:: prefix is needed in this and the other overrides: inside the class the plain
  // name finds the member, which hides the free function and does not accept a client argument.
  // The free functions hold the behaviour, so a change made there reaches the hub too.
  Status CommitUpload(const Context& ctx, const std::string& controlKey,
                      const std::vector<BlobDescriptor>& blobs) override {
    return resource::CommitUpload(ctx, c_, controlKey, blobs);
  }
  Status DownloadBlobToFile(const Context& ctx, const std::string& controlKey, const std::string& digest,
                            const std::string& destination) override {
    return resource::DownloadBlobToFile(ctx, c_, controlKey, digest, destination);
  }
  Result<std::vector<std::string>> FindMissingBlobs(const Context& ctx, const std::string& controlKey,
                                                    const std::vector<std::string>& digests) override {
    return resource::FindMissingBlobs(ctx, c_, controlKey, digests);
  }
  Result<Manifest> GetManifest(const Context& ctx, const std::string& controlKey,
                               const std::string& manifestDigest) override {
    return resource::GetManifest(ctx, c_, controlKey, manifestDigest);
  }
  Result<RefRecord> GetRef(const Context& ctx, const std::string& controlKey, const std::string& resourceID,
                           const std::string& ref) override {
    return resource::GetRef(ctx, c_, controlKey, resourceID, ref);
  }
  Result<std::vector<VersionRecord>> ListVersions(const Context& ctx, const std::string& controlKey,
                                                  const std::string& resourceID) override {
    return resource::ListVersions(ctx, c_, controlKey, resourceID);
  }
  Result<PrepareUploadResult> PrepareUpload(const Context& ctx, const std::string& controlKey,
                                            const std::vector<BlobDescriptor>& blobs) override {
    return resource::PrepareUpload(ctx, c_, controlKey, blobs);
  }
  Result<VersionRecord> PublishVersion(const Context& ctx, const std::string& controlKey,
                                       const std::string& resourceID, const PublishVersionInput& input) override {
    return resource::PublishVersion(ctx, c_, controlKey, resourceID, input);
  }
  Status UploadFile(const Context& ctx, const PreparedUpload& upload, const std::string& path,
                    int64_t size) override {
    return resource::UploadFile(ctx, c_, upload, path, size);
  }
  Status DownloadPreparedBlobToFile(const Context& ctx, const PreparedDownload& prepared, const std::string& digest,
                                    const std::string& destination) override {
    // `digest` is passed beside `prepared` so that the blob the caller wants, and not the one the
    // transfer names, decides what is accepted.
    return resource::DownloadPreparedBlobToFile(ctx, c_, prepared, digest, destination);
  }
  Result<PrepareDownloadResult> PrepareDownloads(const Context& ctx, const std::string& controlKey,
                                                 const std::vector<std::string>& digests) override {
    return resource::PrepareDownloads(ctx, c_, controlKey, digests);
  }

 private:
  // Set once by the constructor and handed to the free functions as a const reference; the hub
  // keeps no other state between calls.
  Client c_;
};

}  // namespace ravo::resource
