/*
 * Both calls send a GET and pass the caller's callbacks on to OpenMediaResponse; they differ in
 * where the URL comes from and in whether a credential goes with it.
 */
#include "client/media_downloads.h"

#include "core/text.h"

namespace ravo::client {

Result<HttpResponse> OpenMediaAssetURL(const Context& ctx, const Client& c, const std::string& url,
                                       std::function<bool(std::string_view)> onBody, MediaHeadersHook onHeaders) {
  // The empty string takes the place of the control key passed below.
  return OpenMediaResponse(ctx, c, "GET", url, "", std::move(onBody), std::move(onHeaders));
}

Result<HttpResponse> OpenMediaVideoContent(const Context& ctx, const Client& c, const std::string& controlKey,
                                           const std::string& taskID, std::function<bool(std::string_view)> onBody,
                                           MediaHeadersHook onHeaders) {
  // Escaping keeps the id within one path segment.
  std::string url = c.BaseURL() + "/api/v1/media/videos/tasks/" + PathEscape(taskID) + "/content";
  return OpenMediaResponse(ctx, c, "GET", url, controlKey, std::move(onBody), std::move(onHeaders));
}

}  // namespace ravo::client
