// SPDX-License-Identifier: GPL-3.0-or-later
// A guide pulse during a long exposure, through the whole rig: the bytes on the mount's
// pseudo-terminal move the telescope while the camera integrates, and the star in the
// frame read through the camera link is a streak along the pulse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "camera/camera_link.h"
#include "sim/sim_options.h"

namespace astreval {
namespace {

struct Pulse {
  const char* name;
  int axis;          // 0 right ascension (columns), 1 declination (rows), -1 no pulse
  double subStepMs;  // the sky's integration step; 0: the frame drawn once
};

// The light above the background in a box around the star: centre and spread per axis.
struct Moments {
  double x = 0, y = 0, sx = 0, sy = 0;
};
Moments momentsOf(const FrameBuffer& frame, int c0, int c1, int r0, int r1, double background) {
  double sum = 0, mx = 0, my = 0, mxx = 0, myy = 0;
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) {
      const double w = std::max(0.0, frame.at(r, c) - background);
      sum += w;
      mx += w * c;
      my += w * r;
      mxx += w * c * c;
      myy += w * r * r;
    }
  }
  Moments m;
  m.x = mx / sum;
  m.y = my / sum;
  m.sx = std::sqrt(mxx / sum - m.x * m.x);
  m.sy = std::sqrt(myy / sum - m.y * m.y);
  return m;
}

class GuidePulseInAnExposure : public ::testing::TestWithParam<Pulse> {};

TEST_P(GuidePulseInAnExposure, ShowsAsAStreakAlongThePulse) {
  const Pulse& pulse = GetParam();
  TestTickClock clock(10'000);
  SimOptions options;
  options.driftRa = options.driftDec = options.periodicAmplitude = 0.0;
  options.imageMotion = 0.0;  // the pulse alone moves the star
  options.seeingWander = 0.0;
  options.hotPixels = 0;
  options.starFlux = 20000.0;  // with a low gain, the star's core does not clip
  options.subStepMs = pulse.subStepMs;
  std::string error;
  const auto rig = buildSimRig(options, clock, &error);
  ASSERT_TRUE(rig) << error;
  const int line = ::open(rig->mount->slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(line, 0);

  CameraLink link(*rig->camera, clock);
  ASSERT_TRUE(link.detectCamera());
  ASSERT_TRUE(link.probePortMode().bidirectional);
  CameraSettings settings;
  settings.brightness = 255;  // the exposure is the time between two reads
  settings.contrast = 40;
  settings.whiteBalance = 128;
  FrameBuffer live, dark;
  bool darkRequested = false;
  ASSERT_EQ(link.uploadSettings(settings), LinkResult::Ok);
  ASSERT_EQ(link.readFrameBidirectional(live, dark, darkRequested).result, LinkResult::Ok);
  link.pulseControl();

  // One second into a four-second exposure, a full-length pulse (63: one second) toward
  // larger columns or rows.
  clock.advance(1000);
  if (pulse.axis >= 0) {
    const std::vector<std::uint8_t> group =
        pulse.axis == 0 ? std::vector<std::uint8_t>{4 * 63 + 1, 0, 2 + 1, 2}
                        : std::vector<std::uint8_t>{0 + 1, 0, 4 * 63 + 2 + 1, 2};
    ASSERT_EQ(::write(line, group.data(), group.size()), 4);
    int got = 0;
    for (int tries = 0; tries < 1000 && got < 4; ++tries) {
      got += rig->mount->poll();
      if (got < 4) usleep(1000);
    }
    ASSERT_EQ(got, 4);
  }
  clock.advance(3000);
  ASSERT_EQ(link.uploadSettings(settings), LinkResult::Ok);
  ASSERT_EQ(link.readFrameBidirectional(live, dark, darkRequested).result, LinkResult::Ok);
  ::close(line);
  EXPECT_NEAR(rig->camera->lastExposureMs(), 4000.0, 5.0);

  // The pulse is one second at the mount's true rate (5 % under the 10"/s it was told).
  const double length = pulse.axis >= 0 ? 10.0 * 0.95 / options.effectiveResolution() : 0.0;
  const double sigma = options.seeing / 2.3548 / options.effectiveResolution();
  ASSERT_LT(*std::max_element(live.data(), live.data() + FrameBuffer::kPixels), 63);
  std::vector<std::uint8_t> levels(live.data(), live.data() + FrameBuffer::kPixels);
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  const double background = levels[levels.size() / 2] + 0.5;  // levels are rounded
  const Moments m = momentsOf(live, 140, 200, 100, 160, background);
  const double along = pulse.axis == 1 ? m.sy : m.sx;
  const double across = pulse.axis == 1 ? m.sx : m.sy;
  const double shift = pulse.axis == 1 ? m.y - 120.0 : m.x - 160.0;
  // Of the four seconds, the star stands still until the pulse starts (a second and the
  // mount's response time), runs along the streak for one second, and stands at its end
  // for the rest: the light's centre and its spread along the pulse follow, on a real
  // sensor with the star's own width added; drawn once, the star is round at the centre.
  const double after = (2000.0 - options.responseMs) / 4000.0;  // share of the time at the end
  const double mean = length * (0.125 + after);
  const double meanSquare = length * length * (0.25 / 3.0 + after);
  const bool streak = pulse.axis >= 0 && pulse.subStepMs > 0.0;
  EXPECT_NEAR(shift, mean, 1.0);
  EXPECT_NEAR(across, sigma, 0.4);
  if (streak) {
    EXPECT_NEAR(along, std::sqrt(meanSquare - mean * mean + sigma * sigma), 0.8);
    EXPECT_GT(along, 2.5 * across);
  } else {
    EXPECT_NEAR(along, across, 0.3);
  }
  // The truth says the same.
  const Sky::FrameTruth& truth = rig->sky->lastTruth();
  EXPECT_NEAR(pulse.axis == 1 ? truth.pointing.y : truth.pointing.x, mean, 0.05);
  EXPECT_EQ(truth.subSteps, pulse.subStepMs > 0.0 ? 200 : 1);  // 20 ms steps, or one
}

INSTANTIATE_TEST_SUITE_P(Pulses, GuidePulseInAnExposure,
                         ::testing::Values(Pulse{"RightAscension", 0, 20.0},
                                           Pulse{"Declination", 1, 20.0},
                                           Pulse{"NoPulse", -1, 20.0}, Pulse{"DrawnOnce", 0, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
