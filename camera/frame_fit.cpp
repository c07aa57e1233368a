// SPDX-License-Identifier: GPL-3.0-or-later
#include "camera/frame_fit.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace astreval {

namespace {

// Turns a sensor image into a frame of 64 grey levels, and finds the sensor pixels behind a square
// of that frame. In fit, frameGeometryOf picks the binning factor and offsets, bin writes block
// means into binned_, and the median of those means then anchors the mapping to levels. bin reads
// geometry_ and the view bounds, so fit sets them and sizes binned_ first. For the way back,
// sensorRectOf turns frame coordinates into sensor ones, partOf copies out the pixels there, and
// sensorPixelsUnder shifts a rectangle by a part's corner, because a part's values are stored
// relative to it.
constexpr int kColumns = FrameBuffer::kColumns;
constexpr int kRows = FrameBuffer::kRows;
constexpr double kDefaultContrast = 200.0;
constexpr double kWhiteBalanceMiddle = 128.0;
constexpr double kWhiteBalancePerLevel = 8.0;
constexpr double kTopLevel = 63.0;
constexpr int kMedianStride = 2;

// Rounds up for a >= 0 and b > 0: 1280 / 320 gives 1599 / 320 = 4, and 1281 / 320 gives 1600 / 320
// = 5.
int ceilDiv(int a, int b) {
  return (a + b - 1) / b;
}

}  // namespace

// A 1000 x 500 image needs 4 by width and 3 by height, so the factor is 3: 333 x 166 binned, left
// = -13 / 2 = -6 and top = 74 / 2 = 37. A size that is not positive returns the default geometry,
// with factor 1 and nothing binned.
FrameGeometry frameGeometryOf(int width, int height) {
  FrameGeometry g;
  if (width <= 0 || height <= 0) return g;
  g.factor = std::max(1, std::min(ceilDiv(width, kColumns), ceilDiv(height, kRows)));
  g.binnedWidth = width / g.factor;
  g.binnedHeight = height / g.factor;
  g.left = (kColumns - g.binnedWidth) / 2;
  g.top = (kRows - g.binnedHeight) / 2;
  return g;
}

// With factor 4, left 0 and top -8 (a 1280 x 1024 sensor), a window of side 20 at column 100, row
// 50 becomes 80 x 80 sensor pixels from column 400, row 232.
PixelRect sensorRectOf(const FrameGeometry& geometry, int windowLeft, int windowTop, int side) {
  const int k = geometry.factor;
  return PixelRect{(windowLeft - geometry.left) * k, (windowTop - geometry.top) * k, side * k,
                   side * k};
}

std::optional<SensorPixels> sensorPixelsUnder(const SensorImage& image, const PixelRect& rect) {
  const std::size_t held = image.whole() ? static_cast<std::size_t>(image.width) * image.height
                                         : static_cast<std::size_t>(image.partWidth) *
                                               static_cast<std::size_t>(image.partHeight);
  const bool counts = !image.counts.empty();
  // The vector's length must match the pixels claimed exactly, since the view carries bare
  // pointers and dimensions. This also rejects negative sizes, whose product above is meaningless.
  if (image.width <= 0 || image.height <= 0 || held == 0 ||
      (counts ? image.counts.size() : image.values.size()) != held)
    return std::nullopt;
  // The pointers are into image's own vectors, so the result must not outlive image or a change to
  // them.
  PixelView view{nullptr, counts ? image.counts.data() : nullptr,
                 counts ? nullptr : image.values.data(), image.width, image.height};
  if (image.whole()) return SensorPixels{view, rect};
  // The measurement reads rect's pixels on the sensor and no others: measured on the part
  // that holds them all, with rect moved by the part's corner, it clips rect to the same
  // pixels and gives the same numbers.
  const int x0 = std::max(rect.left, 0);
  const int y0 = std::max(rect.top, 0);
  const int x1 = std::min(rect.left + rect.width, image.width);
  const int y1 = std::min(rect.top + rect.height, image.height);
  // Only the portion of rect on the sensor has to be in the part. A rect wholly off the sensor
  // needs no pixels and is accepted.
  if (x1 > x0 && y1 > y0 &&
      (x0 < image.partLeft || y0 < image.partTop || x1 > image.partLeft + image.partWidth ||
       y1 > image.partTop + image.partHeight))
    return std::nullopt;
  view.width = image.partWidth;
  view.height = image.partHeight;
  return SensorPixels{view, PixelRect{rect.left - image.partLeft, rect.top - image.partTop,
                                      rect.width, rect.height}};
}

