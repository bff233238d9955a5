// Lanczos-3 resampling of 8-bit images, separable in two passes (rows, then
// columns), with the kernel widened by the scale when shrinking so that every
// source pixel contributes.
#pragma once

#include "media/image_decode.h"

namespace ravo::media {

// `source` resampled to `width` by `height` (both at least 1). RGBA is
// filtered with alpha-weighted colour (premultiplied arithmetic): a
// transparent pixel's colour does not bleed into its visible neighbours, so
// an opaque edge against transparency keeps its own colour. Where the result
// is fully transparent, the plain average of the colours under it is kept
// instead, as the encoder's exact mode keeps colours under transparency.
// Rows are shared out among up to `threads` threads.
PixelImage resampleLanczos3(const PixelImage& source, int width, int height, int threads = 1);

}  // namespace ravo::media
