#include "media/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/media_downloads.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_raw.h"
#include "core/random.h"
#include "core/text.h"
#include "media/media_errors.h"

namespace ravo::media {
namespace {

using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;

constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {"image/png", ".png"},  {"image/jpeg", ".jpg"},       {"image/webp", ".webp"}, {"video/mp4", ".mp4"},
    {"video/webm", ".webm"}, {"video/quicktime", ".mov"}, {"audio/mpeg", ".mp3"},  {"audio/wav", ".wav"},
    {"audio/ogg", ".ogg"},  {"audio/pcm", ".pcm"},
};
// The shortest extension a video can get: a task id longer than a file
// name allows with it is refused before the content is asked for.
constexpr size_t kShortestVideoExtension = 4;
// The longest file name APFS (and Linux file systems) accept, in bytes.
constexpr size_t kMaxFileName = 255;

constexpr int kMaxAttempts = 3;
constexpr std::chrono::milliseconds kPauses[] = {200ms, 500ms};
constexpr auto kMaxDownloadWindow = 5s;

constexpr const char* kTempPrefix = ".ravo-media-";
constexpr const char* kTempSuffix = ".tmp";
constexpr mode_t kOutputDirMode = 0755;
constexpr mode_t kOutputFileMode = 0600;
// A download in progress writes its temporary file continuously and gives
// up after the media transport's 300 s limit, so one untouched for this
// long belongs to a process that was killed.
constexpr auto kLeftoverTempAge = std::chrono::hours(1);
// Bytes gathered before each write to the temporary file.
constexpr size_t kWriteBuffer = size_t(1) << 20;

// RFC 2045 token characters.
bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// Control characters (C0, DEL and, encoded as UTF-8, C1) or bytes that are
// not UTF-8: in a file name they split the path line the desktop app
// reads, reach the terminal or cut the name in a system call.
bool hasUnsafeBytes(std::string_view id) {
  if (ValidUTF8Prefix(id) != id.size()) return true;
  for (size_t i = 0; i < id.size(); ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9f) return true;
  }
  return false;
}

Status checkMediaIdentifier(const std::string& id, size_t extensionLength) {
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos || hasUnsafeBytes(id) ||
      id.size() + extensionLength > kMaxFileName)
    return Failf("unsafe media identifier {}", Quote(id));
  return {};
}

