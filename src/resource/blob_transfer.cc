/*
 * Streams blob bytes between local files and presigned URLs, hashing the same chunks that go to
 * the wire or to the sink. A digest is compared only once the transport has reported a 2xx status
 * with a complete body, so success means both transfer and content were checked. The file download
 * wraps the streaming one and owns the destination's descriptor and its removal on failure.
 * Uploads become visible to the hub in a separate commit, which the caller sends after the
 * transfers.
 */
#include "resource/blob_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/sha256.h"
#include "core/url.h"

namespace ravo::resource {
namespace {

// No more of an object store's error answer is kept than this.
constexpr size_t kErrorBodyCap = 65536;

Status CheckTransferURL(const std::string& raw) {
  auto url = Url::Parse(raw);
  if (!url) return Unexpected(url.error());
  if (url->host.empty() || (url->scheme != "http" && url->scheme != "https")) return Fail("invalid absolute HTTP URL");
  return {};
}

// Uses the client's own APIError form, so callers can read status, code and the kept body just as
// they do for a hub error.
Error ObjectStoreError(int status, std::string body, const char* code, std::string message) {
  return client::MakeError(client::APIError{status, code, std::move(message), std::move(body)});
}

Status WriteAll(int fd, const std::string& path, std::string_view data) {
  if (WriteFully(fd, data)) return {};
  return Unexpected(SysError("write", path, errno));
}

}  // namespace

Status UploadFile(const Context& ctx, const Client& c, const PreparedUpload& upload, const std::string& path,
                  int64_t size) {
  auto opened = OpenForInspection(path);
  if (!opened) return Wrapped("open blob source", opened.error());
  struct stat st;
  // The type is checked on the open descriptor, not the path, so the file tested is the one read
  // even if the path is replaced meanwhile.
  if (::fstat(opened->get(), &st) != 0) return Wrapped("open blob source", SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Wrapped("open blob source", NotRegularFileError(path, st.st_mode));
  // The source is read by offset, so the transport can start the body over
  // (and the hash with it) should it have to resend on a fresh connection.
  struct Source {
    Fd fd;
    std::string path;
    int64_t offset = 0;
    SHA256Hasher hasher;
  };
  // Shared by the reader and rewind callbacks and by the digest check after the request, so the
  // descriptor, offset and hash live as long as any of them needs them.
  auto source = std::make_shared<Source>();
  source->fd = std::move(*opened);
  source->path = path;

  HttpRequest req;
  req.method = upload.Method.empty() ? "PUT" : upload.Method;
  req.url = upload.URL;
  req.rawContent = true;
  if (auto s = CheckTransferURL(upload.URL); !s) return Wrapped("build blob upload request", s.error());
  req.bodyLength = size;
  req.bodyReader = [source](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      // pread leaves the descriptor's own position alone, so `offset` is the only read position. A
      // 4196-byte file read with a 4096-byte buffer yields 4096, then 100, then 0 for the end.
      ssize_t got = ::pread(source->fd.get(), buf, n, off_t(source->offset));
      if (got < 0) {
        // An interrupted read delivered nothing, so offset and hash are unchanged and the same
        // range is simply read again.
        if (errno == EINTR) continue;
        return Unexpected(SysError("read", source->path, errno));
      }
      source->offset += got;
      source->hasher.Update(std::string_view(buf, size_t(got)));
      return size_t(got);
    }
  };
  req.bodyRewind = [source] {
    // Offset and hash must go back together: if 4 bytes of a 10-byte file were sent before a
    // resend, the hash would otherwise cover 14 bytes and the digest check would fail.
    source->offset = 0;
    (void)source->hasher.Finish();  // starts the hash over
    return true;
  };
  // The answer is drained but only an error answer's start is kept.
  auto errorBody = std::make_shared<std::string>();
  req.onBody = [errorBody](int status, std::string_view chunk) {
    if (status >= 200 && status <= 299) return true;
    // The kept text never exceeds the cap, so the subtraction cannot wrap. With 65530 bytes kept,
    // a 100-byte chunk adds 6 and the callback then stops the body.
    errorBody->append(chunk.substr(0, kErrorBodyCap - errorBody->size()));
    return errorBody->size() < kErrorBodyCap;  // the rest of an error answer is of no use
  };
  auto response = c.TransferClient().Do(ctx, req);
  if (!response) return Wrapped("upload blob to object store", response.error());
  bool ok = response->status >= 200 && response->status <= 299;
  if (ok && response->bodyError) return Wrapped("drain blob upload response", *response->bodyError);
  if (!ok) {
    // Used only when the callback kept nothing, so streamed error text takes precedence.
    if (errorBody->empty()) *errorBody = response->body.substr(0, kErrorBodyCap);
    return Unexpected(ObjectStoreError(response->status, std::move(*errorBody), "blob_upload_failed",
                                            fmt::format("PUT to object store failed ({})", response->status)));
  }
  // Covers the bytes of the last send only. Finish resets the hasher, so it may be called just
  // once for this result.
  if (auto s = verifySHA256Digest(upload.Digest, source->hasher.Finish()); !s)
    return Wrapped("verify uploaded blob", s.error());
  return {};
}

// The sink gets bytes before the digest is known, so a caller must discard what it received
// whenever this returns an error.
Status downloadPreparedBlob(const Context& ctx, const Client& c, const PreparedDownload& prepared,
                            const std::string& digest, const BlobSink& sink) {
  if (!prepared.Digest.empty() && prepared.Digest != digest)
    return Failf("prepared blob download digest {} does not match requested digest {}", prepared.Digest, digest);
  auto start = Clock::now();
  // The destructor reports the timing on each return below, a rejected URL included. The digest
  // mismatch above returns before this exists and reports nothing.
  struct Observed {
    const Client& c;
    Clock::time_point start;
    ~Observed() { c.ObserveResourceTransfer("object_store_download", start); }
  } observed{c, start};

  HttpRequest req;
  req.method = prepared.Method.empty() ? "GET" : prepared.Method;
  req.url = prepared.URL;
  req.rawContent = true;
  if (auto s = CheckTransferURL(prepared.URL); !s) return Wrapped("build blob download request", s.error());
  SHA256Hasher hasher;
  // The body callback can only answer true or false, so the sink's error is carried out through
  // this variable.
  std::optional<Error> sinkError;
  std::string errorBody;
  req.onBody = [&](int status, std::string_view chunk) {
    // Error answers go to neither the hasher nor the sink, so a store's error text cannot end up
    // in the blob file.
    if (status < 200 || status > 299) {
      errorBody.append(chunk.substr(0, kErrorBodyCap - errorBody.size()));
      return errorBody.size() < kErrorBodyCap;
    }
    hasher.Update(chunk);
    if (auto s = sink(chunk); !s) {
      sinkError = s.error();
      return false;
    }
    return true;
  };
  auto response = c.TransferClient().Do(ctx, req);
  if (!response) return Wrapped("download blob from object store", response.error());
  if (response->status < 200 || response->status > 299) {
    if (errorBody.empty()) errorBody = response->body.substr(0, kErrorBodyCap);
    return Unexpected(ObjectStoreError(response->status, std::move(errorBody), "blob_download_failed",
                                            fmt::format("GET from object store failed ({})", response->status)));
  }
  // Tested before bodyError so that the sink's own cause, such as a full disk, is reported rather
  // than the aborted body it led to.
  if (sinkError) return Wrapped("download blob from object store", *sinkError);
  if (response->bodyError) return Wrapped("download blob from object store", *response->bodyError);
  if (auto s = verifySHA256Digest(digest, hasher.Finish()); !s) return Wrapped("verify downloaded blob", s.error());
  return {};
}

namespace {

Status DownloadToFile(const std::string& destination, const std::function<Status(const BlobSink&)>& download) {
  if (auto s = MkdirAll(DirName(destination), 0755); !s) return Wrapped("create blob destination", s.error());
  // O_NOFOLLOW refuses a symbolic link as the last path component. A failed open returns before
  // the unlink below, leaving what is at the path alone.
  Fd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Wrapped("create blob destination", SysError("open", destination, errno));
  Status result = download([&](std::string_view chunk) { return WriteAll(fd.get(), destination, chunk); });
  // Closed by hand because a delayed write error may only show here; release() keeps the Fd
  // destructor from closing it a second time. An earlier download error is kept over a close
  // error.
  int closeErr = ::close(fd.release()) == 0 ? 0 : errno;
  if (result && closeErr != 0) result = Wrapped("close blob destination", SysError("close", destination, closeErr));
  if (!result) ::unlink(destination.c_str());
  return result;
}

}  // namespace

Status DownloadPreparedBlobToFile(const Context& ctx, const Client& c, const PreparedDownload& prepared,
                                  const std::string& digest, const std::string& destination) {
  return DownloadToFile(destination,
                        [&](const BlobSink& sink) { return downloadPreparedBlob(ctx, c, prepared, digest, sink); });
}

Status DownloadBlobToFile(const Context& ctx, const Client& c, const std::string& controlKey,
                          const std::string& digest, const std::string& destination) {
  // A refused authorisation returns here, before the destination is created or truncated.
  RAVO_ASSIGN_OR_RETURN(PreparedDownload prepared, AuthorizeBlobDownload(ctx, c, controlKey, digest));
  return DownloadPreparedBlobToFile(ctx, c, prepared, digest, destination);
}

Status CommitUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                    const std::vector<BlobDescriptor>& blobs) {
  const std::string path = "/api/v1/resources/blobs/uploads/commit";
  Json body = Json::object();
  body["blobs"] = EncodeBlobDescriptors(blobs);
  HttpRequest request = c.NewJSONRequest("POST", path, &body, controlKey);
  // Sent once: a commit whose answer is lost is settled by the probe below.
  request.bodyNotResendable = true;
  Status commit = c.SendJSON(ctx, c.UploadCommitClient(), request, path, nullptr);
  if (commit) return {};
  Error unconfirmed = Error::Wrap("blob upload commit (result may be unconfirmed)", commit.error());
  // Errors that are not retryable are final, and an ended context could not carry the probe
  // either, so both return the commit error at once.
  if (!client::IsRetryableAPIError(commit.error()) || ctx.Done()) return Unexpected(unconfirmed);
  // The commit may have landed before its answer was lost: ask the store.
  std::vector<std::string> digests;
  digests.reserve(blobs.size());
  for (const auto& b : blobs) digests.push_back(b.Digest);
  // If the answer for blobs A and B was lost, an empty list means both are held and the commit
  // counts as done. A list with B in it returns the original commit error, and a failed probe
  // returns its own.
  auto missing = FindMissingBlobs(ctx, c, controlKey, digests);
  if (!missing) return Wrapped("upload verification result unconfirmed", missing.error());
  if (missing->empty()) return {};
  return Unexpected(unconfirmed);
}

}  // namespace ravo::resource
