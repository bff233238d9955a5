// Blob transfer through presigned object-store URLs: uploads and downloads
// hashed byte by byte as they stream, so a blob whose bytes do not match its
// digest is never accepted, and the upload commit with the probe that
// settles a commit whose outcome was lost.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "resource/hub_client.h"

namespace ravo::resource {

// PUTs (or the prepared method) `size` bytes of `path` to the prepared URL on
// the transfer transport, with no platform header. A 2xx answer is accepted
// only when the bytes sent hash to the prepared digest; any other status is
// an APIError with code "blob_upload_failed".
Status UploadFile(const Context& ctx, const Client& c, const PreparedUpload& upload, const std::string& path,
                  int64_t size);

// Receives downloaded bytes; an error stops the transfer.
using BlobSink = std::function<Status(std::string_view chunk)>;

// GETs (or the prepared method) the prepared URL into `sink`, hashing as the
// bytes pass, and fails unless they hash to `digest`. A prepared digest that
// is set and differs from `digest` is refused before anything is fetched.
// Reports "object_store_download" on every exit once the transfer started.
Status downloadPreparedBlob(const Context& ctx, const Client& c, const PreparedDownload& prepared,
                            const std::string& digest, const BlobSink& sink);

// Downloads into `destination` (created 0600, parents 0755). On any failure
// the destination is removed, so no partial blob is ever left behind.
Status DownloadPreparedBlobToFile(const Context& ctx, const Client& c, const PreparedDownload& prepared,
                                  const std::string& digest, const std::string& destination);
// The same after authorising the one blob with the hub.
Status DownloadBlobToFile(const Context& ctx, const Client& c, const std::string& controlKey,
                          const std::string& digest, const std::string& destination);

// Commits uploaded blobs on the upload-commit transport. When the commit
// fails in a way that may have taken effect (a retryable error, context
// still live), FindMissingBlobs decides: nothing missing is success.
Status CommitUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                    const std::vector<BlobDescriptor>& blobs);

}  // namespace ravo::resource
