/*
 * Implements the typed calls of the media API: uploads and assets, image, video and audio tasks,
 * the model list and stock search. Most calls go through recordCall, which sends the request,
 * decodes the answer into a record and validates it, so the caller gets a checked record or an
 * error. Task submissions send the stored payload unchanged under its idempotency key. An upload
 * runs in order: CreateMediaUpload gives an asset id and a presigned URL, PutMediaUpload sends the
 * bytes there without the platform's credentials, and CommitMediaUpload returns the asset.
 */
#include "client/media_api.h"

#include <memory>

#include "core/json_raw.h"
#include "core/text.h"

namespace ravo::client {
namespace {

constexpr const char* kUploadsPath = "/api/v1/media/uploads";
constexpr const char* kModelsPath = "/api/v1/media/models?include_audio=true";
constexpr const char* kStockSearchPath = "/api/v1/media/stock/search";

// No more than this of a presigned PUT's error answer is read.
constexpr size_t kUploadErrorBodyCap = 65536;
// Media records and capability documents nest a few levels. A decoded
// answer is copied and encoded again, both of which recurse, so a deeper
// one is refused before it becomes a tree.
constexpr size_t kMaxMediaAnswerNesting = 128;

// Escaping keeps a slash or question mark inside an id from changing which endpoint is addressed.
std::string assetPath(const std::string& assetID) { return "/api/v1/media/assets/" + PathEscape(assetID); }

// A raw member kept as it came, absent when missing or null (a JSON null
// reads as absent, as the platform's omitted members do).
std::optional<Json> rawMember(const JsonObjectReader& r, const char* key) {
  const Json* v = r.Member(key);
  if (!v) return std::nullopt;
  // A copy, because the parsed tree it points into is a local of mediaCall's decoder and is gone
  // once that returns.
  return *v;
}

// A media API call whose answer is decoded by `decode`; the body, when
// given, is sent as it is.
Status mediaCall(const Context& ctx, const Client& c, const std::string& method, const std::string& path,
                 const std::string* body, const std::string& controlKey, const std::string& idempotencyKey,
                 bool sendOnce, const std::function<Status(const Json&)>& decode) {
  // The decoder captures by reference and is passed on by pointer, so it must not be kept beyond
  // the DoMediaRawJSON call below.
  RawJsonDecoder parse = [&](std::string_view text) -> Status {
    RAVO_TRY(ValidateJSON(text, kMaxMediaAnswerNesting));
    RAVO_ASSIGN_OR_RETURN(Json json, ParseJSON(text));
    return decode(json);
  };
  return DoMediaRawJSON(ctx, c, method, path, body, &parse, controlKey, idempotencyKey, sendOnce);
}

// Decoding ends at the first member that cannot be read. Whether the values fit together, such as
// a succeeded task having its asset, is left to validateMediaImageTask.
Result<MediaImageTask> decodeMediaImageTask(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "client.MediaImageTask"));
  MediaImageTask t;
  RAVO_TRY(r.String("task_id", t.TaskID));
  RAVO_TRY(r.String("status", t.Status));
  RAVO_TRY(r.String("model", t.Model));
  RAVO_TRY(r.String("request_id", t.RequestID));
  RAVO_TRY(r.String("quality", t.Quality));
  // Each asset is decoded here but not validated; validateMediaImageTask looks into the list only
  // for a succeeded task.
  RAVO_ASSIGN_OR_RETURN(t.Assets, r.Array<MediaAsset>("assets", DecodeMediaAsset));
  t.Error = rawMember(r, "error");
  return t;
}

Result<MediaVideoTask> decodeMediaVideoTask(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "client.MediaVideoTask"));
  MediaVideoTask t;
  RAVO_TRY(r.String("task_id", t.TaskID));
  RAVO_TRY(r.String("status", t.Status));
  // The value is checked to be a number but kept as Json, so EncodeMediaVideoTask can write it
  // back without a conversion. A string such as "40" is refused.
  if (const Json* progress = r.Member("progress")) {
    if (!progress->is_number())
      return Failf("json: cannot unmarshal {} into field client.MediaVideoTask.progress of type float64",
                   JsonTypeName(*progress));
    t.Progress = *progress;
  }
  t.Error = rawMember(r, "error");
  t.Content = rawMember(r, "content");
  return t;
}

