// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "measure/measure_star.h"
#include "state/program_state.h"
#include "tests/measure/reference_measure_star.h"

namespace astreval {

// Whether two measurements left exactly the same results: the frame as rewritten, every
// counter, the threshold, and every ProgramState field the measurement writes. Names the
// first difference it finds.
inline ::testing::AssertionResult sameMeasurement(
    const StarMeasurement& result, const FrameBuffer& live, const ProgramState& state,
    const MeasureCounters& counters, const reference::MeasureResult& expected,
    const FrameBuffer& expectedLive, const ProgramState& expectedState,
    const MeasureCounters& expectedCounters) {
  // Widening to long lets one helper serve the signed 16-bit counters, the state fields and a
  // bool, which prints as 0 or 1. A counter holding 40000 is therefore reported as -25536.
  auto differs = [](const std::string& what, long got, long wanted) {
    return ::testing::AssertionFailure()
           << what << " is " << got << ", the reference gives " << wanted;
  };
  // The order of the checks decides what is named: a differing bin returns here, and no later
  // difference is mentioned.
  for (int g = 0; g < 64; ++g) {
    if (counters.histogram[g] != expectedCounters.histogram[g])
      return differs("histogram[" + std::to_string(g) + "]", counters.histogram[g],
                     expectedCounters.histogram[g]);
  }
  // Column and row share the index, so a row difference at 3 is reported before a column
  // difference at 4.
  for (int i = 0; i < 101; ++i) {
    if (counters.columnProfile[i] != expectedCounters.columnProfile[i])
      return differs("columnProfile[" + std::to_string(i) + "]", counters.columnProfile[i],
                     expectedCounters.columnProfile[i]);
    if (counters.rowProfile[i] != expectedCounters.rowProfile[i])
      return differs("rowProfile[" + std::to_string(i) + "]", counters.rowProfile[i],
                     expectedCounters.rowProfile[i]);
  }
  if (counters.threshold != expectedCounters.threshold)
    return differs("threshold", counters.threshold, expectedCounters.threshold);
  if (state.maxLevel != expectedState.maxLevel)
    return differs("maxLevel", state.maxLevel, expectedState.maxLevel);
  if (state.starPixels != expectedState.starPixels)
    return differs("starPixels", state.starPixels, expectedState.starPixels);
  if (state.starX != expectedState.starX) return differs("starX", state.starX, expectedState.starX);
  if (state.starY != expectedState.starY) return differs("starY", state.starY, expectedState.starY);
  if (state.camera.whiteBalance != expectedState.camera.whiteBalance)
    return differs("whiteBalance", state.camera.whiteBalance, expectedState.camera.whiteBalance);
  // The flag comes from the returned result, not the state, so equal white balances alone would
  // not show that both sides report the same step.
  if (result.whiteBalanceStepped != expected.whiteBalanceStepped)
    return differs("whiteBalanceStepped", result.whiteBalanceStepped, expected.whiteBalanceStepped);
  // Reached only once all the values above agree, so a pixel named here means the counters and the
  // threshold matched. The name is built only on a mismatch.
  for (int r = 0; r < FrameBuffer::kRows; ++r) {
    for (int c = 0; c < FrameBuffer::kColumns; ++c) {
      if (live.at(r, c) != expectedLive.at(r, c))
        return differs("liveFrame(" + std::to_string(r) + ", " + std::to_string(c) + ")",
                       live.at(r, c), expectedLive.at(r, c));
    }
  }
  // Success covers just the fields compared above; a further field the measurement comes to write
  // needs its own check here.
  return ::testing::AssertionSuccess();
}

}  // namespace astreval
