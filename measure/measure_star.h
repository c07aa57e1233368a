// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>

#include "measure/frame_buffer.h"

namespace astreval {

// The camera view's flags that the measurement reads.
struct MeasureFlags {
  bool useDark = false;           // "Util. noir" checked
  bool tracking = false;          // "Track ON"
  bool autoWhiteBalance = false;  // panel "Auto" checked
};

// The counters the measurement fills for the histogram window.
struct MeasureCounters {
  std::array<std::int16_t, 64> histogram{};
  std::array<std::int16_t, 101> columnProfile{};  // entry 100 always 0
  std::array<std::int16_t, 101> rowProfile{};
  std::uint8_t threshold = 0;
};

// What the measurement reads besides the frames: the tracking window, the reference, the
// threshold setting, the previous brightest level (the automatic threshold follows it) and
// the white balance the automatic balance steps from.
struct MeasureInputs {
  std::int16_t windowLeft = 0;  // frame pixels
  std::int16_t windowTop = 0;
  std::int16_t referenceX = 0;  // frame pixels; the held position of a lost star
  std::int16_t referenceY = 0;
  std::uint8_t previousMaxLevel = 0;
  std::int8_t manualThreshold = 32;
  bool manualThresholdOn = false;
  std::uint16_t whiteBalance = 0;
};

// One frame's measurement.
struct StarMeasurement {
  std::int16_t starX = 0;  // window coordinates; held at the reference when lost
  std::int16_t starY = 0;
  std::int16_t starPixels = 0;       // window pixels at or above the threshold
  std::uint8_t maxLevel = 0;         // brightest window pixel
  std::uint16_t whiteBalance = 0;    // as given, or stepped by the automatic balance
  bool whiteBalanceStepped = false;  // the caller redraws the panel
  bool starLost = false;             // tracking, and the position was held at the reference
  bool starFound = false;            // as many star pixels as the lost-star rule keeps
};

// Dark subtraction, histogram, profiles, centroid, lost-star rule and automatic white
// balance, in one pass over the live frame. The live frame is rewritten (dark subtracted)
// and the counters filled; everything else comes back in the value.
StarMeasurement measureStar(FrameBuffer& liveFrame, const FrameBuffer& darkFrame,
                            const MeasureFlags& flags, const MeasureInputs& inputs,
                            MeasureCounters& counters);

}  // namespace astreval
