#include "media/image_normalize.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include "core/sha256.h"
#include "media/image_decode.h"
#include "media/lanczos.h"
#include "media/webp_encode.h"

namespace ravo::media {
namespace {

constexpr int kMaxSizeSteps = 13;  // the decoded size and up to 12 reductions

// The ladder is 85, 70, 55 at each size, the first encoding that fits being
// the result. Encoded sizes fall with quality, so when 55 does not fit neither
// does anything above it. At the decoded size, which a large photo often
// exceeds, 55 goes first, and 85 and 70 (the slow, large encodes) are only
// needed when it fits. A reduced size is chosen to fit, so there the ladder
// runs in its own order. Either way the result is the ladder's.
constexpr int kQualityHigh = 85, kQualityMiddle = 70, kQualityLow = 55;

struct Encoding {
  std::string data;
  int quality = 0;
};

struct StepOutcome {
  std::optional<Encoding> fit;
  int64_t smallest = 0;  // when nothing fits
};

// One encode on its own thread. Asking it to stop makes the encoder give up
// at its next progress report; the destructor stops and joins it, so no
// thread outlives the step on any path.
class EncodeJob {
 public:
  EncodeJob(const PixelImage& image, int quality, const std::function<bool()>& cancelled)
      : cancelled_(cancelled), thread_([this, &image, quality] {
          result_.emplace(encodeWebP(image, quality, [this] { return stop_.load() || (cancelled_ && cancelled_()); }));
        }) {}
  ~EncodeJob() {
    stop();
    if (thread_.joinable()) thread_.join();
  }
  EncodeJob(const EncodeJob&) = delete;
  EncodeJob& operator=(const EncodeJob&) = delete;

  void stop() { stop_.store(true); }
  Result<std::string> take() {
    if (thread_.joinable()) thread_.join();
    return std::move(*result_);
  }

 private:
  const std::function<bool()>& cancelled_;
  std::atomic<bool> stop_{false};
  std::optional<Result<std::string>> result_;
  std::thread thread_;  // last, so it starts once the rest exists
};

class StepEncoder {
 public:
  StepEncoder(int64_t maxBytes, int threads, const std::function<bool()>& cancelled, NormalizeStats& stats)
      : maxBytes_(maxBytes), threads_(threads), cancelled_(cancelled), stats_(stats) {}

  Result<StepOutcome> encode(const PixelImage& image, bool reduced) {
    ++stats_.Steps;
    // A second thread that cannot be had costs time, not the result.
    std::optional<EncodeJob> high;
    if (threads_ >= 2) {
      try {
        high.emplace(image, kQualityHigh, cancelled_);
        ++stats_.Encodes;
      } catch (const std::system_error&) {
        high.reset();
      }
    }
    if (reduced) return high ? encodeLadderParallel(image, *high) : encodeLadder(image);
    return high ? encodeLowFirstParallel(image, *high) : encodeLowFirst(image);
  }

 private:
  bool fits(const std::string& data) const { return int64_t(data.size()) <= maxBytes_; }

  Result<std::string> encodeHere(const PixelImage& image, int quality) {
    ++stats_.Encodes;
    return encodeWebP(image, quality, cancelled_);
  }

  Result<StepOutcome> encodeLadder(const PixelImage& image) {
    int64_t smallest = INT64_MAX;
    for (int quality : {kQualityHigh, kQualityMiddle, kQualityLow}) {
      RAVO_ASSIGN_OR_RETURN(std::string data, encodeHere(image, quality));
      if (fits(data)) return StepOutcome{Encoding{std::move(data), quality}, 0};
      smallest = std::min(smallest, int64_t(data.size()));
    }
    return StepOutcome{std::nullopt, smallest};
  }

  // 85 beside 70, then 55 when neither fits.
  Result<StepOutcome> encodeLadderParallel(const PixelImage& image, EncodeJob& high) {
    Result<std::string> middle = encodeHere(image, kQualityMiddle);
    RAVO_ASSIGN_OR_RETURN(std::string highData, high.take());
    if (fits(highData)) return StepOutcome{Encoding{std::move(highData), kQualityHigh}, 0};
    if (!middle) return Unexpected(middle.error());
    if (fits(*middle)) return StepOutcome{Encoding{std::move(*middle), kQualityMiddle}, 0};
    RAVO_ASSIGN_OR_RETURN(std::string low, encodeHere(image, kQualityLow));
    if (fits(low)) return StepOutcome{Encoding{std::move(low), kQualityLow}, 0};
    return StepOutcome{std::nullopt, std::min({int64_t(highData.size()), int64_t(middle->size()), int64_t(low.size())})};
  }

  Result<StepOutcome> encodeLowFirst(const PixelImage& image) {
    RAVO_ASSIGN_OR_RETURN(std::string low, encodeHere(image, kQualityLow));
    if (!fits(low)) return StepOutcome{std::nullopt, int64_t(low.size())};
    for (int quality : {kQualityHigh, kQualityMiddle}) {
      RAVO_ASSIGN_OR_RETURN(std::string data, encodeHere(image, quality));
      if (fits(data)) return StepOutcome{Encoding{std::move(data), quality}, 0};
    }
    return StepOutcome{Encoding{std::move(low), kQualityLow}, 0};
  }

