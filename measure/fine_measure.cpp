// SPDX-License-Identifier: GPL-3.0-or-later
#include "measure/fine_measure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

namespace astreval {

namespace {

constexpr double kMadToSigma = 1.4826;  // a Gaussian's sigma per median absolute deviation
// The noise of one pixel is never taken below half a data unit: a quantised background
// (the frame's levels, a dark-subtracted frame clipped at 0) often has no spread at all.
constexpr double kLeastNoise = 0.5;
constexpr double kCandidateNoises = 3.0;  // a pixel this far above the background is signal
// A candidate is hot when its signal is above kHotRatio times its 3 x 3 median's and
// kHotNoises noises more: a single pixel or a one-pixel-wide column leaves the median at
// the background. A star's core stands at most about 1.6 times its neighbourhood's median
// at a FWHM of 2 pixels and 4 times at 1.4 pixels: stars sharper than that lose their core
// to the rule (use a dark frame's bad-pixel map for those).
constexpr double kHotRatio = 4.0;
constexpr double kHotNoises = 5.0;
// More candidates than this share of the rectangle is no star: a bright cloud, a picture
// flooded with light.
constexpr int kMostCandidateShare = 4;
constexpr int kSmallestSide = 5;  // a rectangle needs an edge and an inside
constexpr double kBadPixelNoises = 5.0;
constexpr double kBadPixelLeast = 2.0;
constexpr int kScanBlock = 16;

float medianOf(std::vector<float>& values) {
  if (values.empty()) return 0.0f;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

template <typename T>
float valueAt(const T* pixels, int width, int x, int y) {
  return static_cast<float>(pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(x)]);
}

// The value a row of pixels must exceed to be worth the exact test: the lowest threshold
// over the row, whole for whole-number pixels (a pixel above it may still fail the exact
// test; none below it can pass).
// Below 0 whole-number pixels cannot be cut at all (every one of them may pass).
template <typename T>
T rowCut(double lowest) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(lowest);
  } else {
    const double top = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(std::clamp(std::floor(lowest), 0.0, top));
  }
}

// The least value of a pixel's type, a float's not a number excepted.
template <typename T>
T leastOf() {
  if constexpr (std::is_floating_point_v<T>) return -std::numeric_limits<T>::infinity();
  return std::numeric_limits<T>::lowest();
}

}  // namespace

BadPixelMap::BadPixelMap(const PixelView& dark) : width_(dark.width), height_(dark.height) {
  if (dark.empty()) {
    width_ = height_ = 0;
    return;
  }
  const std::size_t n = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = dark.levels   ? static_cast<float>(dark.levels[i])
                : dark.counts ? static_cast<float>(dark.counts[i])
                              : dark.values[i];
  }
  std::vector<float> work = values;
  const float median = medianOf(work);
  for (std::size_t i = 0; i < n; ++i) work[i] = std::fabs(values[i] - median);
  const double noise = kMadToSigma * medianOf(work);
  const double cut = median + std::max(kBadPixelNoises * noise, kBadPixelLeast);
  bad_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // A value that is not a number cannot be trusted either.
    if (!(values[i] <= cut)) {
      bad_[i] = 1;
      ++count_;
    }
  }
}

FineMeasurement FineMeasure::measure(const PixelView& image, const PixelRect& rect,
                                     const BadPixelMap* badPixels) {
  if (image.empty()) return {};
  // A map of another image's size says nothing of this one.
  if (badPixels != nullptr &&
      (badPixels->width() != image.width || badPixels->height() != image.height))
    badPixels = nullptr;
  if (image.levels != nullptr)
    return measureTyped(image.levels, image.width, image.height, rect, badPixels);
  if (image.counts != nullptr)
    return measureTyped(image.counts, image.width, image.height, rect, badPixels);
  if (image.values != nullptr)
    return measureTyped(image.values, image.width, image.height, rect, badPixels);
  return {};
}

