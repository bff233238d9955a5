/*
 * Turns a link from the host into a prompt part the model can read. The link is trimmed and sorted
 * by form: an image data URL is taken apart in place, a file URL is decoded to a path, and a bare
 * string counts as a path only if its extension is an image's. Both path forms end in one reader
 * that checks and encodes the file. An empty optional means "not an image" and makes the caller
 * fall back to a text part, while an error rejects the link.
 */
#include "opencode/opencode_resource_link.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include "core/base64.h"
#include "core/files.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo::opencode {

namespace {

// The pattern is compiled on first use and kept for the life of the process. A media type with
// parameters, as in "data:image/png;x=1;base64,AA", does not match.
const RE2& DataURLPattern() {
  static const RE2* pattern = new RE2("^data:([^;]+);base64,(.+)$");
  return *pattern;
}

// Trailing slashes are dropped first: "/a/b/" gives "b", "///" gives "/" and an empty path gives
// ".".
std::string BaseName(const std::string& path) {
  std::string trimmed = TrimRight(path, '/');
  if (trimmed.empty()) return path.empty() ? "." : "/";
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The media type of an image file name, or empty.
std::string ImageMediaType(const std::string& path) {
  std::string name = BaseName(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // Only the text after the last dot counts, in any case: "A.PNG" is a PNG, "a.png.txt" is no
  // image.
  std::string ext = ToLower(std::string_view(name).substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "";
}

Error NotAFileError(const std::string& path) {
  return Error(fmt::format("image resource link must be a file: {}", path));
}

Error TooLargeError(const std::string& path) {
  return Error(fmt::format("image resource link exceeds {} bytes: {}", kOpenCodeMaxImageResourceBytes, path));
}

}  // namespace

Result<std::optional<openCodeImageFile>> openCodeFilePartFromPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Wrapped("stat image resource link", SysError("stat", path, errno));
  // The host names the file: only a regular file is read, so a link to a
  // FIFO or a device can never block the runtime.
  if (!S_ISREG(st.st_mode)) return Unexpected(NotAFileError(path));
  // A file of exactly 20971520 bytes passes; one byte more is refused.
  if (uint64_t(st.st_size) > kOpenCodeMaxImageResourceBytes) return Unexpected(TooLargeError(path));
  std::string mime = ImageMediaType(path);
  if (mime.empty()) return std::optional<openCodeImageFile>();

  auto fd = OpenForInspection(path);
  if (!fd) return Wrapped("read image resource link", fd.error());
  // The file opened may not be the one examined above.
  if (::fstat(fd->get(), &st) != 0) return Wrapped("read image resource link", SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(NotAFileError(path));
  if (uint64_t(st.st_size) > kOpenCodeMaxImageResourceBytes) return Unexpected(TooLargeError(path));
  // The read carries the limit too, because the file can still grow after the fstat.
  auto bytes = ReadAtMost(fd->get(), path, kOpenCodeMaxImageResourceBytes);
  if (!bytes) return Wrapped("read image resource link", bytes.error());
  return std::optional<openCodeImageFile>(openCodeImageFile{BaseName(path), Base64Encode(*bytes), mime});
}

Result<std::optional<openCodeImageFile>> openCodeFilePartFromResourceRidu(const std::string& uri) {
  using Image = std::optional<openCodeImageFile>;
  if (uri.starts_with("data:image/")) {
    std::string mediaType, data;
    if (!RE2::FullMatch(uri, DataURLPattern(), &mediaType, &data)) return Fail("invalid image data url");
    mediaType = Trim(mediaType);
    std::string lower = ToLower(mediaType);
    // "data:image/;base64,AA" yields the bare six characters "image/", which name no format, so
    // the link stays text.
    if (!lower.starts_with("image/") || lower.size() <= 6) return Image();
    return Image(openCodeImageFile{"image", std::move(data), std::move(mediaType)});
  }
  if (auto url = Url::Parse(uri); url && !url->scheme.empty()) {
    if (url->scheme != "file") return Image();
    // Parsing decodes the path once; escapes that remain (a "%2520" sent
    // for "%20") are decoded once more.
    auto parsed = PathUnescape(url->path);
    if (!parsed) return Image();  // not a parsable URL after all
    auto path = PathUnescape(*parsed);
    if (!path) return Wrapped("decode image resource link", path.error());
    return openCodeFilePartFromPath(*path);
  }
  // Checking the extension before touching the disk lets ordinary text through without a stat
  // error.
  if (ImageMediaType(uri).empty()) return Image();
  return openCodeFilePartFromPath(uri);
}

Result<openCodePromptPart> openCodePromptPartFromResourceRidu(const std::string& uri) {
  std::string trimmed = Trim(uri);
  if (trimmed.empty()) return Fail("resource link prompt block requires uri");
  RAVO_ASSIGN_OR_RETURN(auto image, openCodeFilePartFromResourceRidu(trimmed));
  openCodePromptPart part;
  if (!image) {
    part.type = "text";
    part.text = std::move(trimmed);
    return part;
  }
  part.type = "file";
  part.mime = image->mime;
  // The URL must be built before the next line moves the base64 data out of the image.
  part.url = "data:" + image->mime + ";base64," + image->data;
  part.data = std::move(image->data);
  part.filename = std::move(image->filename);
  return part;
}

}  // namespace ravo::opencode
