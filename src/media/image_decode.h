// Decoding of input images (JPEG, PNG, WebP) into 8-bit RGB or RGBA pixels.
// The header is read on its own first, so a caller can refuse an image by its
// declared size before a single pixel buffer exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ravo::media {

enum class ImageFormat { kJPEG, kPNG, kWebP };

struct ImageHeader {
  ImageFormat Format = ImageFormat::kJPEG;
  int Width = 0;  // as stored, before any EXIF orientation
  int Height = 0;
};

// Interleaved 8-bit samples, rows packed without padding.
struct PixelImage {
  int Width = 0;
  int Height = 0;
  int Channels = 3;  // 3 (RGB) or 4 (RGBA, not premultiplied)
  std::vector<uint8_t> Pixels;

  size_t RowBytes() const { return size_t(Width) * size_t(Channels); }
};

// The name of a recognisable image format that is not decoded here ("gif",
// "bmp", "tiff", "heic", "avif"), or empty.
std::string_view unsupportedImageFormatName(std::string_view data);

// Reads only the header. Errors are the bare cause; the caller adds the step.
Result<ImageHeader> readImageHeader(std::string_view data);

// Decodes the whole image the header describes; JPEG comes out in its EXIF
// orientation. Greyscale and CMYK become RGB; PNG and WebP keep an alpha
// channel only when some pixel is not opaque. A truncated or corrupt stream
// fails rather than yielding a partly grey picture.
Result<PixelImage> decodeImage(std::string_view data, const ImageHeader& header);

// The orientation (1-8) of the EXIF block of a JPEG APP1 segment ("Exif\0\0"
// and a TIFF structure); 1 when there is none or it is out of range.
int exifOrientation(std::string_view app1);

}  // namespace ravo::media
