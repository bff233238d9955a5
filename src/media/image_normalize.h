// Input images for media requests: any JPEG, PNG or WebP file re-encoded as
// lossy WebP small enough for the media API. Only the header is read before
// the pixel limit is checked, so a decompression bomb never gets a buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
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

// What a normalisation did, for benchmarks and diagnostics.
struct NormalizeStats {
  int Steps = 0;            // sizes tried
  int Encodes = 0;          // encodes started
  int AbortedEncodes = 0;   // of those, stopped early once their result could no longer matter
};

struct NormalizeOptions {
  // Threads for encoding (two encodes of a size run side by side) and
  // resampling; 0 picks from the machine's cores.
  int Threads = 0;
  // Ends a long encode early; the call then fails with kCanceled.
  const Context* Cancel = nullptr;
  NormalizeStats* Stats = nullptr;
};

// Decodes `data` (JPEG with its EXIF orientation, PNG, WebP) and encodes it
// as WebP of at most `maxBytes` bytes, scaling down with Lanczos when needed.
Result<NormalizedImage> normalizeImage(std::string_view data, int64_t maxBytes, int64_t maxPixels);
Result<NormalizedImage> normalizeImage(std::string_view data, int64_t maxBytes, int64_t maxPixels,
                                       const NormalizeOptions& options);

// "512B", "3.4KB", "1.2MB".
std::string humanBytes(int64_t n);

}  // namespace ravo::media
