// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement against the reference implementation on random frames: every output,
// the rewritten frame included, must be the same bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "measure/measure_star.h"
#include "state/program_state.h"
#include "tests/measure/reference_measure_star.h"
#include "tests/measure/same_measurement.h"
#include "tests/support/measure_into_state.h"

namespace astreval {
namespace {

using Random = std::mt19937;

int uniform(Random& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

// What the frames look like.
enum class Scene {
  Sky,        // noisy background, a star or two, hot pixels: what the camera sends
  AnyByte,    // every byte 0..255, levels no camera sends included
  Saturated,  // large areas at 63 and above, a threshold that most pixels reach
  FewLevels,  // long runs of one level, which pile onto the same histogram counters
};

struct SceneCase {
  const char* name;
  Scene scene;
};

void fillFrame(FrameBuffer& frame, Scene scene, Random& random) {
  switch (scene) {
    case Scene::Sky: {
      std::normal_distribution<double> background(uniform(random, 0, 20), 2.5);
      const double starX = uniform(random, -20, 340);
      const double starY = uniform(random, -20, 260);
      const double peak = uniform(random, 0, 150);
      const double sigma = 0.5 + uniform(random, 0, 40) / 10.0;
      for (int r = 0; r < FrameBuffer::kRows; ++r) {
        for (int c = 0; c < FrameBuffer::kColumns; ++c) {
          const double d2 = (c - starX) * (c - starX) + (r - starY) * (r - starY);
          const double level = background(random) + peak * std::exp(-d2 / (2 * sigma * sigma));
          frame.at(r, c) = static_cast<std::uint8_t>(std::clamp(std::lround(level), 0L, 63L));
        }
      }
      for (int i = uniform(random, 0, 30); i > 0; --i)
        frame.at(uniform(random, 0, 239), uniform(random, 0, 319)) =
            static_cast<std::uint8_t>(uniform(random, 40, 63));
      break;
    }
    case Scene::AnyByte:
      for (int r = 0; r < FrameBuffer::kRows; ++r)
        for (int c = 0; c < FrameBuffer::kColumns; ++c)
          frame.at(r, c) = static_cast<std::uint8_t>(uniform(random, 0, 255));
      break;
    case Scene::Saturated:
      for (int r = 0; r < FrameBuffer::kRows; ++r)
        for (int c = 0; c < FrameBuffer::kColumns; ++c)
          frame.at(r, c) = static_cast<std::uint8_t>(
              uniform(random, 0, 3) == 0 ? uniform(random, 0, 62) : uniform(random, 63, 70));
      break;
    case Scene::FewLevels: {
      const int runLength = uniform(random, 1, 400);
      std::uint8_t level = 0;
      for (int i = 0; i < FrameBuffer::kPixels; ++i) {
        if (i % runLength == 0) level = static_cast<std::uint8_t>(uniform(random, 0, 64));
        frame.data()[i] = level;
      }
      break;
    }
  }
}

// Mostly inside the frame, as the mouse keeps it; sometimes past an edge, as tracking
// allows; now and then nowhere near the frame.
std::int16_t windowOrigin(Random& random, int maxInside) {
  switch (uniform(random, 0, 9)) {
    case 0:
      return static_cast<std::int16_t>(uniform(random, -99, -1));
    case 1:
      return static_cast<std::int16_t>(uniform(random, maxInside + 1, maxInside + 99));
    case 2:
      return static_cast<std::int16_t>(uniform(random, -32768, 32767));
    default:
      return static_cast<std::int16_t>(uniform(random, 0, maxInside));
  }
}

class AgainstReference : public ::testing::TestWithParam<SceneCase> {};

// Runs of measurements on one view's worth of state, so that the previous maximum and the
// white balance carry over from one frame to the next as they do in the program.
TEST_P(AgainstReference, SameResultsOnRandomFrames) {
  const Scene scene = GetParam().scene;
  Random random(20261223u + static_cast<unsigned>(scene));
  FrameBuffer live;
  FrameBuffer dark;
  ProgramState state;
  MeasureCounters counters;
  ProgramState referenceState;
  MeasureCounters referenceCounters;
  for (int frame = 0; frame < 200; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    if (frame % 25 == 0) {
      // A new start: state as at start-up, or left in any shape by earlier frames.
      state = ProgramState{};
      state.maxLevel = static_cast<std::uint8_t>(uniform(random, 0, 255));
      state.camera.whiteBalance = static_cast<std::uint16_t>(uniform(random, 0, 300));
      counters = MeasureCounters{};
      for (auto& count : counters.histogram) count = static_cast<std::int16_t>(random());
      referenceCounters = counters;
    }
    fillFrame(live, scene, random);
    if (uniform(random, 0, 1) == 0) {
      fillFrame(dark, scene, random);
    } else {
      dark.fill(static_cast<std::uint8_t>(uniform(random, 0, 12)));
    }
    state.windowLeft = windowOrigin(random, FrameBuffer::kColumns - 100);
    state.windowTop = windowOrigin(random, FrameBuffer::kRows - 100);
    state.referenceX = static_cast<std::int16_t>(uniform(random, -200, 500));
    state.referenceY = static_cast<std::int16_t>(uniform(random, -200, 500));
    state.manualThresholdOn = uniform(random, 0, 3) == 0;
    state.manualThreshold = static_cast<std::int8_t>(uniform(random, -128, 127));
    const MeasureFlags flags{uniform(random, 0, 1) == 1, uniform(random, 0, 1) == 1,
                             uniform(random, 0, 1) == 1};
    referenceState = state;

    FrameBuffer referenceLive = live;
    const reference::MeasureResult expected =
        reference::measureStar(referenceLive, dark, flags, referenceState, referenceCounters);
    const StarMeasurement result = measureIntoState(live, dark, flags, state, counters);
    ASSERT_TRUE(sameMeasurement(result, live, state, counters, expected, referenceLive,
                                referenceState, referenceCounters));
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, AgainstReference,
                         ::testing::Values(SceneCase{"Sky", Scene::Sky},
                                           SceneCase{"AnyByte", Scene::AnyByte},
                                           SceneCase{"Saturated", Scene::Saturated},
                                           SceneCase{"FewLevels", Scene::FewLevels}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