Result<std::string> outputRoot(const std::string& outDir) {
  std::string root = Trim(outDir);
  if (root.empty()) root = Trim(Getenv("RAVO_MEDIA_OUTPUT_DIR"));
  if (!root.empty()) return ExpandHome(root);
  auto home = HomeDir();
  if (!home) return Wrapped("resolve home directory", home.error());
  return JoinPath(*home, ".mirelo");
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

downloadEnvironment withDefaults(downloadEnvironment env) {
  if (!env.now) env.now = [] { return std::chrono::system_clock::now(); };
  if (!env.sleep) env.sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
  return env;
}

bool isRetryable(const Error& err) {
  return client::IsRetryableMediaDownloadError(err) || err.As<mediaDownloadReadError>() != nullptr;
}

Error readError(const Error& cause) {
  return Error::WrapWithPayload(fmt::format("read media download response: {}", cause.Message()),
                                mediaDownloadReadError{}, cause);
}

// One attempt's output: the file is opened once a 2xx answer's headers are
// in (an error answer leaves nothing on disk) at the path they decide.
class attemptOutput {
 public:
  explicit attemptOutput(std::function<Result<std::string>(const Headers&)> pathFor) : pathFor_(std::move(pathFor)) {}

  bool OnHeaders(const Headers& headers) {
    auto path = pathFor_(headers);
    if (!path) return refuse(path.error());
    auto file = mediaOutputFile::Create(DirName(*path));
    if (!file) return refuse(file.error());
    path_ = std::move(*path);
    file_.emplace(std::move(*file));
    return true;
  }
  bool OnBody(std::string_view chunk) {
    if (!file_) return false;
    if (auto written = file_->Write(chunk); !written) return refuse(written.error());
    return true;
  }

  // Settles the attempt once the exchange is over.
  Result<std::string> Finish(Result<HttpResponse> response) {
    if (!response) return Unexpected(response.error());
    if (failure_) return Unexpected(*failure_);
    if (response->bodyError) return Wrapped("write media output", readError(*response->bodyError));
    if (!file_ && !OnHeaders(response->headers)) return Unexpected(*failure_);
    RAVO_TRY(file_->Commit(path_));
    return path_;
  }

 private:
  bool refuse(Error err) {
    failure_ = std::move(err);
    return false;
  }
  std::function<Result<std::string>(const Headers&)> pathFor_;
  std::string path_;
  std::optional<mediaOutputFile> file_;
  std::optional<Error> failure_;
};

using opener = std::function<Result<HttpResponse>(std::function<bool(std::string_view)>, client::MediaHeadersHook)>;

// Downloads with retries into the path `pathFor` decides from the answer.
Result<std::string> downloadTo(const Context& ctx, const downloadEnvironment& env, SystemTime deadline,
                               const opener& open, const std::function<Result<std::string>(const Headers&)>& pathFor) {
  std::string written;
  RAVO_TRY(downloadMediaWithRetry(ctx, env, deadline, [&]() -> Status {
    attemptOutput output(pathFor);
    auto response = open([&](std::string_view chunk) { return output.OnBody(chunk); },
                         [&](const Headers& headers) { return output.OnHeaders(headers); });
    RAVO_ASSIGN_OR_RETURN(written, output.Finish(std::move(response)));
    return {};
  }));
  return written;
}

Error downloadFailure(const std::string& assetID, const std::string& taskID, const std::string& recoveryCommand,
                      const Error& err) {
  Error rendered = friendlyMediaError(err);
  std::string text;
  if (!assetID.empty())
    text = fmt::format("download media asset {} failed: {}; recover with: {}", assetID, rendered.Message(),
                       recoveryCommand);
  else if (!taskID.empty())
    text = fmt::format("download media for video task {} failed: {}; recover with: {}", taskID, rendered.Message(),
                       recoveryCommand);
  else
    text = fmt::format("download media failed: {}", rendered.Message());
  return Error::WrapWithPayload(std::move(text), mediaDownloadFailure{assetID, taskID, recoveryCommand}, rendered);
}

// The text of the error in the chain that carries the failure itself,
// without the prefixes callers may have wrapped around it.
const std::string* failureText(const Error& err) {
  if (!err.As<mediaDownloadFailure>()) return nullptr;
  for (const Error& cause : err.Causes())
    if (const std::string* inner = failureText(cause)) return inner;
  return &err.Message();
}

}  // namespace

mediaOutputFile::mediaOutputFile(Fd dir, Fd file, std::string tempName)
    : dir_(std::move(dir)), file_(std::move(file)), tempName_(std::move(tempName)) {}

