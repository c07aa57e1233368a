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
// The scan looks at a row kWideBlock pixels at a time, then at the kScanBlock-pixel parts
// of a block that holds a pixel above the cut, and tests exactly only the pixels above it.
constexpr int kWideBlock = 64;
constexpr int kScanBlock = 16;
// A row's pixels are asked of the memory this many rows before they are read, so that many
// rows are on their way at once (a sensor's region is megabytes, read once per frame and
// seldom still in the cache).
constexpr int kPrefetchRows = 8;
constexpr std::size_t kCacheLine = 64;  // bytes
// The cut stands this fraction under the lowest threshold (a float's rounding is 6e-8).
constexpr double kCutMargin = 1e-6;
// countedMedianOf's bins and rounds, and the count it leaves to nth_element (which is
// faster on a window's few hundred edge pixels).
constexpr int kSelectBins = 1024;
constexpr int kSelectRounds = 3;
constexpr std::size_t kFewToSelect = 1024;

float medianOf(std::vector<float>& values) {
  if (values.empty()) return 0.0f;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Sizes v to hold at least n, never shrinking it: the buffers kept from one measurement to
// the next are written in place, not filled first.
template <typename V>
void holdAtLeast(V& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// The same element as medianOf on the n values from values (finite), found by counting:
// the values are spread over kSelectBins bins by their size, the bin that holds the middle
// one is kept and spread again, until few are left for nth_element. On noise a partition's
// branches go either way at random; counting has none. The values are left in any order.
float countedMedianOf(float* values, std::size_t n, std::vector<float>& spare,
                      std::vector<std::uint32_t>& bins, std::vector<std::uint16_t>& binOf) {
  if (n == 0) return 0.0f;
  std::size_t k = n / 2;
  holdAtLeast(spare, n);
  float* from = values;
  float* to = spare.data();
  for (int round = 0; round < kSelectRounds && n > kFewToSelect; ++round) {
    float lo = from[0];
    float hi = lo;
    for (std::size_t i = 0; i < n; ++i) {
      lo = std::min(lo, from[i]);
      hi = std::max(hi, from[i]);
    }
    if (!(hi > lo)) return lo;
    const float range = hi - lo;
    const float scale = static_cast<float>(kSelectBins) / range;
    if (!std::isfinite(range) || !std::isfinite(scale)) break;  // left to nth_element
    // Monotonic in the value (each step rounds monotonically): a bin holds a range of
    // values, and the bins are in their order.
    bins.assign(kSelectBins, 0);
    holdAtLeast(binOf, n);
    for (std::size_t i = 0; i < n; ++i) {
      const int b = std::min(static_cast<int>((from[i] - lo) * scale), kSelectBins - 1);
      binOf[i] = static_cast<std::uint16_t>(b);
      ++bins[static_cast<std::size_t>(b)];
    }
    std::uint16_t middle = 0;
    while (k >= bins[middle]) k -= bins[middle++];
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      to[count] = from[i];
      count += binOf[i] == middle ? 1 : 0;
    }
    n = count;
    std::swap(from, to);
  }
  std::nth_element(from, from + k, from + n);
  return from[k];
}

template <typename T>
float valueAt(const T* pixels, int width, int x, int y) {
  return static_cast<float>(pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(x)]);
}

// The value a row's pixels must exceed to be worth the exact test, a little under the
// lowest threshold over the row so that no rounding of the exact test can take a pixel the
// cut set aside; whole for whole-number pixels. False when nothing can be cut: a
// whole-number pixel at 0 may pass where the threshold is below it.
template <typename T>
bool rowCut(double lowest, T& cut) {
  const double safe = lowest - kCutMargin * (1.0 + std::fabs(lowest));
  const double top = static_cast<double>(std::numeric_limits<T>::max());
  if constexpr (std::is_floating_point_v<T>) {
    if (!(safe >= -top)) return false;
    cut = static_cast<T>(std::min(safe, top));
  } else {
    if (!(safe >= 0.0)) return false;
    cut = static_cast<T>(std::floor(std::min(safe, top)));
  }
  return true;
}

