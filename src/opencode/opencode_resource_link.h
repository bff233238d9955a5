// An ACP resource link as an OpenCode prompt part: images the link names
// (a data URL, a file URL or a local path) are inlined as file parts, so
// the model sees them; anything else stays a text part holding the link.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.h"
#include "opencode/opencode_client.h"

namespace ravo::opencode {

// Larger local images are refused rather than inlined.
inline constexpr size_t kOpenCodeMaxImageResourceBytes = 20971520;

struct openCodeImageFile {
  std::string filename;
  std::string data;  // standard base64
  std::string mime;
};

Result<openCodePromptPart> openCodePromptPartFromResourceRidu(const std::string& uri);

// The image a (trimmed) link names, or none.
Result<std::optional<openCodeImageFile>> openCodeFilePartFromResourceRidu(const std::string& uri);
// A local image file, or none when its extension is not an image's.
Result<std::optional<openCodeImageFile>> openCodeFilePartFromPath(const std::string& path);

}  // namespace ravo::opencode
