// The whole guiding chain without a window, on a test clock: the camera link reads frames
// from the simulated camera, the star measurement finds the star, the guide corrections go
// out through the serial link on the mount's pseudo-terminal, and the mount moves the sky.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "camera/camera_link.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "guiding/serial_link.h"
#include "measure/measure_star.h"
#include "platform/message_box.h"
#include "sim/sim_options.h"
#include "state/program_state.h"

namespace astreval {
namespace {

constexpr std::int32_t kExposureMs = 2000;         // long exposure: the time between reads
constexpr std::int32_t kNightMs = 10 * 60 * 1000;  // ten minutes of tracking

struct Night {
  const char* name;
  bool guide;           // corrections sent
  bool reversedWiring;  // the mount's two axes wired the other way round
  bool invert;          // the guider's direction reversal on both axes
};

struct Outcome {
  int trackedFrames = 0;
  int worstOffset = 0;        // measured, pixels, the larger axis
  double driftFromStart = 0;  // the guide star's true position at the end, pixels
  std::uint64_t bytesToMount = 0;
};

void runNight(const Night& night, Outcome& out) {
  TestTickClock clock(50'000);
  SimOptions options;
  options.seed = 11;
  options.driftRa = 10.0;  // arcsec per minute
  options.driftDec = 10.0;
  options.periodicAmplitude = 0.0;
  options.reversedRa = options.reversedDec = night.reversedWiring;
  std::string error;
  const auto rig = buildSimRig(options, clock, &error);
  ASSERT_TRUE(rig) << error;

  ProgramState state;
  GuideParams params;  // the defaults: 10 um at 340 cm, 10"/s on both axes, COM3 at 9600
  state.guideParams = &params;
  state.invertRa = state.invertDec = night.invert ? 1 : 0;
  state.camera.brightness = 255;
  state.camera.contrast = params.contrast;
  state.camera.whiteBalance = params.whiteBalance;

  RecordingMessageBoxes boxes;
  ComPortMap ports;
  ports.map(params.comIndex + 1, rig->mount->slavePath());
  SerialLink serial(state, clock, boxes, ports);
  serial.selectAndOpen(params.comIndex, params.protocolIndex);
  ASSERT_TRUE(serial.isOpen());
  ASSERT_TRUE(boxes.boxes.empty());

  CameraLink link(*rig->camera, clock);
  ASSERT_TRUE(link.detectCamera());
  const ProbeResult probe = link.probePortMode();
  ASSERT_EQ(probe.result, LinkResult::Ok);
  ASSERT_TRUE(probe.bidirectional);

  FrameBuffer live, dark;
  bool darkRequested = false;
  MeasureFlags flags;
  MeasureCounters counters;
  std::uint32_t exposureStart = clock.GetTickCount();
  std::uint32_t trackingStart = 0;
  const Sky::Point start = rig->sky->guideStar();

  for (int frame = 0;; ++frame) {
    ASSERT_EQ(link.uploadSettings(state.camera), LinkResult::Ok);
    while (elapsedTicks(clock.GetTickCount(), exposureStart) <= kExposureMs) clock.idle();
    ASSERT_EQ(link.readFrameBidirectional(live, dark, darkRequested).result, LinkResult::Ok);
    link.pulseControl();
    exposureStart = clock.GetTickCount();
    measureStar(live, dark, flags, state, counters);

    if (!flags.tracking) {
      // The first frame sets the automatic threshold, the second finds the star: "Track".
      if (frame == 1) {
        ASSERT_GE(state.starPixels, 5);
        ASSERT_LE(state.starPixels, 200);
        state.referenceX = static_cast<std::int16_t>(state.starX + state.windowLeft);
        state.referenceY = static_cast<std::int16_t>(state.starY + state.windowTop);
        EXPECT_NEAR(state.referenceX, start.x, 1.5);
        EXPECT_NEAR(state.referenceY, start.y, 1.5);
        flags.tracking = true;
        trackingStart = clock.GetTickCount();
      }
      continue;
    }

    const auto dX = static_cast<std::int16_t>(state.referenceX - state.starX - state.windowLeft);
    const auto dY = static_cast<std::int16_t>(state.referenceY - state.starY - state.windowTop);
    ++out.trackedFrames;
    out.worstOffset = std::max({out.worstOffset, std::abs(dX), std::abs(dY)});
    if (night.guide) {
      const GuideCorrection correction =
          computeCorrection(dX, dY, params, state.invertRa != 0, state.invertDec != 0);
      sendCorrection(serial, correction);
      // The program's event loop hands the mount what arrived; a bounded wait for the four
      // bytes to cross the pseudo-terminal.
      std::uint64_t got = 0;
      for (int tries = 0; tries < 2000 && got < 4; ++tries) {
        got += static_cast<std::uint64_t>(rig->mount->poll());
        if (got < 4) usleep(500);
      }
      ASSERT_EQ(got, 4u);
      out.bytesToMount += got;
    }
    if (elapsedTicks(clock.GetTickCount(), trackingStart) >= kNightMs) break;
  }
  const Sky::Point end = rig->sky->guideStar();
  out.driftFromStart = std::hypot(end.x - start.x, end.y - start.y);
  EXPECT_EQ(rig->mount->ignored(), 0u);
}

class ClosedLoop : public ::testing::TestWithParam<Night> {};

TEST_P(ClosedLoop, TenMinutesOfDrift) {
  const Night& night = GetParam();
  Outcome out;
  ASSERT_NO_FATAL_FAILURE(runNight(night, out));
  // Two-second exposures for ten minutes: some 290 frames.
  EXPECT_GT(out.trackedFrames, 250);
  const bool holds = night.guide && night.reversedWiring == night.invert;
  if (holds) {
    EXPECT_LE(out.worstOffset, 2);
    // The measured position is truncated: the true one may lie up to a pixel further out
    // on each axis.
    EXPECT_LT(out.driftFromStart, 3.0 * std::sqrt(2.0));
    EXPECT_EQ(out.bytesToMount, 4u * static_cast<std::uint64_t>(out.trackedFrames));
  } else {
    // 10"/min on each axis is 16 pixels a minute: far gone. The measurement saw it go.
    EXPECT_GT(out.driftFromStart, 10.0);
    EXPECT_GT(out.worstOffset, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Nights, ClosedLoop,
                         ::testing::Values(Night{"Unguided", false, false, false},
                                           Night{"Guided", true, false, false},
                                           Night{"ReversedWiring", true, true, false},
                                           Night{"ReversedWiringInverted", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