// Whether any of the n pixels from p exceeds cut. Written for the compiler's vectoriser:
// no branch, whole-number lanes by their saturating difference (SSE2's psubusw, NEON's
// uqsub), floats by a compare.
template <int n, typename T>
bool anyAbove(const T* p, T cut) {
  if constexpr (std::is_floating_point_v<T>) {
    int over = 0;
    for (int k = 0; k < n; ++k) over |= p[k] > cut ? 1 : 0;
    return over != 0;
  } else {
    T over = 0;
    for (int k = 0; k < n; ++k) over |= static_cast<T>(p[k] > cut ? p[k] - cut : 0);
    return over != 0;
  }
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

  // The edge: the medians of its four sides give the plane, the whole edge its level. Each
  // pixel is kept with its place for the noise, so that the edge is read once.
  std::array<std::size_t, 5> sideStart{};  // left, right, top, bottom, end
  holdAtLeast(edge_, 2 * static_cast<std::size_t>(w) + 2 * static_cast<std::size_t>(h));
  std::size_t edgeCount = 0;
  // count pixels from (u, v) of the rectangle, one step of (du, dv) apart.
  const auto side = [&](int u0, int v0, int du, int dv, int count) {
    const T* first = pixels +
                     static_cast<std::size_t>(y0 + v0) * static_cast<std::size_t>(imageWidth) +
                     static_cast<std::size_t>(x0 + u0);
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(dv) * imageWidth + du;
    for (int i = 0; i < count; ++i) {
      const int u = u0 + i * du;
      const int v = v0 + i * dv;
      const float value = static_cast<float>(first[i * step]);
      edge_[edgeCount] = EdgePixel{value, u, v};
      bool usable = !isBad(x0 + u, y0 + v);
      if constexpr (std::is_floating_point_v<T>) usable = usable && std::isfinite(value);
      edgeCount += usable ? 1 : 0;
    }
  };
  side(0, 0, 0, 1, h);
  sideStart[1] = edgeCount;
  side(w - 1, 0, 0, 1, h);
  sideStart[2] = edgeCount;
  side(1, 0, 1, 0, w - 2);  // corners counted once, with the columns
  sideStart[3] = edgeCount;
  side(1, h - 1, 1, 0, w - 2);
  sideStart[4] = edgeCount;
  holdAtLeast(scratch_, edgeCount);
  const auto medianOfEdge = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) scratch_[i - from] = edge_[i].value;
    return countedMedianOf(scratch_.data(), to - from, spare_, bins_, binOf_);
  };
  std::array<float, 4> sides{};
  for (std::size_t k = 0; k < 4; ++k) sides[k] = medianOfEdge(sideStart[k], sideStart[k + 1]);
  const double level = medianOfEdge(0, edgeCount);
  const double gx = (static_cast<double>(sides[1]) - sides[0]) / (w - 1);
  const double gy = (static_cast<double>(sides[3]) - sides[2]) / (h - 1);
  const double cu = (w - 1) / 2.0;
  const double cv = (h - 1) / 2.0;
  const auto background = [&](int u, int v) { return level + gx * (u - cu) + gy * (v - cv); };

  for (std::size_t i = 0; i < edgeCount; ++i) {
    const EdgePixel& e = edge_[i];
    scratch_[i] = static_cast<float>(std::fabs(e.value - background(e.u, e.v)));
  }
  const double noise =
      std::max(kMadToSigma * countedMedianOf(scratch_.data(), edgeCount, spare_, bins_, binOf_),
               kLeastNoise);
  out.background = level;
  out.noise = noise;
  const double threshold = kCandidateNoises * noise;

  // The hot-pixel rule, on the raw values of a candidate's neighbourhood.
  const bool mapped = badPixels != nullptr;
  const auto judge = [&](Candidate& c) {
    const int u = c.u;
    const int v = c.v;
    if (mapped && !isBad(x0 + u, y0 + v)) return;
    // Without a map, a pixel can only be hot more than kHotNoises noises up: most candidates
    // of the noise are not.
    if (!mapped && c.signal <= kHotNoises * noise) return;
    const double bg = background(u, v);
    // The median is only needed when it might be low enough to make the pixel hot: when
    // fewer than half the neighbourhood stands above the level that would clear it.
    const double clear = bg + (c.signal - kHotNoises * noise) / kHotRatio;
    std::array<float, 9> around{};
    int n = 0;
    int above = 0;
    if (!mapped && u > 0 && v > 0 && u < w - 1 && v < h - 1) {
      // Inside the rectangle, with no map: the nine pixels as they are, counted without a
      // branch.
      const T* p = pixels +
                   static_cast<std::size_t>(y0 + v - 1) * static_cast<std::size_t>(imageWidth) +
                   static_cast<std::size_t>(x0 + u - 1);
      bool finite = true;
      for (std::size_t dv = 0; dv < 3; ++dv) {
        for (std::size_t du = 0; du < 3; ++du) {
          const float value = static_cast<float>(p[dv * static_cast<std::size_t>(imageWidth) + du]);
          around[3 * dv + du] = value;
          above += value > clear ? 1 : 0;
          if constexpr (std::is_floating_point_v<T>) finite = finite && std::isfinite(value);
        }
      }
      n = 9;
      if (!finite) n = above = 0;  // counted again below, without the gaps
    }
    if (n == 0) {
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
    }
    if (!mapped && above >= n - n / 2) return;
    const auto middle = around.begin() + n / 2;
    std::nth_element(around.begin(), middle, around.begin() + n);
    const double medianSignal = n > 0 ? *middle - bg : 0.0;
    const bool hot =
        mapped || c.signal > kHotRatio * std::max(medianSignal, 0.0) + kHotNoises * noise;
    if (hot) {
      ++out.hotPixels;
      c.signal = static_cast<float>(medianSignal);
    }
  };

  // The candidates, in scan order (so their indices are sorted), a row at a time. A row's
  // candidates are judged by the hot-pixel rule once the row below has been read, while the
  // three rows are still in the cache; those that keep their signal move down to the kept
  // ones, whose rows begin at rowStart_.
  candidates_.clear();
  rowStart_.assign(static_cast<std::size_t>(h) + 2, 0);
  const std::size_t most = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) /
                           static_cast<std::size_t>(kMostCandidateShare);
  std::size_t found = 0;  // before the hot-pixel rule
  std::size_t kept = 0;
  const auto judgeRow = [&](int v, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Candidate c = candidates_[i];
      judge(c);
      if (c.signal > threshold) candidates_[kept++] = c;
    }
    rowStart_[static_cast<std::size_t>(v) + 1] = static_cast<std::uint32_t>(kept);
  };
  std::size_t previousRow = 0;
  for (int v = 0; v < h; ++v) {
    const T* row = pixels +
                   static_cast<std::size_t>(y0 + v) * static_cast<std::size_t>(imageWidth) +
                   static_cast<std::size_t>(x0);
    if (v + kPrefetchRows < h) {
      const char* ahead = reinterpret_cast<const char*>(
          row + static_cast<std::size_t>(kPrefetchRows) * static_cast<std::size_t>(imageWidth));
      for (std::size_t b = 0; b < static_cast<std::size_t>(w) * sizeof(T); b += kCacheLine)
        __builtin_prefetch(ahead + b);
    }
    const double start = background(0, v) + threshold;
    const double base = start - threshold;
    const auto test = [&](int u) {
      const double signal = static_cast<double>(row[u]) - (base + gx * u);
      if (signal > threshold) candidates_.push_back(Candidate{u, v, static_cast<float>(signal)});
    };
    const std::size_t thisRow = candidates_.size();
    T cut{};
    if (rowCut<T>(start + std::min(0.0, gx * (w - 1)), cut)) {
      // Most blocks hold only background: one look at all of their pixels.
      const auto part = [&](int from) {
        if (!anyAbove<kScanBlock>(row + from, cut)) return;
        for (int u = from; u < from + kScanBlock; ++u)
          if (row[u] > cut) test(u);
      };
      int u = 0;
      for (; u + kWideBlock <= w; u += kWideBlock) {
        if (!anyAbove<kWideBlock>(row + u, cut)) continue;
        for (int k = 0; k < kWideBlock; k += kScanBlock) part(u + k);
      }
      for (; u + kScanBlock <= w; u += kScanBlock) part(u);
      for (; u < w; ++u)
        if (row[u] > cut) test(u);
    } else {
      for (int u = 0; u < w; ++u) test(u);
    }
    found += candidates_.size() - thisRow;
    if (found > most) {
      out.hotPixels = 0;
      return out;
    }
    if (v > 0) judgeRow(v - 1, previousRow, thisRow);
    previousRow = thisRow;
  }
  judgeRow(h - 1, previousRow, candidates_.size());
  rowStart_[static_cast<std::size_t>(h) + 1] = static_cast<std::uint32_t>(kept);
  candidates_.resize(kept);
  if (candidates_.empty()) return out;
  const std::size_t n = candidates_.size();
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
