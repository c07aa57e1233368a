// SPDX-License-Identifier: GPL-3.0-or-later
#include "camera/frame_fit.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace astreval {

namespace {

constexpr int kColumns = FrameBuffer::kColumns;
constexpr int kRows = FrameBuffer::kRows;
constexpr double kDefaultContrast = 200.0;
constexpr double kWhiteBalanceMiddle = 128.0;
constexpr double kWhiteBalancePerLevel = 8.0;
constexpr double kTopLevel = 63.0;
constexpr int kMedianStride = 2;

int ceilDiv(int a, int b) {
  return (a + b - 1) / b;
}

}  // namespace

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

double gainOf(std::uint16_t contrast, double unitsPerLevel) {
  return contrast / (kDefaultContrast * unitsPerLevel);
}

double blackLevelOf(std::uint16_t whiteBalance) {
  return (whiteBalance - kWhiteBalanceMiddle) / kWhiteBalancePerLevel;
}

template <typename T>
void FrameFitter::bin(const T* pixels, int width) {
  using Sum = std::conditional_t<std::is_integral_v<T>, std::uint32_t, float>;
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
  const bool hasCounts = image.counts.size() == pixels && pixels > 0;
  const bool hasValues = image.values.size() == pixels && pixels > 0;
  frame.fill(0);
  if (!hasCounts && !hasValues) {
    background_ = 0.0;
    return;
  }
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
      if (std::isfinite(row[c])) sample_.push_back(row[c]);
    }
  }
  background_ = 0.0;
  if (!sample_.empty()) {
    const auto middle = sample_.begin() + static_cast<std::ptrdiff_t>(sample_.size() / 2);
    std::nth_element(sample_.begin(), middle, sample_.end());
    background_ = *middle;
  }

  const double gain = gainOf(contrast, image.unitsPerLevel);
  const double black = blackLevelOf(whiteBalance);
  // level = gain * value + offset, with the rounding's half folded into the offset.
  const float g = static_cast<float>(gain);
  const float offset = static_cast<float>(black - gain * background_ + 0.5);
  for (int r = viewTop_; r < viewBottom_; ++r) {
    const float* in = binned_.data() + static_cast<std::size_t>(r * kColumns);
    std::uint8_t* out = frame.row(r);
    for (int c = viewLeft_; c < viewRight_; ++c) {
      const float x = g * in[c] + offset;
      // NaN fails both tests and gives 0.
      out[c] = x >= static_cast<float>(kTopLevel + 1.0)
                   ? static_cast<std::uint8_t>(kTopLevel)
                   : (x >= 1.0f ? static_cast<std::uint8_t>(x) : std::uint8_t{0});
    }
  }
}

}  // namespace astreval
