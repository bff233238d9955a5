#include "media/image_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

// libjpeg's headers need the size types and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <webp/decode.h>

namespace ravo::media {
namespace {

bool startsWith(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

bool isJPEG(std::string_view data) { return startsWith(data, "\xFF\xD8\xFF"); }
bool isPNG(std::string_view data) { return startsWith(data, "\x89PNG\r\n\x1A\n"); }
bool isWebP(std::string_view data) { return data.size() >= 12 && startsWith(data, "RIFF") && data.substr(8, 4) == "WEBP"; }

// Bytes of a pixel buffer; the caller has already bounded width times height.
size_t pixelBytes(int width, int height, int channels) { return size_t(width) * size_t(height) * size_t(channels); }

// PNG and WebP declare an alpha channel that is often opaque throughout;
// dropping it then saves a quarter of the memory and the encoder's alpha plane.
void dropOpaqueAlpha(PixelImage& image) {
  if (image.Channels != 4) return;
  const size_t count = size_t(image.Width) * size_t(image.Height);
  const uint8_t* px = image.Pixels.data();
  for (size_t i = 0; i < count; ++i)
    if (px[i * 4 + 3] != 255) return;
  std::vector<uint8_t> rgb(count * 3);
  for (size_t i = 0; i < count; ++i) std::memcpy(&rgb[i * 3], &px[i * 4], 3);
  image.Pixels = std::move(rgb);
  image.Channels = 3;
}

// ---- JPEG ---------------------------------------------------------------

// A progressive file may carry any number of scans, each a full pass over
// the coefficients: a small file could keep the decoder busy for minutes.
constexpr int kMaxJPEGScans = 500;

struct JPEGErrorManager {
  jpeg_error_mgr base;  // first, so libjpeg's pointer to it is a pointer to us
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JPEGErrorManager*>(cinfo->err);
  std::longjmp(mgr->jump, 1);
}

extern "C" void jpegErrorExit(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JPEGErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->message);
  jpegFail(cinfo);
}

// libjpeg only warns about a truncated or corrupt stream and fills what is
// missing with grey; such a picture must not be uploaded, so those warnings
// fail the decode. The few kept are about metadata, not pixels.
extern "C" void jpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA:  // padding before a marker, as some cameras write
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
      cinfo->err->num_warnings++;
      return;
    default:
      jpegErrorExit(cinfo);
  }
}

extern "C" void jpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxJPEGScans) return;
  auto* mgr = reinterpret_cast<JPEGErrorManager*>(cinfo->err);
  std::snprintf(mgr->message, sizeof mgr->message, "more than %d progressive scans", kMaxJPEGScans);
  jpegFail(cinfo);
}

// Owns a decompressor reading from memory. libjpeg reports a fatal error by
// longjmp to the buffer set in guarded(); every call into libjpeg goes
// through it, and the frames it jumps over (guarded's own and the step's)
// hold nothing with a destructor.
class JPEGReader {
 public:
  explicit JPEGReader(std::string_view data) {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    std::memset(&mgr_, 0, sizeof mgr_);
    cinfo_.err = jpeg_std_error(&mgr_.base);
    mgr_.base.error_exit = jpegErrorExit;
    mgr_.base.emit_message = jpegEmitMessage;
    progress_.progress_monitor = jpegProgress;
    data_ = data;
  }
  ~JPEGReader() { jpeg_destroy_decompress(&cinfo_); }  // does nothing before a successful create
  JPEGReader(const JPEGReader&) = delete;
  JPEGReader& operator=(const JPEGReader&) = delete;

  Status readHeader() {
    return guarded(
        [](j_decompress_ptr cinfo, const unsigned char* bytes, unsigned long size, jpeg_progress_mgr* progress) {
          jpeg_create_decompress(cinfo);
          cinfo->progress = progress;
          jpeg_mem_src(cinfo, bytes, size);
          jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
          jpeg_read_header(cinfo, TRUE);
        });
  }

  j_decompress_ptr cinfo() { return &cinfo_; }

  template <class Step>
  Status guarded(Step step) {
    if (setjmp(mgr_.jump) != 0) return Fail(mgr_.message);
    step(&cinfo_, reinterpret_cast<const unsigned char*>(data_.data()), static_cast<unsigned long>(data_.size()),
         &progress_);
    return {};
  }

 private:
  jpeg_decompress_struct cinfo_;
  JPEGErrorManager mgr_;
  jpeg_progress_mgr progress_{};
  std::string_view data_;
};

int jpegOrientation(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    std::string_view segment(reinterpret_cast<const char*>(m->data), m->data_length);
    if (m->marker == JPEG_APP0 + 1 && startsWith(segment, std::string_view("Exif\0\0", 6)))
      return exifOrientation(segment);
  }
  return 1;
}