  // 55 here and 85 beside it; once 55 fits, 70 takes its place. An encode
  // whose result can no longer matter is stopped. (A third encode beside
  // them gains little and, on a 24-megapixel photo, costs 150 MB more.)
  Result<StepOutcome> encodeLowFirstParallel(const PixelImage& image, EncodeJob& high) {
    Result<std::string> low = encodeHere(image, kQualityLow);
    if (!low || !fits(*low)) {
      high.stop();
      Result<std::string> highResult = high.take();
      // In the ladder's order, 85's own failure would have come first.
      if (!highResult && !highResult.error().Is(ErrorCode::kCanceled)) return Unexpected(highResult.error());
      if (!highResult) ++stats_.AbortedEncodes;
      if (!low) return Unexpected(low.error());
      return StepOutcome{std::nullopt, int64_t(low->size())};
    }
    std::optional<EncodeJob> middle;
    try {
      middle.emplace(image, kQualityMiddle, cancelled_);
      ++stats_.Encodes;
    } catch (const std::system_error&) {
      middle.reset();  // 70 comes after 85 on this thread instead
    }
    RAVO_ASSIGN_OR_RETURN(std::string highData, high.take());
    if (fits(highData)) {
      if (middle) {
        middle->stop();
        if (!middle->take()) ++stats_.AbortedEncodes;
      }
      return StepOutcome{Encoding{std::move(highData), kQualityHigh}, 0};
    }
    RAVO_ASSIGN_OR_RETURN(std::string middleData, middle ? middle->take() : encodeHere(image, kQualityMiddle));
    if (fits(middleData)) return StepOutcome{Encoding{std::move(middleData), kQualityMiddle}, 0};
    return StepOutcome{Encoding{std::move(*low), kQualityLow}, 0};
  }

  int64_t maxBytes_;
  int threads_;
  const std::function<bool()>& cancelled_;
  NormalizeStats& stats_;
};

// The next size down: 0.92 times the square root of how far the smallest
// encoding overshot, within 0.1 to 0.9, and always at least one pixel less
// unless the side is already 1.
int reducedSide(int side, double factor) {
  int reduced = std::max(1, int(std::floor(double(side) * factor)));
  if (reduced == side) reduced = std::max(1, side - 1);
  return reduced;
}

int defaultThreads() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

}  // namespace

Result<NormalizedImage> normalizeImage(std::string_view data, int64_t maxBytes, int64_t maxPixels) {
  return normalizeImage(data, maxBytes, maxPixels, NormalizeOptions{});
}

Result<NormalizedImage> normalizeImage(std::string_view data, int64_t maxBytes, int64_t maxPixels,
                                       const NormalizeOptions& options) {
  if (data.empty()) return Fail("decode image: empty input");
  if (maxBytes <= 0 || maxPixels <= 0) return Fail("invalid image normalization limits");
  if (std::string_view name = unsupportedImageFormatName(data); !name.empty())
    return Failf("unsupported image format: {}", name);
  auto header = readImageHeader(data);
  if (!header) return Wrapped("decode image metadata", header.error());
  const int64_t width = header->Width, height = header->Height;
  if (width <= 0 || height <= 0 || maxPixels / height < width)
    return Failf("image dimensions exceed the safe decoding limit: {}x{} exceeds {} pixels", width, height, maxPixels);

  auto decoded = decodeImage(data, *header);
  if (!decoded) return Wrapped("decode image", decoded.error());
  const PixelImage& original = *decoded;

  NormalizeStats localStats;
  NormalizeStats& stats = options.Stats ? *options.Stats : localStats;
  const int threads = options.Threads > 0 ? options.Threads : defaultThreads();
  const std::function<bool()> cancelled =
      options.Cancel ? std::function<bool()>([ctx = options.Cancel] { return ctx->Done(); }) : nullptr;
  StepEncoder encoder(maxBytes, threads, cancelled, stats);

  // Every reduction is resampled from the decoded image, so the blur of one
  // step is not carried into the next.
  PixelImage reduced;
  const PixelImage* current = &original;
  for (int step = 0;; ++step) {
    RAVO_ASSIGN_OR_RETURN(StepOutcome outcome, encoder.encode(*current, step > 0));
    if (outcome.fit) {
      NormalizedImage result;
      result.Data = std::move(outcome.fit->data);
      result.Digest = "sha256:" + HexDigest(SHA256(result.Data));
      result.OriginalBytes = int64_t(data.size());
      result.CompressedBytes = int64_t(result.Data.size());
      result.OriginalWidth = original.Width;
      result.OriginalHeight = original.Height;
      result.Width = current->Width;
      result.Height = current->Height;
      result.Quality = outcome.fit->quality;
      result.Resized = step > 0;
      return result;
    }
    if (step == kMaxSizeSteps - 1 || (current->Width == 1 && current->Height == 1))
      return Failf("image cannot be reduced to the upload limit: target is {} bytes", maxBytes);
    if (cancelled && cancelled()) return Unexpected(Error::Canceled());
    const double factor =
        std::clamp(0.92 * std::sqrt(double(maxBytes) / double(outcome.smallest)), 0.1, 0.9);
    const int newWidth = reducedSide(current->Width, factor), newHeight = reducedSide(current->Height, factor);
    reduced = {};  // the previous size goes before the next one is made
    reduced = resampleLanczos3(original, newWidth, newHeight, threads);
    current = &reduced;
  }
}

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{}B", n);
  if (n >= 1048576) return fmt::format("{:.1f}MB", double(n) / 1048576.0);
  return fmt::format("{:.1f}KB", double(n) / 1024.0);
}

}  // namespace ravo::media