Result<MediaAudioTask> decodeMediaAudioTask(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "client.MediaAudioTask"));
  MediaAudioTask t;
  RAVO_TRY(r.String("task_id", t.TaskID));
  RAVO_TRY(r.String("status", t.Status));
  RAVO_TRY(r.String("model", t.Model));
  RAVO_TRY(r.String("request_id", t.RequestID));
  // validateMediaAudioTask does not look at these assets, so code that uses one has to check its
  // status and URL itself.
  RAVO_ASSIGN_OR_RETURN(t.Assets, r.Array<MediaAsset>("assets", DecodeMediaAsset));
  t.Result = rawMember(r, "result");
  t.Error = rawMember(r, "error");
  return t;
}

Result<MediaModel> decodeMediaModel(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "client.MediaModel"));
  MediaModel m;
  RAVO_TRY(r.String("model", m.Model));
  RAVO_TRY(r.String("kind", m.Kind));
  // Null and absent alike leave the capabilities null, which the list's
  // check refuses.
  if (const Json* caps = r.Member("capabilities")) m.Capabilities = *caps;
  return m;
}

// A queued, running or failed image task needs nothing but its id. A succeeded one must also have
// a request id and exactly one asset, so callers may take the first without checking the size.
// Unlike for video and audio, "cancelled" is not an accepted status here.
Status validateMediaImageTask(const MediaImageTask& task) {
  if (IsBlank(task.TaskID)) return Fail("media image task response missing task_id");
  if (task.Status == "queued" || task.Status == "running" || task.Status == "failed") return {};
  if (task.Status != "succeeded") return Failf("media image task response has invalid status {}", Quote(task.Status));
  if (IsBlank(task.RequestID) || task.Assets.size() != 1)
    return Fail("media image task response has invalid result shape");
  // Together with the next line this guarantees a URL: validateMediaAsset refuses a ready asset
  // whose URL is blank, and an asset that is not ready is refused after it.
  RAVO_TRY(validateMediaAsset(task.Assets.front()));
  if (task.Assets.front().Status != "ready") return Fail("media image task response asset is not ready");
  return {};
}

// The comparison is exact, so "Running" or an empty status is not accepted.
bool isVideoOrAudioStatus(const std::string& status) {
  for (const char* s : {"queued", "running", "succeeded", "failed", "cancelled"})
    if (status == s) return true;
  return false;
}

// Progress, error and content are not checked, even for a succeeded task, so a caller must test
// that the content is present before reading it.
Status validateMediaVideoTask(const MediaVideoTask& task) {
  if (IsBlank(task.TaskID)) return Fail("media video task response missing task_id");
  if (!isVideoOrAudioStatus(task.Status))
    return Failf("media video task response has invalid status {}", Quote(task.Status));
  return {};
}

Status validateMediaAudioTask(const MediaAudioTask& task) {
  if (task.TaskID.empty()) return Fail("audio task response missing task_id");
  if (!isVideoOrAudioStatus(task.Status)) return Failf("invalid audio task status {}", Quote(task.Status));
  return {};
}

// An unset response means the answer had no list, while an empty list passes. One bad entry
// refuses the whole answer, and the index counts from zero: a second model without a kind is
// reported as index 1.
Status validateMediaModels(const std::optional<MediaModelsResponse>& response) {
  if (!response) return Fail("media models response missing models");
  for (size_t i = 0; i < response->Models.size(); ++i) {
    const MediaModel& m = response->Models[i];
    if (IsBlank(m.Model) || IsBlank(m.Kind) || m.Capabilities.is_null())
      return Failf("media models response has invalid model at index {}", i);
  }
  return {};
}

// One call of the media API whose answer is a record: decoded, then
// validated before anyone sees it. A request that creates something
// (`sendOnce`) reaches the server at most once.
struct mediaRequest {
  const char* method;
  std::string path;
  // Not owned: the string must outlive the call that uses this request. Null sends no body.
  const std::string* body = nullptr;
  std::string idempotencyKey;
  bool sendOnce = false;
};