// Where the pixel at (x, y) of the stored image goes once the EXIF
// orientation is applied, as an index into the oriented image.
struct Orienter {
  int orientation, width, height;  // of the stored image
  int outWidth() const { return orientation >= 5 ? height : width; }
  int outHeight() const { return orientation >= 5 ? width : height; }
  size_t index(int x, int y) const {
    int ox = x, oy = y;
    switch (orientation) {
      case 2: ox = width - 1 - x; break;
      case 3: ox = width - 1 - x; oy = height - 1 - y; break;
      case 4: oy = height - 1 - y; break;
      case 5: ox = y; oy = x; break;
      case 6: ox = height - 1 - y; oy = x; break;
      case 7: ox = height - 1 - y; oy = width - 1 - x; break;
      case 8: ox = y; oy = width - 1 - x; break;
      default: break;
    }
    return size_t(oy) * size_t(outWidth()) + size_t(ox);
  }
};

// CMYK as libjpeg delivers it; Adobe's files store the inks inverted.
void cmykRowToRGB(const uint8_t* cmyk, uint8_t* rgb, int width, bool inverted) {
  for (int x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      unsigned v = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<uint8_t>((v * k + 127) / 255);
    }
  }
}

Result<PixelImage> decodeJPEG(std::string_view data, const ImageHeader& header) {
  JPEGReader reader(data);
  RAVO_TRY(reader.readHeader());
  j_decompress_ptr cinfo = reader.cinfo();
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  RAVO_TRY(reader.guarded([](j_decompress_ptr c, auto...) { jpeg_start_decompress(c); }));
  if (int(cinfo->output_width) != header.Width || int(cinfo->output_height) != header.Height)
    return Fail("image size changed between reads");

  const Orienter orient{jpegOrientation(cinfo), header.Width, header.Height};
  PixelImage image;
  image.Width = orient.outWidth();
  image.Height = orient.outHeight();
  image.Channels = 3;
  image.Pixels.resize(pixelBytes(image.Width, image.Height, 3));
  const bool direct = orient.orientation == 1 && !cmyk;
  std::vector<uint8_t> row(direct ? 0 : size_t(header.Width) * (cmyk ? 4 : 3));
  std::vector<uint8_t> rgbRow(cmyk ? size_t(header.Width) * 3 : 0);
  const bool inverted = cinfo->saw_Adobe_marker;

  for (int y = 0; y < header.Height; ++y) {
    JSAMPROW target = direct ? &image.Pixels[size_t(y) * image.RowBytes()] : row.data();
    RAVO_TRY(reader.guarded([target](j_decompress_ptr c, auto...) mutable { jpeg_read_scanlines(c, &target, 1); }));
    if (direct) continue;
    const uint8_t* rgb = row.data();
    if (cmyk) {
      cmykRowToRGB(row.data(), rgbRow.data(), header.Width, inverted);
      rgb = rgbRow.data();
    }
    if (orient.orientation == 1) {
      std::memcpy(&image.Pixels[size_t(y) * image.RowBytes()], rgb, image.RowBytes());
      continue;
    }
    for (int x = 0; x < header.Width; ++x) std::memcpy(&image.Pixels[orient.index(x, y) * 3], rgb + size_t(x) * 3, 3);
  }
  // Reading the end of the stream is where a truncated file is noticed.
  RAVO_TRY(reader.guarded([](j_decompress_ptr c, auto...) { jpeg_finish_decompress(c); }));
  return image;
}

// ---- PNG ----------------------------------------------------------------

// png_image runs libpng under its own setjmp, so errors come back as return
// values; the struct is freed on every path.
class PNGReader {
 public:
  PNGReader() {
    std::memset(&image_, 0, sizeof image_);
    image_.version = PNG_IMAGE_VERSION;
  }
  ~PNGReader() { png_image_free(&image_); }
  PNGReader(const PNGReader&) = delete;
  PNGReader& operator=(const PNGReader&) = delete;

  Status begin(std::string_view data) {
    if (!png_image_begin_read_from_memory(&image_, data.data(), data.size())) return Fail(image_.message);
    return {};
  }
  png_image& image() { return image_; }

 private:
  png_image image_;
};

Result<ImageHeader> readPNGHeader(std::string_view data) {
  PNGReader reader;
  RAVO_TRY(reader.begin(data));
  const png_image& png = reader.image();
  if (png.width > uint32_t(INT32_MAX) || png.height > uint32_t(INT32_MAX)) return Fail("image size out of range");
  return ImageHeader{ImageFormat::kPNG, int(png.width), int(png.height)};
}

