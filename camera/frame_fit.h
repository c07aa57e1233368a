// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "camera/fits_image.h"
#include "measure/fine_measure.h"
#include "measure/frame_buffer.h"

namespace astreval {

// Where a sensor image lands in the 320 x 240 frame.
//
// The image is binned by the smallest whole factor k at which it is at most 320 pixels
// wide or at most 240 high: k = min(ceil(width / 320), ceil(height / 240)), so the binned
// image fills the frame at least one way. Binned pixel (bx, by) is the mean of sensor
// pixels bx*k .. bx*k+k-1 by by*k .. by*k+k-1; sensor columns and rows beyond the last whole
// k are dropped. The binned image is centred: frame column = bx + left with
// left = (320 - binned width) / 2, frame row = by + top with top = (240 - binned height) / 2
// (both divisions truncated toward zero). A negative offset crops that many binned pixels
// off the left (top) edge and the rest off the right (bottom); a positive one pads with
// black. So a star on sensor pixel (x, y) lands at frame column x / k + left and frame row
// y / k + top (whole divisions). A 1280 x 1024 sensor is binned 4 x 4 to 320 x 256, and
// loses 8 binned rows at the top and 8 at the bottom.
struct FrameGeometry {
  int factor = 1;       // k
  int binnedWidth = 0;  // pixels after binning
  int binnedHeight = 0;
  int left = 0;  // frame column of binned column 0
  int top = 0;   // frame row of binned row 0

  bool operator==(const FrameGeometry&) const = default;
};

FrameGeometry frameGeometryOf(int width, int height);

// The sensor pixels under a square of the frame, side frame pixels from column windowLeft
// and row windowTop (the tracking window): frame column c is binned column c - left, which
// covers sensor columns (c - left) x k .. + k - 1, and likewise for rows. It may reach past
// the sensor's edges.
PixelRect sensorRectOf(const FrameGeometry& geometry, int windowLeft, int windowTop, int side);

// An image's pixels under rect (sensor pixels of the whole image): a view of the pixels it
// holds and rect in the view's terms, which the fine measurement measures exactly as it
// would rect on the whole image. None when the image holds no pixels, or holds only a part
// that lacks some pixel of rect on the sensor.
struct SensorPixels {
  PixelView view;
  PixelRect rect;
};
std::optional<SensorPixels> sensorPixelsUnder(const SensorImage& image, const PixelRect& rect);

// The part of a whole image under rect (clipped to the image), in memory of its own: all a
// measured frame's fine measurement needs of it. The whole image when rect covers it all.
SensorImage partOf(const SensorImage& image, const PixelRect& rect);

// The 64 grey levels. Each frame level is
//   level = L + G x (value - m), rounded half away from zero and clamped to 0..63,
// where m is the median of the binned values shown, taken on every other row and column
// (the sky's background, so that the picture does not drift with the sky's brightness), and the
// panel's two settings act as
//   G = contrast / (200 x unitsPerLevel)   levels per data unit: "+" on contrast brightens
//                                           everything above the background; 200 (the
//                                           default) gives 16 counts of a 16-bit camera a
//                                           level, 0 a flat picture;
//   L = (whiteBalance - 128) / 8            levels at the background: "+" brightens the
//                                           whole picture, the default 150 puts the
//                                           background at 2.75.
// The automatic white balance steps whiteBalance down while too many pixels sit near the
// window's peak (a star clipped at 63) and up while too few do (a picture gone black), as
// it does for the parallel-port camera. Padding is 0, values that are not numbers are 0.
double gainOf(std::uint16_t contrast, double unitsPerLevel);
double blackLevelOf(std::uint16_t whiteBalance);

// Bins, centres and maps sensor images into frames; keeps its working buffers from one
// frame to the next. Only a whole image is fitted (a part gives a black frame).
class FrameFitter {
 public:
  void fit(const SensorImage& image, std::uint16_t contrast, std::uint16_t whiteBalance,
           FrameBuffer& frame);
  // The geometry of the last image fitted.
  const FrameGeometry& geometry() const { return geometry_; }
  // The median of the last image fitted, in data units.
  double background() const { return background_; }

 private:
  template <typename T>
  void bin(const T* pixels, int width);

  FrameGeometry geometry_;
  double background_ = 0.0;
  int viewLeft_ = 0;  // the frame columns and rows the binned image covers
  int viewRight_ = 0;
  int viewTop_ = 0;
  int viewBottom_ = 0;
  std::vector<float> binned_;  // 320 x 240, frame order; only the view is meaningful
  std::vector<float> sample_;  // the view's values, for the median
  std::vector<std::uint32_t> countSums_;
  std::vector<float> valueSums_;
};

}  // namespace astreval