// T is deduced from both function pointers, so a decoder paired with the validator of another
// record type does not compile. A failed request or decoding returns before `validate` runs, so
// validators never see a half-filled record.
template <class T>
Result<T> recordCall(const Context& ctx, const Client& c, const std::string& controlKey, const mediaRequest& request,
                     Result<T> (*decode)(const Json&), Status (*validate)(const T&)) {
  T record;
  RAVO_TRY(mediaCall(ctx, c, request.method, request.path, request.body, controlKey, request.idempotencyKey,
                     request.sendOnce, [&](const Json& j) -> Status {
                       RAVO_ASSIGN_OR_RETURN(record, decode(j));
                       return {};
                     }));
  RAVO_TRY(validate(record));
  return record;
}

// A task submission: the stored payload byte for byte, under its key.
mediaRequest submission(std::string path, const std::string& payload, const std::string& idempotencyKey) {
  // Takes the address of `payload`, so the result must not outlive it; callers here use it within
  // the same expression. The final true keeps the body from being sent twice even when the key is
  // blank.
  return {"POST", std::move(path), &payload, idempotencyKey, true};
}

}  // namespace

// Used for single assets and for the asset lists of image and audio tasks, so a change to how a
// member is read affects them all.
Result<MediaAsset> DecodeMediaAsset(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "client.MediaAsset"));
  MediaAsset a;
  RAVO_TRY(r.String("asset_id", a.AssetID));
  RAVO_TRY(r.String("status", a.Status));
  RAVO_TRY(r.String("kind", a.Kind));
  RAVO_TRY(r.String("mime_type", a.MIMEType));
  RAVO_TRY(r.Int64("size_bytes", a.SizeBytes));
  RAVO_TRY(r.String("url", a.URL));
  RAVO_TRY(r.Int64("url_expires_in_seconds", a.URLExpiresInSeconds));
  RAVO_TRY(r.String("created_at", a.CreatedAt));
  RAVO_TRY(r.OptionalString("expires_at", a.ExpiresAt));
  return a;
}

Json EncodeMediaAsset(const MediaAsset& asset) {
  Json j = Json::object();
  j["asset_id"] = asset.AssetID;
  j["status"] = asset.Status;
  j["kind"] = asset.Kind;
  j["mime_type"] = asset.MIMEType;
  j["size_bytes"] = asset.SizeBytes;
  j["url"] = asset.URL;
  j["url_expires_in_seconds"] = asset.URLExpiresInSeconds;
  j["created_at"] = asset.CreatedAt;
  // Written even when unset, as null, whereas the task encoders leave their unset optional members
  // out.
  j["expires_at"] = asset.ExpiresAt ? Json(*asset.ExpiresAt) : Json(nullptr);
  return j;
}

// A size of 0 passes and -1 does not. The URL is required only once the status is "ready", so an
// asset in another state may come without one.
Status validateMediaAsset(const MediaAsset& asset) {
  if (IsBlank(asset.AssetID) || IsBlank(asset.Status) || IsBlank(asset.Kind) || IsBlank(asset.MIMEType) ||
      asset.SizeBytes < 0)
    return Fail("media asset response missing required fields");
  if (asset.Status == "ready" && IsBlank(asset.URL)) return Fail("ready media asset response missing URL");
  return {};
}

// Model, request id and assets are written even when empty, so a queued task still shows "assets":
// []. Only quality and error are left out when they have no value.
Json EncodeMediaImageTask(const MediaImageTask& task) {
  Json j = Json::object();
  j["task_id"] = task.TaskID;
  j["status"] = task.Status;
  j["model"] = task.Model;
  j["request_id"] = task.RequestID;
  if (!task.Quality.empty()) j["quality"] = task.Quality;
  Json assets = Json::array();
  for (const MediaAsset& a : task.Assets) assets.push_back(EncodeMediaAsset(a));
  j["assets"] = std::move(assets);
  if (task.Error) j["error"] = *task.Error;
  return j;
}