Result<PixelImage> decodePNG(std::string_view data, const ImageHeader& header) {
  PNGReader reader;
  RAVO_TRY(reader.begin(data));
  png_image& png = reader.image();
  if (int(png.width) != header.Width || int(png.height) != header.Height)
    return Fail("image size changed between reads");
  PixelImage image;
  image.Width = header.Width;
  image.Height = header.Height;
  image.Channels = (png.format & PNG_FORMAT_FLAG_ALPHA) ? 4 : 3;
  png.format = image.Channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  image.Pixels.resize(pixelBytes(image.Width, image.Height, image.Channels));
  if (!png_image_finish_read(&png, nullptr, image.Pixels.data(), 0, nullptr)) return Fail(png.message);
  dropOpaqueAlpha(image);
  return image;
}

// ---- WebP ---------------------------------------------------------------

std::string webpStatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "corrupt WebP data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated WebP data";
    default: return fmt::format("WebP decoder status {}", int(status));
  }
}

Result<WebPBitstreamFeatures> readWebPFeatures(std::string_view data) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &features);
  if (status != VP8_STATUS_OK) return Fail(webpStatusText(status));
  return features;
}

Result<PixelImage> decodeWebP(std::string_view data, const ImageHeader& header) {
  RAVO_ASSIGN_OR_RETURN(WebPBitstreamFeatures features, readWebPFeatures(data));
  // The decoder itself refuses animations; saying so is clearer than its status.
  if (features.has_animation) return Fail("animated WebP images are not supported");
  if (features.width != header.Width || features.height != header.Height)
    return Fail("image size changed between reads");
  PixelImage image;
  image.Width = header.Width;
  image.Height = header.Height;
  image.Channels = features.has_alpha ? 4 : 3;
  image.Pixels.resize(pixelBytes(image.Width, image.Height, image.Channels));

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Fail("WebP decoder version mismatch");
  config.output.colorspace = image.Channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.Pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(image.RowBytes());
  config.output.u.RGBA.size = image.Pixels.size();
  VP8StatusCode status = WebPDecode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &config);
  WebPFreeDecBuffer(&config.output);  // external memory: frees nothing of ours
  if (status != VP8_STATUS_OK) return Fail(webpStatusText(status));
  dropOpaqueAlpha(image);
  return image;
}

}  // namespace

std::string_view unsupportedImageFormatName(std::string_view data) {
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "gif";
  if (startsWith(data, std::string_view("II*\0", 4)) || startsWith(data, std::string_view("MM\0*", 4))) return "tiff";
  if (startsWith(data, "BM") && data.size() >= 18) {
    // The BITMAPINFOHEADER family has a handful of sizes; two letters alone
    // would match a text file.
    uint32_t dib = uint8_t(data[14]) | uint8_t(data[15]) << 8 | uint8_t(data[16]) << 16 | uint32_t(uint8_t(data[17])) << 24;
    for (uint32_t size : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
      if (dib == size) return "bmp";
  }
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
    std::string_view brand = data.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "avif";
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "hevx") return "heic";
    if (brand == "mif1" || brand == "msf1") return "heif";
  }
  return {};
}

Result<ImageHeader> readImageHeader(std::string_view data) {
  if (isJPEG(data)) {
    JPEGReader reader(data);
    RAVO_TRY(reader.readHeader());
    return ImageHeader{ImageFormat::kJPEG, int(reader.cinfo()->image_width), int(reader.cinfo()->image_height)};
  }
  if (isPNG(data)) return readPNGHeader(data);
  if (isWebP(data)) {
    RAVO_ASSIGN_OR_RETURN(WebPBitstreamFeatures features, readWebPFeatures(data));
    return ImageHeader{ImageFormat::kWebP, features.width, features.height};
  }
  return Fail("unknown image format");
}

Result<PixelImage> decodeImage(std::string_view data, const ImageHeader& header) {
  switch (header.Format) {
    case ImageFormat::kJPEG: return decodeJPEG(data, header);
    case ImageFormat::kPNG: return decodePNG(data, header);
    case ImageFormat::kWebP: return decodeWebP(data, header);
  }
  return Fail("unknown image format");
}

int exifOrientation(std::string_view app1) {
  ExifData* exif = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(app1.data()),
                                           static_cast<unsigned int>(app1.size()));
  if (!exif) return 1;
  int orientation = 1;
  if (ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
      entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2) {
    int value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
    if (value >= 1 && value <= 8) orientation = value;
  }
  exif_data_unref(exif);
  return orientation;
}

}  // namespace ravo::media
