#include "media/input_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/api_error.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/text.h"
#include "media/media_errors.h"

namespace ravo::media {
namespace {

Error notRegularFile(const std::string& path) { return Error(fmt::format("input image {} is not a regular file", path)); }
Error tooLarge(const std::string& path) {
  return Error(fmt::format("input image {} is larger than the 100 MiB local safety limit", path));
}

// The file's bytes, after checks that need none of them: the status is
// taken before anything is opened (a named pipe or a device is refused
// without an open that could block), and a file over the limit is refused
// on its size alone, so a sparse giant is never read. The opened descriptor
// is checked again, since the path may have changed in between.
Result<std::string> readInputImage(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Wrapped(fmt::format("stat input image {}", path), SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(notRegularFile(path));
  if (st.st_size > kMaxInputImageFileBytes) return Unexpected(tooLarge(path));

  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Wrapped(fmt::format("read input image {}", path), SysError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0)
    return Wrapped(fmt::format("stat input image {}", path), SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(notRegularFile(path));
  if (st.st_size > kMaxInputImageFileBytes) return Unexpected(tooLarge(path));
  // A file that grows while it is read stops at the limit all the same.
  auto data = ReadAtMost(fd.get(), path, size_t(kMaxInputImageFileBytes));
  if (!data) return Wrapped(fmt::format("read input image {}", path), data.error());
  return data;
}

bool isNotFound(const Error& err) {
  const auto* api = err.As<client::APIError>();
  return api && api->StatusCode == 404;
}

}  // namespace

imageAssetCalls mediaImageAssetCalls(const client::Client& c, const StateStore& store, const std::string& controlKey) {
  imageAssetCalls calls;
  calls.normalize = [](const Context& ctx, std::string_view data) {
    NormalizeOptions options;
    options.Cancel = &ctx;
    return normalizeImage(data, kMaxUploadImageBytes, kMaxUploadImagePixels, options);
  };
  calls.recordedAsset = [store](const Context& ctx, const std::string& digest) { return store.Asset(ctx, digest); };
  calls.saveAsset = [store](const Context& ctx, const std::string& digest, const std::string& assetID) {
    return store.SaveAsset(ctx, digest, assetID);
  };
  calls.invalidateAsset = [store](const Context& ctx, const std::string& assetID) {
    return store.InvalidateAsset(ctx, assetID);
  };
  calls.getAsset = [c, controlKey](const Context& ctx, const std::string& assetID) {
    return client::GetMediaAsset(ctx, c, controlKey, assetID);
  };
  calls.createUpload = [c, controlKey](const Context& ctx, int64_t size, const std::string& mimeType) {
    return client::CreateMediaUpload(ctx, c, controlKey, size, mimeType);
  };
  calls.putUpload = [c](const Context& ctx, const std::string& url, const std::string& mimeType,
                        const std::string& bytes) { return client::PutMediaUpload(ctx, c, url, mimeType, bytes); };
  calls.commitUpload = [c, controlKey](const Context& ctx, const std::string& assetID) {
    return client::CommitMediaUpload(ctx, c, controlKey, assetID);
  };
  return calls;
}

Result<client::MediaAsset> resolveImageAsset(const Context& ctx, const imageAssetCalls& calls,
                                             const std::string& rawPath, std::ostream& errOut) {
  std::string path = Trim(rawPath);
  if (path.empty()) return Fail("input image path is empty");
  RAVO_ASSIGN_OR_RETURN(std::string data, readInputImage(path));
  auto normalized = calls.normalize(ctx, data);
  if (!normalized) return Wrapped(fmt::format("normalize input image {}", path), normalized.error());
  errOut << fmt::format("{}: {} → {}\n", path, humanBytes(int64_t(data.size())),
                        humanBytes(normalized->CompressedBytes))
         << std::flush;

  RAVO_ASSIGN_OR_RETURN(std::optional<AssetRecord> recorded, calls.recordedAsset(ctx, normalized->Digest));
  if (recorded) {
    auto asset = calls.getAsset(ctx, recorded->AssetID);
    if (asset && asset->Status == "ready") return asset;
    if (!asset && !isNotFound(asset.error())) return Unexpected(friendlyMediaError(asset.error()));
    // Gone from the server or no longer ready: forget it and upload afresh.
    RAVO_TRY(calls.invalidateAsset(ctx, recorded->AssetID));
  }

  auto upload = calls.createUpload(ctx, normalized->CompressedBytes, normalized->MIMEType);
  if (!upload) return Unexpected(friendlyMediaError(upload.error()));
  if (auto put = calls.putUpload(ctx, upload->UploadURL, normalized->MIMEType, normalized->Data); !put)
    return Wrapped(fmt::format("upload image {}", path), friendlyMediaError(put.error()));
  auto committed = calls.commitUpload(ctx, upload->AssetID);
  if (!committed)
    return Wrapped(fmt::format("commit image {}; the next run will start a new upload", path),
                   friendlyMediaError(committed.error()));
  if (committed->Status != "ready")
    return Failf("commit image {} returned asset status {}", path, Quote(committed->Status));
  // Recorded only now: an upload that never became ready is never reused.
  RAVO_TRY(calls.saveAsset(ctx, normalized->Digest, committed->AssetID));
  return committed;
}

Result<std::vector<std::string>> resolveImageAssets(const Context& ctx, const imageAssetCalls& calls,
                                                    const std::vector<std::string>& paths, std::ostream& errOut) {
  std::vector<std::string> ids;
  ids.reserve(paths.size());
  for (const auto& path : paths) {
    RAVO_ASSIGN_OR_RETURN(client::MediaAsset asset, resolveImageAsset(ctx, calls, path, errOut));
    ids.push_back(asset.AssetID);
  }
  return ids;
}

}  // namespace ravo::media