// What comes out is limited to what decodeMediaVideoTask keeps: any other member of the server's
// answer is not carried through.
Json EncodeMediaVideoTask(const MediaVideoTask& task) {
  Json j = Json::object();
  j["task_id"] = task.TaskID;
  j["status"] = task.Status;
  if (task.Progress) j["progress"] = *task.Progress;
  if (task.Error) j["error"] = *task.Error;
  if (task.Content) j["content"] = *task.Content;
  return j;
}

// Empty members are left out here, unlike in the image encoder: a task with just an id and a
// status encodes to those two members.
Json EncodeMediaAudioTask(const MediaAudioTask& task) {
  Json j = Json::object();
  j["task_id"] = task.TaskID;
  j["status"] = task.Status;
  if (!task.Model.empty()) j["model"] = task.Model;
  if (!task.RequestID.empty()) j["request_id"] = task.RequestID;
  if (!task.Assets.empty()) {
    Json assets = Json::array();
    for (const MediaAsset& a : task.Assets) assets.push_back(EncodeMediaAsset(a));
    j["assets"] = std::move(assets);
  }
  if (task.Result) j["result"] = *task.Result;
  if (task.Error) j["error"] = *task.Error;
  return j;
}

// An empty list encodes as {"models": []}, which ListMediaModels accepts, while an absent list is
// an error there.
Json EncodeMediaModelsResponse(const MediaModelsResponse& response) {
  Json models = Json::array();
  for (const MediaModel& m : response.Models) {
    Json j = Json::object();
    j["model"] = m.Model;
    j["kind"] = m.Kind;
    j["capabilities"] = m.Capabilities;
    models.push_back(std::move(j));
  }
  Json out = Json::object();
  out["models"] = std::move(models);
  return out;
}

Result<MediaUploadResponse> CreateMediaUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                                              int64_t sizeBytes, const std::string& mimeType) {
  Json request = Json::object();
  request["size_bytes"] = sizeBytes;
  request["mime_type"] = mimeType;
  // Held in a local because mediaCall takes the body by pointer.
  std::string body = EncodeJSON(request);
  MediaUploadResponse upload;
  // Each call creates an upload: the HTTP layer never sends it twice.
  RAVO_TRY(mediaCall(ctx, c, "POST", kUploadsPath, &body, controlKey, "", true, [&](const Json& j) -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "client.MediaUploadResponse"));
    RAVO_TRY(r.String("asset_id", upload.AssetID));
    RAVO_TRY(r.String("upload_url", upload.UploadURL));
    RAVO_TRY(r.Int64("upload_expires_in_seconds", upload.UploadExpiresInSeconds));
    return {};
  }));
  // Without an id the upload cannot be committed, and without a URL there is nowhere to send the
  // bytes. A lifetime of 0 is refused like a negative one, since such a URL has already run out.
  if (IsBlank(upload.AssetID) || IsBlank(upload.UploadURL) || upload.UploadExpiresInSeconds <= 0)
    return Fail("media upload response missing required fields");
  return upload;
}