template <typename T>
FineMeasurement FineMeasure::measureTyped(const T* pixels, int imageWidth, int imageHeight,
                                          const PixelRect& rect, const BadPixelMap* badPixels) {
  FineMeasurement out;
  const int x0 = std::max(rect.left, 0);
  const int y0 = std::max(rect.top, 0);
  const int x1 = std::min(rect.left + rect.width, imageWidth);
  const int y1 = std::min(rect.top + rect.height, imageHeight);
  const int w = x1 - x0;
  const int h = y1 - y0;
  if (w < kSmallestSide || h < kSmallestSide) return out;

  const auto isBad = [&](int x, int y) { return badPixels != nullptr && badPixels->bad(x, y); };

  // The edge: the medians of its four sides give the plane, the whole edge its level.
  std::array<float, 4> sides{};  // left, right, top, bottom
  edge_.clear();
  const auto side = [&](int from, int to, bool column, int at) {
    scratch_.clear();
    for (int i = from; i < to; ++i) {
      const int x = column ? at : i;
      const int y = column ? i : at;
      if (isBad(x, y)) continue;
      const float v = valueAt(pixels, imageWidth, x, y);
      if (!std::isfinite(v)) continue;
      scratch_.push_back(v);
      edge_.push_back(v);
    }
    return medianOf(scratch_);
  };
  sides[0] = side(y0, y1, true, x0);
  sides[1] = side(y0, y1, true, x1 - 1);
  sides[2] = side(x0 + 1, x1 - 1, false, y0);  // corners counted once, with the columns
  sides[3] = side(x0 + 1, x1 - 1, false, y1 - 1);
  scratch_ = edge_;
  const double level = medianOf(scratch_);
  const double gx = (static_cast<double>(sides[1]) - sides[0]) / (w - 1);
  const double gy = (static_cast<double>(sides[3]) - sides[2]) / (h - 1);
  const double cu = (w - 1) / 2.0;
  const double cv = (h - 1) / 2.0;
  const auto background = [&](int u, int v) { return level + gx * (u - cu) + gy * (v - cv); };

  scratch_.clear();
  for (int v = 0; v < h; ++v) {
    const bool wholeRow = v == 0 || v == h - 1;
    for (int u = 0; u < w; u += (wholeRow || u == w - 1) ? 1 : w - 1) {
      if (isBad(x0 + u, y0 + v)) continue;
      const float value = valueAt(pixels, imageWidth, x0 + u, y0 + v);
      if (std::isfinite(value))
        scratch_.push_back(static_cast<float>(std::fabs(value - background(u, v))));
    }
  }
  const double noise = std::max(kMadToSigma * medianOf(scratch_), kLeastNoise);
  out.background = level;
  out.noise = noise;
  const double threshold = kCandidateNoises * noise;

  // The candidates, in scan order (so their indices are sorted).
  candidates_.clear();
  const std::size_t most = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) /
                           static_cast<std::size_t>(kMostCandidateShare);
  for (int v = 0; v < h; ++v) {
    const T* row = pixels +
                   static_cast<std::size_t>(y0 + v) * static_cast<std::size_t>(imageWidth) +
                   static_cast<std::size_t>(x0);
    const double start = background(0, v) + threshold;
    const double lowest = start + std::min(0.0, gx * (w - 1));
    const T cut = rowCut<T>(lowest);
    const bool canCut = std::is_floating_point_v<T> || lowest >= 0.0;
    int u = 0;
    while (u < w) {
      if (canCut && u + kScanBlock <= w) {
        // Most blocks hold only background: one look at their brightest pixel.
        T brightest = leastOf<T>();
        for (int k = 0; k < kScanBlock; ++k) brightest = std::max(brightest, row[u + k]);
        if (!(brightest > cut)) {
          u += kScanBlock;
          continue;
        }
      }
      const int end = std::min(u + kScanBlock, w);
      for (; u < end; ++u) {
        const double signal = static_cast<double>(row[u]) - (start - threshold + gx * u);
        if (!(signal > threshold)) continue;
        candidates_.push_back(Candidate{u, v, static_cast<float>(signal)});
      }
      if (candidates_.size() > most) return out;
    }
  }

  // The hot-pixel rule, on the raw values of each candidate's neighbourhood.
  std::array<float, 9> around{};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    Candidate c = candidates_[i];
    const int u = c.u;
    const int v = c.v;
    const double bg = background(u, v);
    const bool mapped = badPixels != nullptr;
    if (!mapped || isBad(x0 + u, y0 + v)) {
      // The median is only needed when it might be low enough to make the pixel hot: when
      // fewer than half the neighbourhood stands above the level that would clear it.
      const double clear = bg + (c.signal - kHotNoises * noise) / kHotRatio;
      int n = 0;
      int above = 0;
      for (int dv = -1; dv <= 1; ++dv) {
        for (int du = -1; du <= 1; ++du) {
          const int uu = u + du;
          const int vv = v + dv;
          if (uu < 0 || vv < 0 || uu >= w || vv >= h) continue;
          if (mapped && (isBad(x0 + uu, y0 + vv))) continue;
          const float value = valueAt(pixels, imageWidth, x0 + uu, y0 + vv);
          if (!std::isfinite(value)) continue;
          around[static_cast<std::size_t>(n++)] = value;
          if (value > clear) ++above;
        }
      }
      if (mapped || above < n - n / 2) {
        const auto middle = around.begin() + n / 2;
        std::nth_element(around.begin(), middle, around.begin() + n);
        const double medianSignal = n > 0 ? *middle - bg : 0.0;
        const bool hot =
            mapped || c.signal > kHotRatio * std::max(medianSignal, 0.0) + kHotNoises * noise;
        if (hot) {
          ++out.hotPixels;
          c.signal = static_cast<float>(medianSignal);
        }
      }
    }
    if (c.signal > threshold) candidates_[kept++] = c;
  }
  candidates_.resize(kept);
  if (candidates_.empty()) return out;
  const std::size_t n = candidates_.size();

  // Where each row's candidates begin (they are in scan order).
  rowStart_.assign(static_cast<std::size_t>(h) + 2, 0);
  for (const Candidate& c : candidates_) ++rowStart_[static_cast<std::size_t>(c.v) + 1];
  for (std::size_t v = 1; v < rowStart_.size(); ++v) rowStart_[v] += rowStart_[v - 1];
  parent_.resize(n);
  for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
  const auto root = [&](std::uint32_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  };
  const auto unite = [&](std::uint32_t a, std::uint32_t b) {
    a = root(a);
    b = root(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  };

  // In one pass: the signal of each candidate's 3 x 3 neighbourhood (the brightest
  // smoothed peak is the star) and the groups of touching candidates. The neighbours in
  // the rows above and below are found by cursors that only move forward.
  std::size_t peak = 0;
  double best = -1.0;
  for (int v = 0; v < h; ++v) {
    const std::uint32_t begin = rowStart_[static_cast<std::size_t>(v)];
    const std::uint32_t end = rowStart_[static_cast<std::size_t>(v) + 1];
    std::uint32_t up = v > 0 ? rowStart_[static_cast<std::size_t>(v) - 1] : begin;
    const std::uint32_t upEnd = begin;
    std::uint32_t down = end;
    const std::uint32_t downEnd = rowStart_[static_cast<std::size_t>(v) + 2];
    for (std::uint32_t i = begin; i < end; ++i) {
      const int u = candidates_[i].u;
      while (up < upEnd && candidates_[up].u < u - 1) ++up;
      while (down < downEnd && candidates_[down].u < u - 1) ++down;
      double sum = candidates_[i].signal;
      for (std::uint32_t j = up; j < upEnd && candidates_[j].u <= u + 1; ++j) {
        sum += candidates_[j].signal;
        unite(i, j);
      }
      for (std::uint32_t j = down; j < downEnd && candidates_[j].u <= u + 1; ++j)
        sum += candidates_[j].signal;
      if (i > begin && candidates_[i - 1].u == u - 1) {
        sum += candidates_[i - 1].signal;
        unite(i, i - 1);
      }
      if (i + 1 < end && candidates_[i + 1].u == u + 1) sum += candidates_[i + 1].signal;
      if (sum > best) {
        best = sum;
        peak = i;
      }
    }
  }

  // The star: the candidates joined to the peak, weighted by their signal.
  const std::uint32_t star = root(static_cast<std::uint32_t>(peak));
  double sum = 0.0, sumU = 0.0, sumV = 0.0, brightest = 0.0;
  int count = 0;
  bool atEdge = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (root(i) != star) continue;
    const Candidate& c = candidates_[i];
    const double s = c.signal;
    sum += s;
    sumU += s * c.u;
    sumV += s * c.v;
    brightest = std::max(brightest, s);
    ++count;
    if (c.u == 0 || c.v == 0 || c.u == w - 1 || c.v == h - 1) atEdge = true;
  }
  out.found = true;
  out.x = sumU / sum + (x0 - rect.left);
  out.y = sumV / sum + (y0 - rect.top);
  out.mass = sum;
  out.pixels = count;
  out.peak = brightest;
  out.snr = sum / (noise * std::sqrt(static_cast<double>(count)));
  out.atEdge = atEdge;
  return out;
}

}  // namespace astreval
