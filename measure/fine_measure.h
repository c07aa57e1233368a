// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

#include "measure/frame_buffer.h"

namespace astreval {

// Pixels to measure, borrowed: width x height values row after row, of one of three kinds
// (the 320 x 240 frame's levels, a sensor's 16-bit counts, a sensor's float values).
// Exactly one pointer is set.
struct PixelView {
  const std::uint8_t* levels = nullptr;
  const std::uint16_t* counts = nullptr;
  const float* values = nullptr;
  int width = 0;
  int height = 0;

  static PixelView of(const FrameBuffer& frame) {
    return PixelView{frame.data(), nullptr, nullptr, FrameBuffer::kColumns, FrameBuffer::kRows};
  }
  bool empty() const { return width <= 0 || height <= 0; }
};

// A rectangle of an image, its pixels; it may reach past the image's edges, and only the
// part inside is measured.
struct PixelRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The pixels of a dark frame that stand well above the rest: hot pixels, hot columns. The
// fine measurement replaces them by the median of their good neighbours. Built once per
// dark frame.
class BadPixelMap {
 public:
  BadPixelMap() = default;
  // A pixel is bad when it exceeds the dark's median by more than 5 of its noise (from the
  // median absolute deviation) and by more than 2 data units (a quantised dark of levels
  // 0..63 often has no measurable spread at all).
  explicit BadPixelMap(const PixelView& dark);

  bool empty() const { return bad_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  bool bad(int x, int y) const {
    return x >= 0 && y >= 0 && x < width_ && y < height_ &&
           bad_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                static_cast<std::size_t>(x)] != 0;
  }
  int count() const { return count_; }

 private:
  int width_ = 0;
  int height_ = 0;
  int count_ = 0;
  std::vector<std::uint8_t> bad_;  // width x height, 1 where bad
};

// One star measured to a fraction of a pixel.
struct FineMeasurement {
  bool found = false;       // a star stood above the background
  double x = 0.0;           // centroid, pixels from the rectangle's left edge (pixel
  double y = 0.0;           // centres on whole numbers, as the whole-pixel position)
  double mass = 0.0;        // summed signal above the background, data units
  double snr = 0.0;         // mass over the noise of its pixels: mass / (noise x sqrt(pixels))
  double background = 0.0;  // at the rectangle's centre, data units
  double noise = 0.0;       // of one background pixel, data units
  double peak = 0.0;        // brightest star pixel above the background
  int pixels = 0;           // star pixels counted in the centroid
  int hotPixels = 0;        // pixels set aside as hot among those above the threshold
  bool atEdge = false;      // the star's pixels touch the rectangle's edge
};

// The fine measurement of the star in a rectangle of an image:
// - the background is a plane through the medians of the rectangle's four edges (its
//   level the median of the whole edge; the slopes from opposite edges, so that a sky
//   gradient biases nothing), its noise from the edge's median absolute deviation;
// - pixels more than 3 noises above the background are the candidates; a candidate that
//   stands above the median of its 3 x 3 neighbourhood by far more than a star's core can
//   (more than 4 times the median's own signal and 5 noises) is a hot pixel and takes that
//   median; with a bad-pixel map, the map decides instead;
// - the star is the brightest smoothed peak (the candidate whose 3 x 3 neighbourhood holds
//   the most signal), its pixels the candidates connected to it;
// - its position is their intensity-weighted centroid, signal above the background as the
//   weight, in sub-pixels.
// A sensor's whole region costs a single pass over its pixels: rows are asked of the memory
// a few rows before they are read, 64 pixels at a time are compared with the row's lowest
// threshold, and a candidate's neighbourhood is judged while its three rows are still in
// the cache. The working buffers are kept from one call to the next.
class FineMeasure {
 public:
  FineMeasurement measure(const PixelView& image, const PixelRect& rect,
                          const BadPixelMap* badPixels = nullptr);

 private:
  template <typename T>
  FineMeasurement measureTyped(const T* pixels, int imageWidth, int imageHeight,
                               const PixelRect& rect, const BadPixelMap* badPixels);

  struct Candidate {
    std::int32_t u;  // column, row in the clipped rectangle
    std::int32_t v;
    float signal;  // above the background, after the hot-pixel rule
  };
  struct EdgePixel {
    float value;
    std::int32_t u;  // column, row in the clipped rectangle
    std::int32_t v;
  };
  std::vector<EdgePixel> edge_;
  std::vector<float> scratch_;
  std::vector<float> spare_;
  std::vector<std::uint32_t> bins_;
  std::vector<std::uint16_t> binOf_;
  std::vector<Candidate> candidates_;  // in scan order
  std::vector<std::uint32_t> rowStart_;
  std::vector<std::uint32_t> parent_;  // the groups of touching candidates
};

}  // namespace astreval
