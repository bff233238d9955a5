// Media results as local files: where they go and what they are called, the
// short retry loop around a download, the atomic write, and the report of a
// failed download with the command that recovers it.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "client/client.h"
#include "client/media_api.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace ravo::media {

struct mediaOutputOptions {
  std::string outDir;
  std::string output;
  bool asJSON = false;
};

// A failed download, with what recovers it; found with As<>().
struct mediaDownloadFailure {
  std::string assetID;
  std::string taskID;
  std::string recoveryCommand;
};
// A failure while reading a download's body; found with As<>().
struct mediaDownloadReadError {};

// The extension of a Content-Type value (parameters ignored).
Result<std::string> mediaExtension(const std::string& contentType);
// `kind` is "images", "audio" or "videos".
Result<std::string> outputPathForAsset(const std::string& outDir, const std::string& output,
                                       const std::string& kind, const std::string& id,
                                       const std::string& contentType);

// The clock and the pause between attempts (the commands pass Dependencies').
struct downloadEnvironment {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
};

Result<std::string> downloadAsset(const Context& ctx, const client::Client& c, const downloadEnvironment& env,
                                  const mediaOutputOptions& options, const client::MediaAsset& asset);
Result<std::string> downloadVideo(const Context& ctx, const client::Client& c, const downloadEnvironment& env,
                                  const std::string& controlKey, const mediaOutputOptions& options,
                                  const std::string& taskID);

// With `asJSON` and a mediaDownloadFailure, writes the report object as one
// line; returns `err` in every case.
Error reportMediaDownloadFailure(std::ostream& out, const Error& err, bool asJSON);

}  // namespace ravo::media
