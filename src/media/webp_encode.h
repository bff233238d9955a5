// Lossy WebP encoding of decoded pixels, as the media API takes input images.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "media/image_decode.h"

namespace ravo::media {

// Lossy WebP at `quality` (0-100), compression method 6 (slowest, smallest)
// and exact mode (colours under transparent pixels are kept). Fails with
// "encode webp at quality %d: %w". When `stop` is given and answers true
// at one of the encoder's progress reports (a few per cent of the work
// apart), the encoder gives up and the call fails with kCanceled.
Result<std::string> encodeWebP(const PixelImage& image, int quality, const std::function<bool()>& stop = {});

}  // namespace ravo::media
