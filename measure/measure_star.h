// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>

#include "measure/frame_buffer.h"

namespace astreval {

struct ProgramState;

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

struct MeasureResult {
  bool whiteBalanceStepped = false;  // the caller redraws the panel
  bool starLost = false;             // tracking, and the position was held at the reference
  bool starFound = false;            // as many star pixels as the lost-star rule keeps
};

// Dark subtraction, histogram, profiles, centroid, lost-star rule and automatic white
// balance, in one pass over the live frame. Reads and writes the ProgramState fields
// manualThreshold(On), windowLeft/Top, referenceX/Y, maxLevel, starPixels, starX/Y and
// camera.whiteBalance.
MeasureResult measureStar(FrameBuffer& liveFrame, const FrameBuffer& darkFrame,
                          const MeasureFlags& flags, ProgramState& state,
                          MeasureCounters& counters);

}  // namespace astreval
