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
#include "core/fd.h"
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

// The clock and the pause between attempts (the commands pass Dependencies').
struct downloadEnvironment {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
};

// A media file being written: a temporary `.ravo-media-*.tmp` (0600, which
// the final file keeps) beside the target, renamed over it only by Commit.
// The target name is never written through and never holds a partial file:
// a symbolic link standing there is replaced, and whatever fails, the
// temporary goes with the object. Temporaries a killed download left behind
// in the directory are swept once they are an hour old.
class mediaOutputFile {
 public:
  // Creates `dir` and its parents (0755), then the temporary in it.
  static Result<mediaOutputFile> Create(const std::string& dir);
  mediaOutputFile(mediaOutputFile&&) noexcept;
  mediaOutputFile& operator=(mediaOutputFile&&) = delete;
  mediaOutputFile(const mediaOutputFile&) = delete;
  ~mediaOutputFile();

  // Buffered: the transport hands over 100 KiB at a time, and a system call
  // for each would cost a large download more than the network does.
  Status Write(std::string_view chunk);
  // Flushes to disk and renames the temporary over `path`, a file in the
  // directory given to Create.
  Status Commit(const std::string& path);

 private:
  mediaOutputFile(Fd dir, Fd file, std::string tempName);
  Status flush();
  Fd dir_;
  Fd file_;
  std::string tempName_;
  std::string pending_;
};

// The retry loop around one attempt of a download (which opens the response
// and streams its body to the file): at most 3 attempts, pausing 200 ms and
// then 500 ms through `env.sleep`, while now plus the pause is before
// `deadline`, and only after a transport failure, a 5xx or a broken body.
Status downloadMediaWithRetry(const Context& ctx, const downloadEnvironment& env,
                              std::chrono::system_clock::time_point deadline, const std::function<Status()>& attempt);

// The extension of a Content-Type value (parameters ignored).
Result<std::string> mediaExtension(const std::string& contentType);
// Where a result goes: `output` as given ("~" expanded), else the root
// (`outDir`, RAVO_MEDIA_OUTPUT_DIR or ~/.mirelo) / `kind` / `id` plus the
// extension. `kind` is "images", "audio" or "videos". An `id` that could
// leave the directory, split a line, drive a terminal or exceed a file
// name fails with "unsafe media identifier %q".
Result<std::string> outputPathForAsset(const std::string& outDir, const std::string& output,
                                       const std::string& kind, const std::string& id,
                                       const std::string& contentType);

Result<std::string> downloadAsset(const Context& ctx, const client::Client& c, const downloadEnvironment& env,
                                  const mediaOutputOptions& options, const client::MediaAsset& asset);
Result<std::string> downloadVideo(const Context& ctx, const client::Client& c, const downloadEnvironment& env,
                                  const std::string& controlKey, const mediaOutputOptions& options,
                                  const std::string& taskID);

// With `asJSON` and a mediaDownloadFailure, writes the report object as one
// line; returns `err` in every case.
Error reportMediaDownloadFailure(std::ostream& out, const Error& err, bool asJSON);

}  // namespace ravo::media
