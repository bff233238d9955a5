/*
 * Feeds pictures built in memory to the image code and checks the WebP it returns for upload, the
 * errors for bad input, and the Lanczos resampling underneath. The fixtures encode pixels with
 * libjpeg, libpng and libwebp, or put together headers by hand. A test passes the bytes to
 * normalizeImage, or to readImageHeader and then decodeImage when it wants the pixels before they
 * are encoded again. Lossy results are decoded and compared within a tolerance at points away from
 * colour borders. Noise comes from fixed seeds, so sizes and digests do not change between runs of
 * the same libraries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include "core/sha256.h"
#include "media/image_decode.h"
#include "media/image_normalize.h"
#include "media/input_images.h"
#include "media/lanczos.h"
#include "support/error_matchers.h"

namespace ravo::media {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::FailsWithText;
using ravo::testing::IsOk;
using ::testing::StartsWith;

// ---- fixtures, made with the codecs themselves --------------------------

using RGB = std::array<uint8_t, 3>;

// Copies the first `channels` bytes of the colour into each pixel, so {90, 0, 0, 0} with one
// channel is a grey of 90 and the fourth value is ignored for RGB. More than four channels would
// read past the array.
PixelImage solid(int width, int height, int channels, std::array<uint8_t, 4> colour) {
  PixelImage image{width, height, channels, {}};
  // The cast comes first so that the product is computed in size_t and not in int.
  image.Pixels.resize(size_t(width) * height * channels);
  for (size_t i = 0; i < image.Pixels.size(); i += channels) std::memcpy(&image.Pixels[i], colour.data(), channels);
  return image;
}

// The standard fixes the output of mt19937, so a seed gives the same pixels on every platform.
// Such data hardly compresses, which is how the tests reach the size limits with modest
// dimensions.
PixelImage noise(int width, int height, uint32_t seed = 7) {
  PixelImage image{width, height, 3, {}};
  image.Pixels.resize(size_t(width) * height * 3);
  std::mt19937 random(seed);
  for (auto& v : image.Pixels) v = uint8_t(random());
  return image;
}

// Four quadrants of distinct colours, to follow the corners through an orientation.
constexpr RGB kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
PixelImage quadrants(int width, int height) {
  PixelImage image{width, height, 3, std::vector<uint8_t>(size_t(width) * height * 3)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // In a 64x32 picture the borders lie at x = 32 and y = 16, so pixel (40, 20) is white and
      // (40, 10) green.
      const RGB& c = y < height / 2 ? (x < width / 2 ? kRed : kGreen) : (x < width / 2 ? kBlue : kWhite);
      std::memcpy(&image.Pixels[(size_t(y) * width + x) * 3], c.data(), 3);
    }
  return image;
}

// The caller must choose a colour space that fits the channel count: one channel with
// JCS_GRAYSCALE, four with JCS_CMYK. A non-empty app1 becomes the APP1 segment in which a reader
// looks for EXIF data.
std::string jpegFrom(const PixelImage& image, int quality = 92, std::string_view app1 = {},
                     J_COLOR_SPACE space = JCS_RGB) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error handler has to be in place before the object is created, because creation can
  // already report an error through it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size zero, libjpeg allocates the memory itself. It belongs to the
  // caller afterwards, hence the copy and the free at the end.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.Width;
  cinfo.image_height = image.Height;
  cinfo.input_components = image.Channels;
  cinfo.in_color_space = space;
  // The defaults depend on in_color_space, so it must be set before this call; the quality comes
  // after, or the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg accepts extra markers between jpeg_start_compress and the first scanline, so this step
  // cannot move past the loop.
  if (!app1.empty())
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()), unsigned(app1.size()));
  while (cinfo.next_scanline < cinfo.image_height) {
    // The interface wants a non-const row although the compressor only reads it. next_scanline is
    // advanced by the library, so the loop needs no counter of its own.
    JSAMPROW row = const_cast<uint8_t*>(&image.Pixels[size_t(cinfo.next_scanline) * image.RowBytes()]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return out;
}

// The APP1 payload of a big-endian EXIF block whose IFD0 holds only the orientation.
std::string exifWithOrientation(int orientation) {
  // Byte order, the number 42 and the offset 8: the directory starts right behind these 8 bytes.
  // Lengths are given explicitly because the literals contain zero bytes, at which a plain
  // conversion would stop.
  std::string tiff("MM\0*\0\0\0\x08", 8);
  tiff += std::string("\0\x01", 2);                            // one entry
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);          // Orientation, SHORT, count 1
  tiff += std::string{'\0', char(orientation), '\0', '\0'};    // the value, left-justified
  tiff += std::string("\0\0\0\0", 4);                          // no next IFD
  // Offsets inside the block count from the byte order mark, so the prefix is put in front last
  // and does not shift them.
  return std::string("Exif\0\0", 6) + tiff;
}

std::string pngFrom(const PixelImage& image) {
  png_image png;
  // The simplified libpng interface requires unused fields to be zero, its internal pointer among
  // them.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.Width;
  png.height = image.Height;
  png.format = image.Channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no memory given, this call only works out the size; the second one writes. A row stride
  // of 0 means that rows follow each other without padding.
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, image.Pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, image.Pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Lossless encoding hands the decoder the exact pixels of the fixture, so a later difference comes
// from the code under test. The library allocates the output, and WebPFree has to release it.
std::string webpFrom(const PixelImage& image) {
  uint8_t* out = nullptr;
  size_t size = image.Channels == 4
                    ? WebPEncodeLosslessRGBA(image.Pixels.data(), image.Width, image.Height, int(image.RowBytes()), &out)
                    : WebPEncodeLosslessRGB(image.Pixels.data(), image.Width, image.Height, int(image.RowBytes()), &out);
  std::string data(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return data;
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The VP8X header stores its canvas sides in three bytes, lowest first: 16383 becomes FF 3F 00.
// PNG puts the highest byte first, as be32 does.
std::string le24(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16)}; }

std::string pngChunk(std::string_view type, std::string_view body) {
  std::string typed = std::string(type) + std::string(body);
  // The checksum covers the type and the body but not the length in front of them, which is why
  // those two are joined first.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()));
  return be32(uint32_t(body.size())) + typed + be32(uint32_t(crc));
}

// A valid PNG header that declares a picture of the given size, with one tiny IDAT.
std::string pngHeaderBomb(uint32_t width, uint32_t height) {
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5);
  // The checksums are right and the chunks are in order, so nothing but the declared size gives a
  // reader cause to refuse the file at its header.
  return std::string("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", std::string("\x78\x9c\x03\0", 4)) +
         pngChunk("IEND", "");
}

// A real small JPEG whose frame header is made to declare another size.
std::string jpegHeaderBomb(uint16_t width, uint16_t height) {
  std::string jpeg = jpegFrom(solid(16, 16, 3, {10, 20, 30, 0}));
  // FF C0 opens the baseline frame header. Behind the marker come two bytes of length and one of
  // precision, so the height sits at offset 5 and the width at 7, high byte first: 60000 is
  // written as EA 60.
  size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = char(height >> 8), jpeg[sof + 6] = char(height);
  jpeg[sof + 7] = char(width >> 8), jpeg[sof + 8] = char(width);
  return jpeg;
}

// An extended WebP header (VP8X) declaring a canvas, with flags.
std::string webpExtendedHeader(uint32_t width, uint32_t height, uint8_t flags, std::string_view rest = {}) {
  // The format stores each side less one, so 16384 goes in as 16383. The chunk length of 10 is one
  // byte of flags, three reserved bytes and two sides of three bytes.
  std::string vp8x = std::string("VP8X\x0A\0\0\0", 8) + char(flags) + std::string(3, '\0') + le24(width - 1) + le24(height - 1);
  std::string body = "WEBP" + vp8x + std::string(rest);
  // The RIFF size counts what follows it, from "WEBP" on: 22 bytes when `rest` is empty.
  uint32_t size = uint32_t(body.size());
  return "RIFF" + std::string{char(size), char(size >> 8), char(size >> 16), char(size >> 24)} + body;
}

PixelImage decodeWebPOutput(const std::string& data) {
  PixelImage image;
  uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &image.Width, &image.Height);
  EXPECT_NE(rgba, nullptr);
  // Decoding to RGBA gives four channels even for a file without alpha, whose pixels then read
  // 255, so one helper serves both kinds of test.
  image.Channels = 4;
  image.Pixels.assign(rgba, rgba + size_t(image.Width) * image.Height * 4);
  WebPFree(rgba);
  return image;
}

// The pointer goes into the image's own buffer and is valid while the image lives unchanged.
// Coordinates are not checked.
const uint8_t* pixelAt(const PixelImage& image, int x, int y) {
  return &image.Pixels[(size_t(y) * image.Width + x) * image.Channels];
}

::testing::AssertionResult near(const uint8_t* px, RGB want, int tolerance = 40) {
  // Compares the three colour channels and leaves alpha to the caller. The wide default allows for
  // what lossy WebP does to saturated colours.
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(px[c]) - int(want[c])) > tolerance)
      return ::testing::AssertionFailure() << "pixel " << int(px[0]) << "," << int(px[1]) << "," << int(px[2])
                                           << " is not near " << int(want[0]) << "," << int(want[1]) << ","
                                           << int(want[2]);
  return ::testing::AssertionSuccess();
}

// ---- normalisation ------------------------------------------------------

TEST(MediaImage, EachFormatIsReencodedAsLossyWebPAtTheTopQuality) {
  const PixelImage picture = quadrants(64, 48);
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"jpeg", jpegFrom(picture)}, {"png", pngFrom(picture)}, {"webp", webpFrom(picture)}}) {
    SCOPED_TRACE(name);
    auto result = normalizeImage(data, kMaxUploadImageBytes, kMaxUploadImagePixels);
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->MIMEType, "image/webp");
    // A small picture fits the limit at the first quality tried, so neither a lower quality nor a
    // smaller size is needed.
    EXPECT_EQ(result->Quality, 85);
    EXPECT_FALSE(result->Resized);
    EXPECT_EQ(result->OriginalBytes, int64_t(data.size()));
    EXPECT_EQ(result->CompressedBytes, int64_t(result->Data.size()));
    // The digest is taken over the encoded output and not over the input or the pixels, so it
    // identifies the bytes to be uploaded.
    EXPECT_EQ(result->Digest, "sha256:" + HexDigest(SHA256(result->Data)));
    EXPECT_EQ(result->Width, 64);
    EXPECT_EQ(result->Height, 48);
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const uint8_t*>(result->Data.data()), result->Data.size(), &features),
              VP8_STATUS_OK);
    EXPECT_EQ(features.format, 1) << "lossy";
    const PixelImage out = decodeWebPOutput(result->Data);
    // The borders of the 64x48 picture are at x = 32 and y = 24. Both samples keep well away from
    // them, because lossy coding mixes colours there.
    EXPECT_TRUE(near(pixelAt(out, 8, 8), kRed));
    EXPECT_TRUE(near(pixelAt(out, 56, 40), kWhite));
  }
}

TEST(MediaImage, JPEGOrientationSixSwapsTheReportedSize) {
  auto result = normalizeImage(jpegFrom(quadrants(64, 32), 92, exifWithOrientation(6)), kMaxUploadImageBytes,
                               kMaxUploadImagePixels);
  ASSERT_THAT(result, IsOk());
  // The original size is reported after the turn as well: the file stores 64x32, and 32x64 is what
  // a viewer shows.
  EXPECT_EQ(result->OriginalWidth, 32);
  EXPECT_EQ(result->OriginalHeight, 64);
  EXPECT_EQ(result->Width, 32);
  EXPECT_EQ(result->Height, 64);
  const PixelImage out = decodeWebPOutput(result->Data);
  EXPECT_TRUE(near(pixelAt(out, 4, 4), kBlue)) << "turned clockwise, the bottom-left corner comes to the top";
}

TEST(MediaImage, EXIFOrientationsPutTheCornersWhereTheTagSays) {
  // Stored corners: top-left red, top-right green, bottom-left blue, bottom-right white.
  struct Case {
    int orientation;
    RGB topLeft, topRight, bottomLeft, bottomRight;
  };
  for (const Case& c : std::vector<Case>{
           {1, kRed, kGreen, kBlue, kWhite},  {2, kGreen, kRed, kWhite, kBlue}, {3, kWhite, kBlue, kGreen, kRed},
           {4, kBlue, kWhite, kRed, kGreen},  {5, kRed, kBlue, kGreen, kWhite}, {6, kBlue, kRed, kWhite, kGreen},
           {7, kWhite, kGreen, kBlue, kRed},  {8, kGreen, kWhite, kRed, kBlue},
           {0, kRed, kGreen, kBlue, kWhite},  {9, kRed, kGreen, kBlue, kWhite},  // out of range: as stored
       }) {
    SCOPED_TRACE(c.orientation);
    const std::string jpeg = jpegFrom(quadrants(64, 32), 95, exifWithOrientation(c.orientation));
    auto header = readImageHeader(jpeg);
    ASSERT_THAT(header, IsOk());
    EXPECT_EQ(header->Width, 64) << "the header is as stored";
    auto image = decodeImage(jpeg, *header);
    ASSERT_THAT(image, IsOk());
    // Orientations 5 to 8 exchange rows and columns, so the sides swap; 2 to 4 mirror or turn by
    // half and keep them.
    const bool turned = c.orientation >= 5 && c.orientation <= 8;
    ASSERT_EQ(image->Width, turned ? 32 : 64);
    ASSERT_EQ(image->Height, turned ? 64 : 32);
    // Samples lie a few pixels inside the corners. In a turned 32x64 image they are at x = 3 and
    // 28 and y = 3 and 60, each well within its quadrant of 16x32.
    const int right = image->Width - 4, bottom = image->Height - 4;
    EXPECT_TRUE(near(pixelAt(*image, 3, 3), c.topLeft));
    EXPECT_TRUE(near(pixelAt(*image, right, 3), c.topRight));
    EXPECT_TRUE(near(pixelAt(*image, 3, bottom), c.bottomLeft));
    EXPECT_TRUE(near(pixelAt(*image, right, bottom), c.bottomRight));
  }
}

TEST(MediaImage, GreyscaleAndAdobeCMYKJPEGsBecomeRGB) {
  auto grey = jpegFrom(solid(16, 16, 1, {90, 0, 0, 0}), 95, {}, JCS_GRAYSCALE);
  auto image = decodeImage(grey, *readImageHeader(grey));
  ASSERT_THAT(image, IsOk());
  EXPECT_EQ(image->Channels, 3);
  // A single flat colour survives JPEG almost unchanged, so a narrow tolerance is enough and would
  // expose a wrong conversion.
  EXPECT_TRUE(near(pixelAt(*image, 8, 8), {90, 90, 90}, 3));

  // libjpeg writes CMYK with an Adobe marker, whose inks are stored inverted:
  // no cyan, full magenta, no yellow, no black is magenta.
  auto cmyk = jpegFrom(solid(16, 16, 4, {255, 0, 255, 255}), 95, {}, JCS_CMYK);
  // Read without the inversion, 255 in the last channel would be full black ink and the result
  // black instead of magenta.
  image = decodeImage(cmyk, *readImageHeader(cmyk));
  ASSERT_THAT(image, IsOk());
  EXPECT_EQ(image->Channels, 3);
  EXPECT_TRUE(near(pixelAt(*image, 8, 8), {255, 0, 255}, 8));
}

TEST(MediaImage, PNGAlphaSurvivesWithTheColoursUnderTransparency) {
  // Left half opaque red, right half fully transparent blue.
  PixelImage picture = solid(64, 32, 4, {255, 0, 0, 255});
  // The literal is copied with an explicit length of four, as it contains zero bytes: blue with
  // alpha 0.
  for (int y = 0; y < 32; ++y)
    for (int x = 32; x < 64; ++x) std::memcpy(&picture.Pixels[(size_t(y) * 64 + x) * 4], "\0\0\xFF\0", 4);
  auto result = normalizeImage(pngFrom(picture), kMaxUploadImageBytes, kMaxUploadImagePixels);
  ASSERT_THAT(result, IsOk());
  const PixelImage out = decodeWebPOutput(result->Data);
  EXPECT_EQ(pixelAt(out, 8, 16)[3], 255);
  EXPECT_TRUE(near(pixelAt(out, 8, 16), kRed));
  // Alpha has to come back exactly, while the colours beside it may drift within the tolerance.
  EXPECT_EQ(pixelAt(out, 56, 16)[3], 0);
  EXPECT_TRUE(near(pixelAt(out, 56, 16), kBlue)) << "exact mode keeps the colour under a transparent pixel";

  auto opaque = pngFrom(solid(8, 8, 4, {1, 2, 3, 255}));
  auto decoded = decodeImage(opaque, *readImageHeader(opaque));
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->Channels, 3) << "an alpha channel that is opaque everywhere is dropped";
}

TEST(MediaImage, NoisyPhotoIsReducedUntilItFitsTheUploadLimit) {
  // Noise hardly compresses: at 2800x2000, quality 55 is well over 2 MiB.
  const std::string jpeg = pngFrom(noise(2800, 2000));
  NormalizeStats stats;
  NormalizeOptions options;
  // The caller owns the statistics and lends a pointer, so they must outlive the call.
  options.Stats = &stats;
  auto result = normalizeImage(jpeg, kMaxUploadImageBytes, kMaxUploadImagePixels, options);
  ASSERT_THAT(result, IsOk());
  EXPECT_TRUE(result->Resized);
  EXPECT_LE(result->CompressedBytes, kMaxUploadImageBytes);
  EXPECT_EQ(result->OriginalWidth, 2800);
  EXPECT_EQ(result->OriginalHeight, 2000);
  // 2800 * 9 / 10 + 1 is 2521, so a width of 2520 just passes.
  EXPECT_LT(result->Width, 2800 * 9 / 10 + 1) << "a reduction is at least to 0.9";
  // Rounding each side to whole pixels moves the ratios slightly apart; 0.002 corresponds to 4
  // pixels of the height.
  EXPECT_NEAR(double(result->Width) / 2800, double(result->Height) / 2000, 0.002) << "both sides by one factor";
  EXPECT_GE(stats.Steps, 2);
  const PixelImage out = decodeWebPOutput(result->Data);
  EXPECT_EQ(out.Width, result->Width);
}

TEST(MediaImage, TheSequentialAndTheSideBySideLadderAgree) {
  const std::string png = pngFrom(noise(160, 120, 3));
  // The raw pixels take 57600 bytes. The first limit is far above that, while the other two are
  // about a half and a fifth of it and push the search further down.
  for (int64_t limit : {int64_t(1) << 20, int64_t(30000), int64_t(12000)}) {
    SCOPED_TRACE(limit);
    NormalizeOptions one, two;
    one.Threads = 1;
    two.Threads = 2;
    auto a = normalizeImage(png, limit, kMaxUploadImagePixels, one);
    auto b = normalizeImage(png, limit, kMaxUploadImagePixels, two);
    ASSERT_THAT(a, IsOk());
    ASSERT_THAT(b, IsOk());
    // Equal digests mean equal bytes, so the number of threads may change the time taken but not
    // the file that is uploaded.
    EXPECT_EQ(a->Digest, b->Digest);
    EXPECT_EQ(a->Quality, b->Quality);
    EXPECT_EQ(a->Width, b->Width);
    EXPECT_LE(a->CompressedBytes, limit);
  }
}

TEST(MediaImage, TinyImagesAndTheirLimits) {
  auto one = normalizeImage(pngFrom(solid(1, 1, 3, {9, 9, 9, 0})), kMaxUploadImageBytes, kMaxUploadImagePixels);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->Width, 1);
  EXPECT_EQ(one->Height, 1);
  // No WebP file is 10 bytes: the reductions run down to 1x1 and stop there.
  EXPECT_THAT(normalizeImage(pngFrom(noise(40, 30)), 10, kMaxUploadImagePixels),
              FailsWith("image cannot be reduced to the upload limit: target is 10 bytes"));
}

TEST(MediaImage, CancellingStopsTheEncoder) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the work starts, so the outcome does not depend on how fast the encoder is.
  // The loop covers the sequential path and the threaded one.
  cancel();
  NormalizeOptions options;
  options.Cancel = &ctx;
  for (int threads : {1, 2}) {
    options.Threads = threads;
    auto result = normalizeImage(pngFrom(noise(64, 64)), kMaxUploadImageBytes, kMaxUploadImagePixels, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(ErrorCode::kCanceled)) << result.error().Message();
  }
}

// The command's own normalisation observes its context: Ctrl-C during a
// long encode of a large photo ends it instead of waiting for the ladder.
TEST(MediaImage, TheCommandsNormalisationStopsWhenTheCommandIsInterrupted) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Only normalize is called on the result, so no server is started for the address given here.
  imageAssetCalls calls = mediaImageAssetCalls(client::Client::NewMedia("http://127.0.0.1:9"),
                                               StateStore("/nonexistent-ravo-state", nullptr), "key");
  auto result = calls.normalize(ctx, pngFrom(noise(64, 64)));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrorCode::kCanceled)) << result.error().Message();
}

// The size errors come from the declared dimensions, before pixel memory would be needed. The
// limit 67108864 is 8192 x 8192, and 16384x16384 is four times that. The product has to be formed
// in 64 bits, as 100000 x 100000 does not fit into 32. GIF and TIFF are recognised and named in
// their refusal, unlike plain text.
TEST(MediaImage, HostileInputIsRefusedWithItsReason) {
  const std::string jpeg = jpegFrom(noise(64, 64), 90);
  const std::string png = pngFrom(noise(32, 32));
  struct Case {
    std::string name, data, error;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", "decode image: empty input"},
           {"text", "just some text, named .png", "decode image metadata: unknown image format"},
           {"gif", std::string("GIF89a\x01\0\x01\0\x80\0\0", 13), "unsupported image format: gif"},
           {"tiff", std::string("II*\0\x08\0\0\0", 8), "unsupported image format: tiff"},
           {"png bomb", pngHeaderBomb(100000, 100000),
            "image dimensions exceed the safe decoding limit: 100000x100000 exceeds 67108864 pixels"},
           {"jpeg bomb", jpegHeaderBomb(60000, 60000),
            "image dimensions exceed the safe decoding limit: 60000x60000 exceeds 67108864 pixels"},
           {"webp bomb", webpExtendedHeader(16384, 16384, 0),
            "image dimensions exceed the safe decoding limit: 16384x16384 exceeds 67108864 pixels"},
           {"truncated jpeg", jpeg.substr(0, jpeg.size() * 2 / 3), "decode image: Premature end of JPEG file"},
           {"animated webp", webpExtendedHeader(8, 8, 0x02, std::string("ANIM\x06\0\0\0\0\0\0\0\0\0", 14)),
            "decode image: animated WebP images are not supported"},
           {"jpeg without a frame", std::string("\xFF\xD8\xFF\xD9", 4), ""},
           {"truncated png", png.substr(0, png.size() / 2), ""},
       }) {
    SCOPED_TRACE(c.name);
    auto result = normalizeImage(c.data, kMaxUploadImageBytes, kMaxUploadImagePixels);
    // An empty expectation stands for cases where the reason is left open and just the beginning
    // of the message is fixed.
    if (!c.error.empty())
      EXPECT_THAT(result, FailsWith(c.error));
    else
      EXPECT_THAT(result, FailsWithText(StartsWith("decode image")));
  }
}

TEST(MediaImage, CorruptJPEGDataFailsInsteadOfTurningGrey) {
  std::string jpeg = jpegFrom(noise(64, 64), 90);
  size_t sos = jpeg.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  // A marker in the middle of the entropy-coded data ends the segment early.
  jpeg[sos + 200] = '\xFF';
  jpeg[sos + 201] = '\xD3';
  EXPECT_THAT(normalizeImage(jpeg, kMaxUploadImageBytes, kMaxUploadImagePixels),
              FailsWithText(StartsWith("decode image: Corrupt JPEG data")));

  // Padding before the end marker, as some cameras write, spoils no pixel.
  std::string padded = jpegFrom(noise(64, 64), 90);
  // The last two bytes are the end marker, so the zeros go right before it. libjpeg's warning for
  // such extra bytes also begins with "Corrupt JPEG data", so the two cases must be told apart by
  // more than that prefix.
  padded.insert(padded.size() - 2, std::string(5, '\0'));
  EXPECT_THAT(normalizeImage(padded, kMaxUploadImageBytes, kMaxUploadImagePixels), IsOk());
}

TEST(MediaImage, LimitsMustBePositive) {
  const std::string png = pngFrom(solid(2, 2, 3, {}));
  for (auto [bytes, pixels] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 0}, {-1, 100}, {100, -5}})
    EXPECT_THAT(normalizeImage(png, bytes, pixels), FailsWith("invalid image normalization limits"));
  // The pixel limit is inclusive: 2x2 makes 4 pixels, refused at 3 and accepted at 4.
  EXPECT_THAT(normalizeImage(png, 1000, 3), FailsWith("image dimensions exceed the safe decoding limit: 2x2 exceeds 3 pixels"));
  EXPECT_THAT(normalizeImage(png, kMaxUploadImageBytes, 4), IsOk());
}

// Units are powers of 1024 with one decimal, and bytes stay whole. The unit is chosen before
// rounding, so 1048575 is still below a megabyte and prints as 1024.0KB.
TEST(MediaImage, HumanBytes) {
  for (auto [n, want] : std::vector<std::pair<int64_t, std::string>>{{0, "0B"},
                                                                     {512, "512B"},
                                                                     {1023, "1023B"},
                                                                     {1024, "1.0KB"},
                                                                     {3482, "3.4KB"},
                                                                     {1048575, "1024.0KB"},
                                                                     {1048576, "1.0MB"},
                                                                     {1258291, "1.2MB"},
                                                                     {104857600, "100.0MB"}})
    EXPECT_EQ(humanBytes(n), want) << n;
}

// ---- resampling ---------------------------------------------------------

TEST(MediaImageLanczos, AFlatImageStaysFlatAtAnySize) {
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {7, 3}, {50, 1}, {1, 40}, {99, 61}}) {
    SCOPED_TRACE(::testing::PrintToString(std::make_pair(w, h)));
    PixelImage out = resampleLanczos3(solid(100, 80, 3, {200, 100, 50, 0}), w, h, 3);
    ASSERT_EQ(out.Width, w);
    ASSERT_EQ(out.Height, h);
    // The filter weights for an output pixel must add up to one, also at the borders where part of
    // the kernel falls outside; otherwise a flat colour would get lighter or darker there. The
    // tolerance of 1 is for rounding, and the assertion stops at the first wrong pixel.
    for (size_t i = 0; i < out.Pixels.size(); i += 3) ASSERT_TRUE(near(&out.Pixels[i], {200, 100, 50}, 1));
  }
}

TEST(MediaImageLanczos, TransparentColourDoesNotBleedIntoAnEdge) {
  // An opaque red square on transparent green: after shrinking, the edge's
  // partly transparent pixels are red (no green fringe), and the fully
  // transparent surroundings keep their green.
  PixelImage picture = solid(90, 90, 4, {0, 255, 0, 0});
  for (int y = 30; y < 60; ++y)
    for (int x = 30; x < 60; ++x) std::memcpy(&picture.Pixels[(size_t(y) * 90 + x) * 4], "\xFF\0\0\xFF", 4);
  // 29 does not divide 90: one output pixel spans about 3.1 source pixels, so the square's edges
  // at 30 and 60 fall inside output pixels, at about 9.7 and 19.3.
  PixelImage out = resampleLanczos3(picture, 29, 29, 2);
  int partial = 0;
  for (int y = 0; y < 29; ++y)
    for (int x = 0; x < 29; ++x) {
      const uint8_t* px = pixelAt(out, x, y);
      // Output pixel 5 has its centre near source position 17.1, and with a reach of 9.3 it ends
      // at 26.4, short of the square. Pixel 24 on the other side starts near 66.7, past its end at
      // 60.
      const bool outOfReach = x < 6 || x > 23 || y < 6 || y > 23;  // the kernel reaches 9.3 source pixels
      if (px[3] == 0) {
        // Nearer to the square a pixel with alpha 0 may have taken in some red, so its colour is
        // not checked.
        if (outOfReach) EXPECT_TRUE(near(px, kGreen, 2)) << x << "," << y;
      } else {
        // Colours must be weighted by their alpha before they are averaged. A plain average would
        // mix the invisible green into the half-transparent edge pixels.
        EXPECT_TRUE(near(px, kRed, 2)) << x << "," << y << " alpha " << int(px[3]);
        // Counts alphas from 1 to 249, so that the test cannot pass with a hard edge on which no
        // blending took place.
        partial += px[3] < 250;
      }
    }
  EXPECT_GT(partial, 0) << "the edge is soft";
}

}  // namespace
}  // namespace ravo::media
