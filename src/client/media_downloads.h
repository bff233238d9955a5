// The raw downloads of media results: an asset's presigned URL and a video
// task's content. Success bodies stream to the caller's sink, so memory
// stays flat whatever the size; anything else becomes an error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/media.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace ravo::client {

// GET of an asset's presigned `url`: no credential and no platform header
// go to the object store.
Result<HttpResponse> OpenMediaAssetURL(const Context& ctx, const Client& c, const std::string& url,
                                       std::function<bool(std::string_view)> onBody,
                                       MediaHeadersHook onHeaders = nullptr);
// GET of "/api/v1/media/videos/tasks/{taskId}/content" with the control key;
// a redirect to the object store arrives there without credentials.
Result<HttpResponse> OpenMediaVideoContent(const Context& ctx, const Client& c, const std::string& controlKey,
                                           const std::string& taskID, std::function<bool(std::string_view)> onBody,
                                           MediaHeadersHook onHeaders = nullptr);

}  // namespace ravo::client
