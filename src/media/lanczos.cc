/*
 * Resizes 8-bit RGB or RGBA images with a Lanczos-3 filter in two passes, columns of pixels across
 * each row first and rows down the image second. Each pass builds one table of fixed-point weights
 * for its axis, then splits the output rows into slices that share that table read-only and write
 * separate rows. The first pass must be joined before the second starts, because an output row of
 * the second reads several rows of the first. RGB sums stay in 32 bits, while RGBA goes through
 * wider sums that weight colour by alpha.
 */
#include "media/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>
#include <thread>

namespace ravo::media {
namespace {

// Weights in fixed point: 255 times the sum of a normalised Lanczos-3
// kernel's absolute weights (below 1.3) times 2^20 stays far inside int32.
constexpr int kWeightBits = 20;
constexpr int32_t kWeightOne = int32_t(1) << kWeightBits;
constexpr double kLobes = 3.0;

// Zero is handled apart because the formula would give 0/0; it occurs when a sample sits exactly
// on the centre of an output pixel.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return std::abs(x) < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0; }

uint8_t clampByte(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

// For each output coordinate, the first source coordinate it reads and the
// weights of the source coordinates from there on.
struct Taps {
  int span = 0;  // weights per output coordinate (the widest window)
  // Near the image edges count is smaller than span; the unused tail of that coordinate's weights
  // stays zero and is not read.
  std::vector<int> first, count;
  std::vector<int32_t> weights;  // span per output coordinate

  const int32_t* of(int i) const { return &weights[size_t(i) * size_t(span)]; }
};

// Shrinking stretches the kernel by the scale so that every source pixel contributes; enlarging
// keeps it three pixels wide on each side. For 100 to 50 the scale is 2, the support 6 and the
// span 13. Output 10 is centred on 21 and reads sources 15 to 26, while output 0 is centred on 1
// and its window is cut to sources 0 to 6.
Taps computeTaps(int inSize, int outSize) {
  const double scale = double(inSize) / double(outSize);
  const double filterScale = std::max(scale, 1.0);
  const double support = kLobes * filterScale;
  Taps taps;
  taps.span = int(std::ceil(support)) * 2 + 1;
  taps.first.resize(size_t(outSize));
  taps.count.resize(size_t(outSize));
  taps.weights.assign(size_t(outSize) * size_t(taps.span), 0);
  std::vector<double> w(size_t(taps.span));
  for (int i = 0; i < outSize; ++i) {
    const double center = (i + 0.5) * scale;
    const int lo = std::max(0, int(center - support + 0.5));
    const int hi = std::min(inSize, int(center + support + 0.5));
    // The cap keeps the writes below inside this coordinate's span of the table.
    const int n = std::min(hi - lo, taps.span);
    double sum = 0;
    for (int j = 0; j < n; ++j) sum += w[size_t(j)] = lanczos3((lo + j - center + 0.5) / filterScale);
    int32_t* out = &taps.weights[size_t(i) * size_t(taps.span)];
    // Dividing by the sum keeps brightness level even where the edge cut part of the window off.
    for (int j = 0; j < n; ++j) out[j] = int32_t(std::lround((sum != 0 ? w[size_t(j)] / sum : 0) * kWeightOne));
    taps.first[size_t(i)] = lo;
    taps.count[size_t(i)] = n;
  }
  return taps;
}

// Runs fn(begin, end) over [0, rows) in up to `threads` contiguous slices.
template <class Fn>
void forRowSlices(int rows, int threads, Fn fn) {
  // A slice gets at least about 64 rows, so small images stay on the calling thread. With 200 rows
  // and 4 threads asked for, 3 are used and the slices are 0-67, 67-134 and 134-200.
  threads = std::clamp(threads, 1, std::max(1, rows / 64));
  if (threads == 1) return fn(0, rows);
  std::vector<std::thread> workers;
  const int per = (rows + threads - 1) / threads;
  for (int begin = per; begin < rows; begin += per) {
    const int end = std::min(rows, begin + per);
    try {
      workers.emplace_back([&fn, begin, end] { fn(begin, end); });
    } catch (const std::system_error&) {
      fn(begin, end);  // no thread to be had: this slice here, later
    }
  }
  // The caller does the first slice itself; the joins must follow before returning, since the
  // workers hold a reference to fn.
  fn(0, std::min(rows, per));
  for (auto& t : workers) t.join();
}

// Adding half before the shift rounds to nearest instead of down.
int64_t roundShift(int64_t v) { return (v + (int64_t(1) << (kWeightBits - 1))) >> kWeightBits; }

// One pixel's worth of alpha-weighted sums, turned back into straight RGBA.
struct AlphaSums {
  int64_t alpha = 0, premul[3] = {0, 0, 0}, plain[3] = {0, 0, 0};
  void add(int32_t w, const uint8_t* px) {
    const int64_t wa = int64_t(w) * px[3];
    alpha += wa;
    for (int c = 0; c < 3; ++c) {
      premul[c] += wa * px[c];
      plain[c] += int64_t(w) * px[c];
    }
  }
  // Colour is divided by the summed alpha, so transparent pixels don't bleed in: opaque white and
  // transparent black at equal weight give white at alpha 128, not grey. When alpha rounds to 0
  // the unweighted colour is used, which also keeps the divisor positive, as a non-zero result
  // needs a sum of at least half a unit.
  void store(uint8_t* out) const {
    const uint8_t a = clampByte(roundShift(alpha));
    for (int c = 0; c < 3; ++c)
      out[c] = a == 0 ? clampByte(roundShift(plain[c])) : clampByte((premul[c] + alpha / 2) / alpha);
    out[3] = a;
  }
};

template <int Channels>
void resampleRows(const PixelImage& src, PixelImage& dst, const Taps& taps, int rowBegin, int rowEnd) {
  for (int y = rowBegin; y < rowEnd; ++y) {
    const uint8_t* in = &src.Pixels[size_t(y) * src.RowBytes()];
    uint8_t* out = &dst.Pixels[size_t(y) * dst.RowBytes()];
    for (int x = 0; x < dst.Width; ++x, out += Channels) {
      const int32_t* w = taps.of(x);
      const uint8_t* px = in + size_t(taps.first[size_t(x)]) * Channels;
      const int n = taps.count[size_t(x)];
      if constexpr (Channels == 4) {
        AlphaSums sums;
        for (int k = 0; k < n; ++k) sums.add(w[k], px + k * 4);
        sums.store(out);
      } else {
        // Starting at half a unit makes the final shift round. The clamp is needed because the
        // kernel's negative lobes can push a sum below 0 or above 255.
        int32_t acc[3] = {kWeightOne / 2, kWeightOne / 2, kWeightOne / 2};
        for (int k = 0; k < n; ++k)
          for (int c = 0; c < 3; ++c) acc[c] += w[k] * px[k * 3 + c];
        for (int c = 0; c < 3; ++c) out[c] = clampByte(acc[c] >> kWeightBits);
      }
    }
  }
}

// Both images must have the same width and channel count, since one row size steps through both.
// The accumulators are local, so slices share no writable state.
void resampleColumns(const PixelImage& src, PixelImage& dst, const Taps& taps, int rowBegin, int rowEnd) {
  const size_t rowBytes = dst.RowBytes();
  std::vector<int32_t> acc(dst.Channels == 4 ? 0 : rowBytes);
  std::vector<AlphaSums> sums(dst.Channels == 4 ? size_t(dst.Width) : 0);
  for (int y = rowBegin; y < rowEnd; ++y) {
    const int32_t* w = taps.of(y);
    const int first = taps.first[size_t(y)], n = taps.count[size_t(y)];
    uint8_t* out = &dst.Pixels[size_t(y) * rowBytes];
    if (dst.Channels == 4) {
      std::fill(sums.begin(), sums.end(), AlphaSums{});
      for (int k = 0; k < n; ++k) {
        const uint8_t* in = &src.Pixels[size_t(first + k) * rowBytes];
        for (int x = 0; x < dst.Width; ++x) sums[size_t(x)].add(w[k], in + size_t(x) * 4);
      }
      for (int x = 0; x < dst.Width; ++x) sums[size_t(x)].store(out + size_t(x) * 4);
      continue;
    }
    // Row by row over the window, so the inner loop runs along memory.
    std::fill(acc.begin(), acc.end(), kWeightOne / 2);
    for (int k = 0; k < n; ++k) {
      const uint8_t* in = &src.Pixels[size_t(first + k) * rowBytes];
      const int32_t wk = w[k];
      for (size_t e = 0; e < rowBytes; ++e) acc[e] += wk * in[e];
    }
    for (size_t e = 0; e < rowBytes; ++e) out[e] = clampByte(acc[e] >> kWeightBits);
  }
}

PixelImage blank(int width, int height, int channels) {
  PixelImage image;
  image.Width = width;
  image.Height = height;
  image.Channels = channels;
  image.Pixels.resize(size_t(width) * size_t(height) * size_t(channels));
  return image;
}

}  // namespace

// For 4000x3000 to 2000x1500 the intermediate image is 2000x3000. An axis whose size is unchanged
// skips its pass, and if neither changes the result is a copy of the source.
PixelImage resampleLanczos3(const PixelImage& source, int width, int height, int threads) {
  const PixelImage* current = &source;
  PixelImage horizontal;
  if (width != source.Width) {
    horizontal = blank(width, source.Height, source.Channels);
    const Taps taps = computeTaps(source.Width, width);
    forRowSlices(source.Height, threads, [&](int begin, int end) {
      if (source.Channels == 4)
        resampleRows<4>(source, horizontal, taps, begin, end);
      else
        resampleRows<3>(source, horizontal, taps, begin, end);
    });
    current = &horizontal;
  }
  if (height == current->Height) return current == &source ? source : std::move(horizontal);
  PixelImage result = blank(width, height, source.Channels);
  const Taps taps = computeTaps(current->Height, height);
  forRowSlices(height, threads, [&](int begin, int end) { resampleColumns(*current, result, taps, begin, end); });
  return result;
}

}  // namespace ravo::media
