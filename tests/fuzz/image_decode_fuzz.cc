// Runs arbitrary bytes through input-image normalisation with small limits:
// the header read, the pixel check, the three decoders with EXIF orientation,
// resampling and the quality ladder. A result must be a WebP within the
// limits whose size matches what it reports.
#include <cstdint>
#include <string_view>

#include <webp/decode.h>

#include "media/image_decode.h"
#include "media/image_normalize.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::media;
  constexpr int64_t kMaxPixels = 1 << 14;
  constexpr int64_t kMaxBytes = 1536;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (size >= 6) (void)exifOrientation(input);  // APP1 payloads straight into the EXIF reader
  NormalizeOptions options;
  options.Threads = 1 + int(size % 2);  // both the sequential and the side-by-side ladder
  auto result = normalizeImage(input, kMaxBytes, kMaxPixels, options);
  if (!result) return 0;
  check(int64_t(result->Data.size()) <= kMaxBytes, "the encoding fits the limit");
  check(result->CompressedBytes == int64_t(result->Data.size()), "the compressed size is the data's");
  check(int64_t(result->OriginalWidth) * result->OriginalHeight <= kMaxPixels, "the pixel limit held");
  check(result->Width <= result->OriginalWidth && result->Height <= result->OriginalHeight, "never enlarged");
  int width = 0, height = 0;
  check(WebPGetInfo(reinterpret_cast<const uint8_t*>(result->Data.data()), result->Data.size(), &width, &height) != 0,
        "the result is a WebP file");
  check(width == result->Width && height == result->Height, "the WebP has the reported size");
  return 0;
}
