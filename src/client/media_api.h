// The media API's calls: uploads and assets, image, video and audio tasks,
// the model catalogue and stock search. Every answer is validated before a
// caller sees it; the records encode back with exactly their declared
// members, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/media.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace ravo::client {

struct MediaAsset {
  std::string AssetID;   // "asset_id"
  std::string Status;    // "ready" means downloadable
  std::string Kind;      // "audio" selects the audio output folder
  std::string MIMEType;  // "mime_type"
  int64_t SizeBytes = 0;
  std::string URL;
  int64_t URLExpiresInSeconds = 0;
  std::string CreatedAt;
  std::optional<std::string> ExpiresAt;  // written as null when absent
};
Result<MediaAsset> DecodeMediaAsset(const Json& value);
Json EncodeMediaAsset(const MediaAsset& asset);
Status validateMediaAsset(const MediaAsset& asset);

struct MediaUploadResponse {
  std::string AssetID;
  std::string UploadURL;
  int64_t UploadExpiresInSeconds = 0;
};

struct MediaImageTask {
  std::string TaskID, Status, Model, RequestID;
  std::string Quality;                // omitted when empty
  std::vector<MediaAsset> Assets;     // always written
  std::optional<Json> Error;          // omitted when absent
};
struct MediaVideoTask {
  std::string TaskID, Status;
  std::optional<Json> Progress;  // a number; omitted when absent
  std::optional<Json> Error;
  std::optional<Json> Content;
};
struct MediaAudioTask {
  std::string TaskID, Status;
  std::string Model, RequestID;    // omitted when empty
  std::vector<MediaAsset> Assets;  // omitted when empty
  std::optional<Json> Result;
  std::optional<Json> Error;
};
Json EncodeMediaImageTask(const MediaImageTask& task);
Json EncodeMediaVideoTask(const MediaVideoTask& task);
Json EncodeMediaAudioTask(const MediaAudioTask& task);

struct MediaModel {
  std::string Model;
  std::string Kind;
  Json Capabilities;  // an object, free-form
};
struct MediaModelsResponse {
  std::vector<MediaModel> Models;
};
Json EncodeMediaModelsResponse(const MediaModelsResponse& response);

// Uploads and assets (control key, no idempotency key).
Result<MediaUploadResponse> CreateMediaUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                                              int64_t sizeBytes, const std::string& mimeType);
// PUT to the presigned URL with only Content-Type; no platform header.
Status PutMediaUpload(const Context& ctx, const Client& c, const std::string& uploadURL,
                      const std::string& mimeType, const std::string& bytes);
Result<MediaAsset> CommitMediaUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                                     const std::string& assetID);
Result<MediaAsset> GetMediaAsset(const Context& ctx, const Client& c, const std::string& controlKey,
                                 const std::string& assetID);
Status DeleteMediaAsset(const Context& ctx, const Client& c, const std::string& controlKey,
                        const std::string& assetID);

// Submissions send `payload` (already encoded) byte for byte under
// `idempotencyKey`, at most once.
Result<MediaImageTask> GenerateMediaImage(const Context& ctx, const Client& c, const std::string& controlKey,
                                          const std::string& payload, const std::string& idempotencyKey);
Result<MediaImageTask> EditMediaImage(const Context& ctx, const Client& c, const std::string& controlKey,
                                      const std::string& payload, const std::string& idempotencyKey);
Result<MediaImageTask> GetMediaImageTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                         const std::string& taskID);
// Only kind "image" can be cancelled.
Status CancelMediaTask(const Context& ctx, const Client& c, const std::string& controlKey, const std::string& kind,
                       const std::string& taskID);
Result<MediaVideoTask> CreateMediaVideoTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                            const std::string& payload, const std::string& idempotencyKey);
Result<MediaVideoTask> GetMediaVideoTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                         const std::string& taskID);
// `operation` is "speech" or "music".
Result<MediaAudioTask> CreateMediaAudioTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                            const std::string& operation, const std::string& payload,
                                            const std::string& idempotencyKey);
Result<MediaAudioTask> GetMediaAudioTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                         const std::string& taskID);

Result<MediaModelsResponse> ListMediaModels(const Context& ctx, const Client& c, const std::string& controlKey);
// The request bytes unchanged; the answer's text as it came.
Result<std::string> SearchMediaStock(const Context& ctx, const Client& c, const std::string& controlKey,
                                     const std::string& requestBytes);

}  // namespace ravo::client