SensorImage partOf(const SensorImage& image, const PixelRect& rect) {
  SensorImage part;
  part.width = image.width;
  part.height = image.height;
  part.unitsPerLevel = image.unitsPerLevel;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  const bool counts = image.counts.size() == pixels && pixels > 0;
  // What is returned here has the image's dimensions but no values; sensorPixelsUnder answers none
  // for it and fit draws it black.
  if (!image.whole() || (!counts && image.values.size() != pixels) || pixels == 0) return part;
  const int x0 = std::clamp(rect.left, 0, image.width);
  const int y0 = std::clamp(rect.top, 0, image.height);
  const int x1 = std::clamp(rect.left + rect.width, x0, image.width);
  const int y1 = std::clamp(rect.top + rect.height, y0, image.height);
  part.partLeft = x0;
  part.partTop = y0;
  part.partWidth = x1 - x0;
  part.partHeight = y1 - y0;
  // A partWidth of 0 is the mark of a whole image, so a rect that covers everything must clear the
  // four part fields.
  if (part.partWidth == image.width && part.partHeight == image.height) {
    part.partLeft = part.partTop = part.partWidth = part.partHeight = 0;
  }
  const std::size_t w = static_cast<std::size_t>(part.whole() ? image.width : part.partWidth);
  const std::size_t h = static_cast<std::size_t>(part.whole() ? image.height : part.partHeight);
  const auto copyRows = [&](const auto* from, auto* to) {
    for (std::size_t r = 0; r < h; ++r) {
      const auto* row = from + (static_cast<std::size_t>(y0) + r) * image.width + x0;
      std::copy(row, row + w, to + r * w);
    }
  };
  if (counts) {
    part.counts.resize(w * h);
    copyRows(image.counts.data(), part.counts.data());
  } else {
    part.values.resize(w * h);
    copyRows(image.values.data(), part.values.data());
  }
  return part;
}

double gainOf(std::uint16_t contrast, double unitsPerLevel) {
  return contrast / (kDefaultContrast * unitsPerLevel);
}

// The subtraction is done in double, so settings below 128 give negative levels: 100 gives -3.5.
double blackLevelOf(std::uint16_t whiteBalance) {
  return (whiteBalance - kWhiteBalanceMiddle) / kWhiteBalancePerLevel;
}

// Whole counts are summed exactly in 32 bits: k x k x 65535 fits up to k = 256, while an image
// within kMaxSensorPixels needs at most k = 37. Floats are summed as floats.
template <typename T>
void FrameFitter::bin(const T* pixels, int width) {
  using Sum = std::conditional_t<std::is_integral_v<T>, std::uint32_t, float>;
  // The two buffers differ in type, so the choice has to be made at compile time.
  std::vector<Sum>& sums = [this]() -> std::vector<Sum>& {
    if constexpr (std::is_integral_v<T>) {
      return countSums_;
    } else {
      return valueSums_;
    }
  }();
  const int k = geometry_.factor;
  const int count = viewRight_ - viewLeft_;  // binned columns in view
  const std::size_t span = static_cast<std::size_t>(count) * static_cast<std::size_t>(k);
  const float perPixel = 1.0f / static_cast<float>(k * k);
  sums.resize(span);
  for (int r = viewTop_; r < viewBottom_; ++r) {
    // The k sensor rows added column by column first (a loop the compiler vectorises),
    // then each run of k columns.
    std::fill(sums.begin(), sums.end(), Sum{});
    // Undoes the centring: with top -8 and k = 4, frame row 0 starts at sensor row 32. The view
    // never begins before geometry_.top or left, so neither index is negative.
    const int firstRow = (r - geometry_.top) * k;
    const int firstColumn = (viewLeft_ - geometry_.left) * k;
    for (int dy = 0; dy < k; ++dy) {
      const T* src = pixels +
                     static_cast<std::size_t>(firstRow + dy) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(firstColumn);
      Sum* sum = sums.data();
      for (std::size_t j = 0; j < span; ++j) sum[j] += src[j];
    }
    float* out = binned_.data() + static_cast<std::size_t>(r * kColumns + viewLeft_);
    const Sum* sum = sums.data();
    for (int i = 0; i < count; ++i) {
      Sum s{};
      for (int dx = 0; dx < k; ++dx) s += sum[i * k + dx];
      out[i] = static_cast<float>(s) * perPixel;
    }
  }
}