Status PutMediaUpload(const Context& ctx, const Client& c, const std::string& uploadURL, const std::string& mimeType,
                      const std::string& bytes) {
  // The URL comes from the server's answer, so it is checked for http or https and a host before
  // anything is sent.
  auto built = NewAbsoluteRequest("PUT", uploadURL);
  if (!built) return Wrapped("build media upload request", built.error());
  // A presigned URL is its own credential: nothing of the platform's goes
  // with it, only the content type the upload was created for.
  HttpRequest req = std::move(*built);
  req.headers.emplace_back("Content-Type", mimeType);
  // The bytes are copied into the request, so a large upload is held in memory twice while it
  // runs.
  req.body = bytes;
  struct ErrorBody {
    std::string text;
    bool capped = false;
  };
  auto errorBody = std::make_shared<ErrorBody>();
  req.onBody = [errorBody](int status, std::string_view chunk) {
    if (status >= 200 && status <= 299) return true;  // a success body means nothing
    // Only what still fits is kept: with 65530 bytes stored, a chunk of 100 adds 6 and ends the
    // transfer. Since the callback then returns false, the subtraction cannot go below zero.
    errorBody->text.append(chunk.substr(0, kUploadErrorBodyCap - errorBody->text.size()));
    errorBody->capped = errorBody->text.size() == kUploadErrorBodyCap;
    return !errorBody->capped;
  };
  auto response = c.HttpClient().Do(ctx, req);
  if (!response) return Wrapped("upload media bytes", response.error());
  // Checked before the status, so a 2xx whose answer could not be read to its end is reported as a
  // failure too. A stop caused by the cap is not a read failure and goes on to become an APIError.
  if (response->bodyError && !errorBody->capped) return Wrapped("read media upload response", *response->bodyError);
  if (response->status >= 200 && response->status <= 299) return {};
  // A redirect answer handed back unfollowed arrives with its body buffered.
  if (errorBody->text.empty() && !response->body.empty())
    errorBody->text = response->body.substr(0, kUploadErrorBodyCap);
  return Unexpected(MakeError(ParseAPIError(response->status, errorBody->text)));
}

// Sends no body and no idempotency key, so the trailing true alone marks it as sent once. The
// returned asset is valid but need not be ready yet; the caller has to look at its status.
Result<MediaAsset> CommitMediaUpload(const Context& ctx, const Client& c, const std::string& controlKey,
                                     const std::string& assetID) {
  return recordCall(ctx, c, controlKey,
                    {"POST", std::string(kUploadsPath) + "/" + PathEscape(assetID) + "/commit", nullptr, "", true},
                    DecodeMediaAsset, validateMediaAsset);
}

Result<MediaAsset> GetMediaAsset(const Context& ctx, const Client& c, const std::string& controlKey,
                                 const std::string& assetID) {
  // The fields left out keep their defaults: no body, no key, and no limit on the HTTP layer
  // sending the request again.
  return recordCall(ctx, c, controlKey, {"GET", assetPath(assetID)}, DecodeMediaAsset, validateMediaAsset);
}

Status DeleteMediaAsset(const Context& ctx, const Client& c, const std::string& controlKey,
                        const std::string& assetID) {
  // No decoder is passed, so the result is just the status of the call and no record comes back.
  return DoMediaRawJSON(ctx, c, "DELETE", assetPath(assetID), nullptr, nullptr, controlKey, "");
}

// A task the server reports as "failed" is returned as a record, not as an error, so the caller
// must check the status. A queued or running task is followed up with GetMediaImageTask.
Result<MediaImageTask> GenerateMediaImage(const Context& ctx, const Client& c, const std::string& controlKey,
                                          const std::string& payload, const std::string& idempotencyKey) {
  return recordCall(ctx, c, controlKey, submission(kMediaImageGenerationsPath, payload, idempotencyKey),
                    decodeMediaImageTask, validateMediaImageTask);
}

Result<MediaImageTask> EditMediaImage(const Context& ctx, const Client& c, const std::string& controlKey,
                                      const std::string& payload, const std::string& idempotencyKey) {
  return recordCall(ctx, c, controlKey, submission(kMediaImageEditsPath, payload, idempotencyKey), decodeMediaImageTask,
                    validateMediaImageTask);
}

Result<MediaImageTask> GetMediaImageTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                         const std::string& taskID) {
  // Generations and edits are submitted to different paths but looked up under this one.
  return recordCall(ctx, c, controlKey, {"GET", "/api/v1/media/images/tasks/" + PathEscape(taskID)},
                    decodeMediaImageTask, validateMediaImageTask);
}

Status CancelMediaTask(const Context& ctx, const Client& c, const std::string& controlKey, const std::string& kind,
                       const std::string& taskID) {
  // The kind becomes part of the path below, where "image" turns into "images/tasks/", so it is
  // checked before the path is built.
  if (kind != "image") return Failf("invalid media task type {}", Quote(kind));
  std::string answeredID, answeredStatus;
  RAVO_TRY(mediaCall(ctx, c, "DELETE", "/api/v1/media/" + kind + "s/tasks/" + PathEscape(taskID), nullptr,
                     controlKey, "", false, [&](const Json& j) -> Status {
                       RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "client.mediaCancelResponse"));
                       RAVO_TRY(r.String("task_id", answeredID));
                       RAVO_TRY(r.String("status", answeredStatus));
                       return {};
                     }));
  // Success needs the same id echoed back and the exact status "cancelled". If the server answers
  // "succeeded" because the task had already finished, the call fails.
  if (answeredID != taskID || answeredStatus != "cancelled") return Fail("invalid media cancellation response");
  return {};
}