mediaOutputFile::mediaOutputFile(mediaOutputFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      tempName_(std::exchange(other.tempName_, {})),
      pending_(std::move(other.pending_)) {}

mediaOutputFile::~mediaOutputFile() {
  file_.reset();
  if (dir_ && !tempName_.empty()) ::unlinkat(dir_.get(), tempName_.c_str(), 0);
}

Result<mediaOutputFile> mediaOutputFile::Create(const std::string& dir) {
  if (auto made = MkdirAll(dir, kOutputDirMode); !made) return Wrapped("create media output directory", made.error());
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return Wrapped("create media output directory", SysError("open", dir, errno));
  RemoveLeftoverTempFiles(dir, std::string(kTempPrefix) + "*" + kTempSuffix,
                          std::chrono::duration_cast<std::chrono::seconds>(kLeftoverTempAge));
  for (;;) {
    auto random = RandomHex(8);
    if (!random) return Wrapped("create temporary media output", random.error());
    std::string name = kTempPrefix + *random + kTempSuffix;
    // Exclusive and relative to the directory already open: nothing
    // planted under the name is followed or reused.
    Fd file(::openat(dirFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOutputFileMode));
    if (!file) {
      if (errno == EEXIST) continue;
      return Wrapped("create temporary media output", SysError("open", JoinPath(dir, name), errno));
    }
    mediaOutputFile output(std::move(dirFd), std::move(file), name);
    // Whatever the umask, the result is the owner's alone.
    if (::fchmod(output.file_.get(), kOutputFileMode) != 0)
      return Wrapped("create temporary media output", SysError("chmod", JoinPath(dir, name), errno));
    return output;
  }
}

Status mediaOutputFile::Write(std::string_view chunk) {
  if (pending_.capacity() < kWriteBuffer) pending_.reserve(kWriteBuffer);
  if (pending_.size() + chunk.size() > kWriteBuffer) RAVO_TRY(flush());
  if (chunk.size() >= kWriteBuffer) {
    if (!WriteFully(file_.get(), chunk)) return Wrapped("write media output", SysError("write", tempName_, errno));
    return {};
  }
  pending_.append(chunk);
  return {};
}

Status mediaOutputFile::flush() {
  if (pending_.empty()) return {};
  if (!WriteFully(file_.get(), pending_)) return Wrapped("write media output", SysError("write", tempName_, errno));
  pending_.clear();
  return {};
}

Status mediaOutputFile::Commit(const std::string& path) {
  RAVO_TRY(flush());
  if (::fsync(file_.get()) != 0) return Wrapped("sync media output", SysError("sync", tempName_, errno));
  if (::close(file_.release()) != 0) return Wrapped("close media output", SysError("close", tempName_, errno));
  // "-o dir/" names a directory, not a file in it.
  const std::string name = baseName(path);
  if (name.empty()) return Wrapped("replace media output", SysError("rename", path, EISDIR));
  // rename replaces whatever stands at the name, a symbolic link included,
  // without following it.
  if (::renameat(dir_.get(), tempName_.c_str(), dir_.get(), name.c_str()) != 0)
    return Wrapped("replace media output", SysError("rename", path, errno));
  tempName_.clear();
  // The new name should survive a power loss; file systems that cannot
  // sync a directory say so with EINVAL.
  (void)::fsync(dir_.get());
  return {};
}

Result<std::string> mediaExtension(const std::string& contentType) {
  std::string_view value = contentType;
  std::string mediaType = ToLower(Trim(value.substr(0, value.find(';'))));
  auto slash = mediaType.find('/');
  std::string_view type = std::string_view(mediaType).substr(0, slash);
  bool parses = isToken(type) && (slash == std::string::npos || isToken(std::string_view(mediaType).substr(slash + 1)));
  if (!parses) return Failf("invalid media content type {}", Quote(contentType));
  for (const auto& [known, extension] : kExtensions)
    if (mediaType == known) return std::string(extension);
  return Failf("unsupported media content type {}", Quote(contentType));
}

Result<std::string> outputPathForAsset(const std::string& outDir, const std::string& output, const std::string& kind,
                                       const std::string& id, const std::string& contentType) {
  if (std::string path = Trim(output); !path.empty()) return ExpandHome(path);
  RAVO_TRY(checkMediaIdentifier(id, 0));
  RAVO_ASSIGN_OR_RETURN(std::string root, outputRoot(outDir));
  RAVO_ASSIGN_OR_RETURN(std::string extension, mediaExtension(contentType));
  RAVO_TRY(checkMediaIdentifier(id, extension.size()));
  return JoinPath(JoinPath(root, kind), id + extension);
}

Status downloadMediaWithRetry(const Context& ctx, const downloadEnvironment& environment, SystemTime deadline,
                              const std::function<Status()>& attempt) {
  const downloadEnvironment env = withDefaults(environment);
  int attempts = 0;
  for (;;) {
    ++attempts;
    auto result = attempt();
    if (result) return {};
    bool again = attempts < kMaxAttempts && !ctx.Done() && isRetryable(result.error());
    if (again) {
      auto pause = kPauses[attempts - 1];
      again = env.now() + pause < deadline && env.sleep(ctx, pause) && !ctx.Done();
    }
    if (again) continue;
    if (attempts == 1) return result;
    return Unexpected(Error::Wrap(fmt::format("media download failed after {} attempts", attempts), result.error()));
  }
}

Result<std::string> downloadAsset(const Context& ctx, const client::Client& c, const downloadEnvironment& environment,
                                  const mediaOutputOptions& options, const client::MediaAsset& asset) {
  if (asset.Status != "ready")
    return Failf("media asset {} is not ready (status {})", EscapeControls(asset.AssetID), EscapeControls(asset.Status));
  const std::string kind = asset.Kind == "audio" ? "audio" : "images";
  RAVO_ASSIGN_OR_RETURN(std::string path,
                        outputPathForAsset(options.outDir, options.output, kind, asset.AssetID, asset.MIMEType));
  const downloadEnvironment env = withDefaults(environment);
  // The presigned URL's lifetime bounds the retries; without a second to
  // spare there is one attempt.
  SystemTime deadline = env.now();
  if (asset.URLExpiresInSeconds > 1)
    deadline += std::min<std::chrono::seconds>(kMaxDownloadWindow, std::chrono::seconds(asset.URLExpiresInSeconds - 1));
  auto open = [&](std::function<bool(std::string_view)> onBody, client::MediaHeadersHook onHeaders) {
    return client::OpenMediaAssetURL(ctx, c, asset.URL, std::move(onBody), std::move(onHeaders));
  };
  auto written = downloadTo(ctx, env, deadline, open, [&](const Headers&) -> Result<std::string> { return path; });
  if (!written)
    return Unexpected(
        downloadFailure(asset.AssetID, "", "ravo media asset get " + ShellWord(asset.AssetID), written.error()));
  return written;
}

Result<std::string> downloadVideo(const Context& ctx, const client::Client& c, const downloadEnvironment& environment,
                                  const std::string& controlKey, const mediaOutputOptions& options,
                                  const std::string& taskID) {
  // The extension waits for the content's type, but a task id that can
  // never make a safe file name is refused before anything is fetched.
  if (Trim(options.output).empty()) RAVO_TRY(checkMediaIdentifier(taskID, kShortestVideoExtension));
  const downloadEnvironment env = withDefaults(environment);
  auto open = [&](std::function<bool(std::string_view)> onBody, client::MediaHeadersHook onHeaders) {
    return client::OpenMediaVideoContent(ctx, c, controlKey, taskID, std::move(onBody), std::move(onHeaders));
  };
  auto pathFor = [&](const Headers& headers) {
    return outputPathForAsset(options.outDir, options.output, "videos", taskID,
                              HeaderGet(headers, "Content-Type").value_or(""));
  };
  auto written = downloadTo(ctx, env, env.now() + kMaxDownloadWindow, open, pathFor);
  if (!written)
    return Unexpected(downloadFailure("", taskID, "ravo video get " + ShellWord(taskID) + " --wait", written.error()));
  return written;
}

Error reportMediaDownloadFailure(std::ostream& out, const Error& err, bool asJSON) {
  const auto* failure = err.As<mediaDownloadFailure>();
  if (!asJSON || !failure) return err;
  Json report = {{"error", "media_download_failed"}, {"message", *failureText(err)}};
  if (!failure->assetID.empty()) report["asset_id"] = failure->assetID;
  if (!failure->taskID.empty()) report["task_id"] = failure->taskID;
  report["recovery_command"] = failure->recoveryCommand;
  // One write of the whole line: standard output is unbuffered, and the
  // desktop app reading it must never see half a report.
  const std::string line = EncodeJSON(report) + "\n";
  out.write(line.data(), std::streamsize(line.size()));
  out.flush();
  return err;
}

}  // namespace ravo::media