void FrameFitter::fit(const SensorImage& image, std::uint16_t contrast, std::uint16_t whiteBalance,
                      FrameBuffer& frame) {
  geometry_ = frameGeometryOf(image.width, image.height);
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  const bool hasCounts = image.whole() && image.counts.size() == pixels && pixels > 0;
  const bool hasValues = image.whole() && image.values.size() == pixels && pixels > 0;
  // Clears the frame before the early return, so that an unusable image gives black, and so that
  // the padding, which the loops below never write, is 0.
  frame.fill(0);
  if (!hasCounts && !hasValues) {
    background_ = 0.0;
    return;
  }
  // The view is the overlap of binned image and frame: 256 binned rows from top -8 end at 248 and
  // are cut to rows 0..239.
  viewLeft_ = std::max(0, geometry_.left);
  viewRight_ = std::min(kColumns, geometry_.left + geometry_.binnedWidth);
  viewTop_ = std::max(0, geometry_.top);
  viewBottom_ = std::min(kRows, geometry_.top + geometry_.binnedHeight);
  binned_.resize(static_cast<std::size_t>(FrameBuffer::kPixels));
  if (hasCounts) {
    bin(image.counts.data(), image.width);
  } else {
    bin(image.values.data(), image.width);
  }

  // The background: the median of the numbers in view, sampled on every other row and
  // column (19200 of a full frame), which is plenty for a sky and four times quicker.
  sample_.clear();
  for (int r = viewTop_; r < viewBottom_; r += kMedianStride) {
    const float* row = binned_.data() + static_cast<std::size_t>(r * kColumns);
    for (int c = viewLeft_; c < viewRight_; c += kMedianStride) {
      // A NaN would break the ordering nth_element relies on, so only finite means are sampled.
      if (std::isfinite(row[c])) sample_.push_back(row[c]);
    }
  }
  background_ = 0.0;
  if (!sample_.empty()) {
    // With an even number of samples this is the upper of the two middle ones: of 4, the third
    // smallest.
    const auto middle = sample_.begin() + static_cast<std::ptrdiff_t>(sample_.size() / 2);
    std::nth_element(sample_.begin(), middle, sample_.end());
    background_ = *middle;
  }

  const double gain = gainOf(contrast, image.unitsPerLevel);
  const double black = blackLevelOf(whiteBalance);
  // level = gain * value + offset, with the rounding's half folded into the offset.
  const float g = static_cast<float>(gain);
  // At contrast 200, 16 units per level, white balance 150 and background 1000, the offset is 2.75
  // - 62.5 + 0.5 = -59.25. A mean of 1000 then gives 3.25, level 3, and 1160 gives 13.25, level
  // 13.
  const float offset = static_cast<float>(black - gain * background_ + 0.5);
  for (int r = viewTop_; r < viewBottom_; ++r) {
    const float* in = binned_.data() + static_cast<std::size_t>(r * kColumns);
    std::uint8_t* out = frame.row(r);
    for (int c = viewLeft_; c < viewRight_; ++c) {
      // The range is tested before the cast, because converting a float that does not fit the
      // integer type is undefined. Truncation then finishes the rounding.
      const float x = g * in[c] + offset;
      // NaN fails both tests and gives 0.
      out[c] = x >= static_cast<float>(kTopLevel + 1.0)
                   ? static_cast<std::uint8_t>(kTopLevel)
                   : (x >= 1.0f ? static_cast<std::uint8_t>(x) : std::uint8_t{0});
    }
  }
}

}  // namespace astreval
