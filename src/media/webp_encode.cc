/*
 * Turns decoded RGB or RGBA pixels into a lossy WebP file held in a string. The settings are
 * checked first, then the pixels are imported into a libwebp picture, and the encoder pushes its
 * output through one callback while another polls the caller's stop function. Both callbacks reach
 * their C++ objects through raw pointers stored in the picture, so those objects must outlive the
 * WebPEncode call.
 */
#include "media/webp_encode.h"

#include <webp/encode.h>

namespace ravo::media {
namespace {

std::string encodingErrorText(WebPEncodingError code) {
  switch (code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid encoder configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "WebP pictures are at most 16383 pixels wide and high";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "the first partition exceeds 512 KiB";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "a partition exceeds 16 MiB";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would exceed 4 GiB";
    case VP8_ENC_ERROR_USER_ABORT: return "aborted";
    default: return fmt::format("WebP encoder error {}", int(code));
  }
}

extern "C" int appendToString(const uint8_t* data, size_t size, const WebPPicture* picture) {
  static_cast<std::string*>(picture->custom_ptr)->append(reinterpret_cast<const char*>(data), size);
  return 1;
}

// Returning 0 makes the encoder stop with VP8_ENC_ERROR_USER_ABORT, which encodeWebP turns into
// kCanceled. The emptiness test comes first because calling an empty std::function throws.
extern "C" int continueUnlessAborted(int, const WebPPicture* picture) {
  const auto& stop = *static_cast<const std::function<bool()>*>(picture->user_data);
  return !stop || !stop();
}

// The picture's planes are freed on every path.
struct PictureOwner {
  WebPPicture* picture;
  ~PictureOwner() { WebPPictureFree(picture); }
};

}  // namespace

Result<std::string> encodeWebP(const PixelImage& image, int quality, const std::function<bool()>& stop) {
  auto fail = [quality](std::string cause, ErrorCode code = ErrorCode::kUnknown) {
    return Unexpected(Error::Wrap(fmt::format("encode webp at quality {}", quality), Error(std::move(cause), code)));
  };
  WebPConfig config;
  if (!WebPConfigInit(&config)) return fail("WebP encoder version mismatch");
  config.quality = float(quality);
  config.method = 6;
  config.exact = 1;
  config.lossless = 0;
  // A quality outside 0 to 100, such as 101, is turned away here, before any pixel is copied.
  if (!WebPValidateConfig(&config)) return fail(encodingErrorText(VP8_ENC_ERROR_INVALID_CONFIGURATION));

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return fail("WebP encoder version mismatch");
  // Must follow WebPPictureInit: freeing a picture that was not initialised would act on garbage
  // pointers.
  PictureOwner owner{&picture};
  picture.width = image.Width;
  picture.height = image.Height;
  const int stride = static_cast<int>(image.RowBytes());
  const int imported = image.Channels == 4 ? WebPPictureImportRGBA(&picture, image.Pixels.data(), stride)
                                           : WebPPictureImportRGB(&picture, image.Pixels.data(), stride);
  if (!imported) return fail(encodingErrorText(picture.error_code));

  std::string out;
  picture.writer = appendToString;
  picture.custom_ptr = &out;
  picture.progress_hook = continueUnlessAborted;
  // user_data is a plain void*, so const is cast away here; the hook casts it back to const.
  picture.user_data = const_cast<std::function<bool()>*>(&stop);
  if (!WebPEncode(&config, &picture)) {
    const ErrorCode code = picture.error_code == VP8_ENC_ERROR_USER_ABORT ? ErrorCode::kCanceled : ErrorCode::kUnknown;
    return fail(encodingErrorText(picture.error_code), code);
  }
  return out;
}

}  // namespace ravo::media
