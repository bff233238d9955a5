// Input-image normalisation on a file, for bench/image_normalize.sh, which
// runs it beside cwebp and ImageMagick. Also makes the synthetic photos.
//   image_normalize_bench photo OUT.jpg WIDTH HEIGHT NOISE [SEED]
//       a JPEG (quality 92) of multi-octave value noise, the detail of a
//       photograph at every scale, plus Gaussian grain of NOISE levels
//   image_normalize_bench run FILE [OUT.webp [THREADS]]
//       normalises FILE with the upload limits and prints one JSON line:
//       milliseconds, the result's size and quality, steps and encodes
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/files.h"
#include "media/image_normalize.h"

namespace {

using namespace ravo;

// Smoothly interpolated random lattices, octave upon octave, per channel
// with a shared luminance part, so neighbouring pixels correlate as in a
// photograph and there is detail down to a few pixels.
std::vector<uint8_t> photo(int width, int height, double grain, uint32_t seed) {
  std::vector<float> value(size_t(width) * height * 3, 0.f);
  std::mt19937 random(seed);
  std::normal_distribution<float> gauss(0.f, 1.f);
  double amplitude = 90;
  for (int cell = 1024; cell >= 2; cell /= 2, amplitude *= 0.62) {
    const int gw = width / cell + 2, gh = height / cell + 2;
    std::vector<float> lattice(size_t(gw) * gh * 4);
    for (auto& v : lattice) v = gauss(random);
    for (int y = 0; y < height; ++y) {
      const double fy = double(y) / cell;
      const int y0 = int(fy);
      const float ty = float(fy - y0), sy = ty * ty * (3 - 2 * ty);
      for (int x = 0; x < width; ++x) {
        const double fx = double(x) / cell;
        const int x0 = int(fx);
        const float tx = float(fx - x0), sx = tx * tx * (3 - 2 * tx);
        float at[4];
        for (int k = 0; k < 4; ++k) {
          auto l = [&](int gx, int gy) { return lattice[(size_t(gy) * gw + gx) * 4 + k]; };
          const float top = l(x0, y0) + (l(x0 + 1, y0) - l(x0, y0)) * sx;
          const float bottom = l(x0, y0 + 1) + (l(x0 + 1, y0 + 1) - l(x0, y0 + 1)) * sx;
          at[k] = top + (bottom - top) * sy;
        }
        float* px = &value[(size_t(y) * width + x) * 3];
        for (int c = 0; c < 3; ++c) px[c] += float(amplitude) * (0.8f * at[3] + 0.45f * at[c]);
      }
    }
  }
  std::vector<uint8_t> pixels(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const float v = 128.f + value[i] + float(grain) * gauss(random);
    pixels[i] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
  }
  return pixels;
}

int writePhoto(const std::string& path, int width, int height, double grain, uint32_t seed) {
  std::vector<uint8_t> pixels = photo(width, height, grain, seed);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return std::perror(path.c_str()), 1;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 92, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &pixels[size_t(cinfo.next_scanline) * width * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(out) == 0 ? 0 : 1;
}

int run(const std::string& path, const char* outPath, int threads) {
  auto data = ReadFile(path);
  if (!data) return std::fprintf(stderr, "%s\n", data.error().Message().c_str()), 1;
  media::NormalizeStats stats;
  media::NormalizeOptions options;
  options.Stats = &stats;
  options.Threads = threads;
  const auto start = std::chrono::steady_clock::now();
  auto result = media::normalizeImage(*data, media::kMaxUploadImageBytes, media::kMaxUploadImagePixels, options);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!result) return std::fprintf(stderr, "%s\n", result.error().Message().c_str()), 1;
  if (outPath) std::ofstream(outPath, std::ios::binary) << result->Data;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "{\"ms\":%.0f,\"width\":%d,\"height\":%d,\"originalWidth\":%d,\"originalHeight\":%d,\"quality\":%d,"
      "\"bytes\":%lld,\"steps\":%d,\"encodes\":%d,\"abortedEncodes\":%d,\"peakRSSMB\":%ld}\n",
      ms, result->Width, result->Height, result->OriginalWidth, result->OriginalHeight, result->Quality,
      static_cast<long long>(result->CompressedBytes), stats.Steps, stats.Encodes, stats.AbortedEncodes,
      usage.ru_maxrss / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "photo" && argc >= 6)
    return writePhoto(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                      argc > 6 ? uint32_t(std::atol(argv[6])) : 1);
  if (mode == "run" && argc >= 3) return run(argv[2], argc > 3 ? argv[3] : nullptr, argc > 4 ? std::atoi(argv[4]) : 0);
  std::fprintf(stderr, "usage: %s photo OUT.jpg WIDTH HEIGHT NOISE [SEED] | run FILE [OUT.webp [THREADS]]\n", argv[0]);
  return 2;
}
