// Input images for media requests: any JPEG, PNG or WebP file re-encoded as
// lossy WebP small enough for the media API. Only the header is read before
// the pixel limit is checked, so a decompression bomb never gets a buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ravo::media {

inline constexpr int64_t kMaxInputImageFileBytes = 104857600;  // read from disk per input file
inline constexpr int64_t kMaxUploadImageBytes = 2097152;       // encoded output
inline constexpr int64_t kMaxUploadImagePixels = 67108864;     // decoded width times height

struct NormalizedImage {
  std::string Data;    // the WebP file
  std::string Digest;  // "sha256:" and 64 lower-case hex digits of Data
  std::string MIMEType = "image/webp";
  int64_t OriginalBytes = 0;
  int64_t CompressedBytes = 0;
  int OriginalWidth = 0;  // after the EXIF orientation is applied
  int OriginalHeight = 0;
  int Width = 0;  // of the encoded image
  int Height = 0;
  int Quality = 0;
  bool Resized = false;
};

// Decodes `data` (JPEG with its EXIF orientation, PNG, WebP) and encodes it
// as WebP of at most `maxBytes` bytes, scaling down with Lanczos when needed.
Result<NormalizedImage> normalizeImage(std::string_view data, int64_t maxBytes, int64_t maxPixels);

// "512B", "3.4KB", "1.2MB".
std::string humanBytes(int64_t n);

}  // namespace ravo::media