Result<MediaVideoTask> CreateMediaVideoTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                            const std::string& payload, const std::string& idempotencyKey) {
  return recordCall(ctx, c, controlKey, submission(kMediaVideoTasksPath, payload, idempotencyKey), decodeMediaVideoTask,
                    validateMediaVideoTask);
}

Result<MediaVideoTask> GetMediaVideoTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                         const std::string& taskID) {
  // The submission path doubles as the lookup prefix: id "t1" gives
  // "/api/v1/media/videos/tasks/t1".
  return recordCall(ctx, c, controlKey, {"GET", std::string(kMediaVideoTasksPath) + "/" + PathEscape(taskID)},
                    decodeMediaVideoTask, validateMediaVideoTask);
}

Result<MediaAudioTask> CreateMediaAudioTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                            const std::string& operation, const std::string& payload,
                                            const std::string& idempotencyKey) {
  // The operation is appended to the path unescaped, so it must be checked first. An operation
  // added here also needs its path in the list behind IsMediaTaskSubmission, or it is sent without
  // attribution.
  if (operation != "speech" && operation != "music") return Fail("invalid audio operation");
  return recordCall(ctx, c, controlKey, submission(kMediaAudioPathPrefix + operation, payload, idempotencyKey),
                    decodeMediaAudioTask, validateMediaAudioTask);
}

Result<MediaAudioTask> GetMediaAudioTask(const Context& ctx, const Client& c, const std::string& controlKey,
                                         const std::string& taskID) {
  // Speech and music tasks share this lookup path, so the operation is not needed again.
  return recordCall(ctx, c, controlKey, {"GET", "/api/v1/media/audio/tasks/" + PathEscape(taskID)},
                    decodeMediaAudioTask, validateMediaAudioTask);
}

Result<MediaModelsResponse> ListMediaModels(const Context& ctx, const Client& c, const std::string& controlKey) {
  // Optional so that a missing list stays distinct from an empty one: it remains unset when the
  // callback finds no "models".
  std::optional<MediaModelsResponse> response;
  RAVO_TRY(mediaCall(ctx, c, "GET", kModelsPath, nullptr, controlKey, "", false, [&](const Json& j) -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(j, "client.MediaModelsResponse"));
    // Absent and null alike mean the list is missing; [] is an empty list.
    if (!r.Member("models")) return {};
    RAVO_ASSIGN_OR_RETURN(auto models, r.Array<MediaModel>("models", decodeMediaModel));
    response = MediaModelsResponse{std::move(models)};
    return {};
  }));
  RAVO_TRY(validateMediaModels(response));
  // The dereference relies on validateMediaModels having refused an unset response just above.
  return std::move(*response);
}

// Returns the answer's text as the server sent it, so member order and number formatting survive.
// It is checked to be valid JSON but never built into a tree, and the nesting limit of the other
// calls is not passed.
Result<std::string> SearchMediaStock(const Context& ctx, const Client& c, const std::string& controlKey,
                                     const std::string& requestBytes) {
  std::string answer;
  RawJsonDecoder keep = [&](std::string_view text) -> Status {
    RAVO_TRY(ValidateJSON(text));
    // Copied because the view refers to text owned by the caller of this decoder.
    answer = std::string(text);
    return {};
  };
  // With neither a key nor `sendOnce`, the HTTP layer may send this POST again, unlike the calls
  // that create something.
  RAVO_TRY(DoMediaRawJSON(ctx, c, "POST", kStockSearchPath, &requestBytes, &keep, controlKey, ""));
  return answer;
}

}  // namespace ravo::client
