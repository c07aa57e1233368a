// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "measure/measure_star.h"
#include "state/program_state.h"

namespace astreval {

// The measurement with its inputs taken from a ProgramState and its results written back
// there, as the tests that keep their scene in one state were written against.
inline StarMeasurement measureIntoState(FrameBuffer& liveFrame, const FrameBuffer& darkFrame,
                                        const MeasureFlags& flags, ProgramState& state,
                                        MeasureCounters& counters) {
  const MeasureInputs inputs{
      state.windowLeft, state.windowTop,       state.referenceX,        state.referenceY,
      state.maxLevel,   state.manualThreshold, state.manualThresholdOn, state.camera.whiteBalance};
  const StarMeasurement m = measureStar(liveFrame, darkFrame, flags, inputs, counters);
  state.starX = m.starX;
  state.starY = m.starY;
  state.starPixels = m.starPixels;
  state.maxLevel = m.maxLevel;
  state.camera.whiteBalance = m.whiteBalance;
  return m;
}

}  // namespace astreval
