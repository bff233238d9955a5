// Local image files as media assets: each input is checked, normalised to
// WebP, and uploaded once; the state store remembers which normalised bytes
// became which asset, so the same picture is reused while the server still
// holds it ready.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/media_api.h"
#include "core/context.h"
#include "core/error.h"
#include "media/image_normalize.h"
#include "media/state_store.h"

namespace ravo::media {

// Everything resolving an input image reaches outside its own logic.
struct imageAssetCalls {
  // Observes the context: a long encode ends when the command is interrupted.
  std::function<Result<NormalizedImage>(const Context&, std::string_view data)> normalize;
  std::function<Result<std::optional<AssetRecord>>(const Context&, const std::string& digest)> recordedAsset;
  std::function<Status(const Context&, const std::string& digest, const std::string& assetID)> saveAsset;
  std::function<Status(const Context&, const std::string& assetID)> invalidateAsset;
  std::function<Result<client::MediaAsset>(const Context&, const std::string& assetID)> getAsset;
  std::function<Result<client::MediaUploadResponse>(const Context&, int64_t sizeBytes, const std::string& mimeType)>
      createUpload;
  std::function<Status(const Context&, const std::string& uploadURL, const std::string& mimeType,
                       const std::string& bytes)>
      putUpload;
  std::function<Result<client::MediaAsset>(const Context&, const std::string& assetID)> commitUpload;
};

// The production calls: the media API through `c` and the state store.
imageAssetCalls mediaImageAssetCalls(const client::Client& c, const StateStore& store, const std::string& controlKey);

// The ready asset holding the normalised bytes of the file at `path`
// (trimmed), uploaded only when no recorded asset is still ready. The size
// line goes to `errOut`.
Result<client::MediaAsset> resolveImageAsset(const Context& ctx, const imageAssetCalls& calls,
                                             const std::string& path, std::ostream& errOut);
// The asset ids of `paths`, in order; the first failure ends it.
Result<std::vector<std::string>> resolveImageAssets(const Context& ctx, const imageAssetCalls& calls,
                                                    const std::vector<std::string>& paths, std::ostream& errOut);

}  // namespace ravo::media
