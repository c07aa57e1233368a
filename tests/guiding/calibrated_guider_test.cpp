// SPDX-License-Identifier: GPL-3.0-or-later
// The guider with and without a calibration, on a real serial line (a pseudo-terminal):
// the bytes that reach the far end.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "guiding/calibration.h"
#include "guiding/fine_control.h"
#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/serial_mount_output.h"
#include "tests/guiding/open_serial_line.h"

namespace astreval {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const GuideCorrection& c) {
  return Bytes(c.bytes.begin(), c.bytes.end());
}

class CalibratedGuider : public testing::OpenSerialLine {};

// The camera turned a quarter: columns along declination. The calibrated bytes on the
// line are those of the offsets written in the measured axes; cleared, the line carries
// the uncalibrated bytes again, reversal switches and all.
TEST_F(CalibratedGuider, SendsTheMeasuredAxesAndGoesBackToThePlainBytesWhenCleared) {
  SerialMountOutput output(*link_);
  Guider guider(output);
  Calibration turned;
  turned.westY = 16.0;    // West moves the star down the rows
  turned.northX = -16.0;  // North toward smaller columns
  const GuideParams params;

  guider.setCalibration(turned);
  const GuideCorrection calibrated = guider.guide(GuideOffsets{8, -4}, params, true, false);
  // 8 px along -North: South 0.5 s (32); -4 px along West: East 0.25 s (16).
  EXPECT_EQ(calibrated.dec.magnitude, 32);
  EXPECT_EQ(calibrated.dec.direction, 0);
  EXPECT_EQ(calibrated.ra.magnitude, 16);
  EXPECT_EQ(calibrated.ra.direction, 0);
  EXPECT_EQ(pty_.readAvailable(), (Bytes{64, 1, 130, 3}));

  guider.setCalibration(std::nullopt);
  const GuideCorrection plain = guider.guide(GuideOffsets{8, -4}, params, true, false);
  EXPECT_EQ(bytesOf(plain), bytesOf(computeCorrection(8, -4, params, true, false)));
  EXPECT_EQ(pty_.readAvailable(), bytesOf(plain));
}

// The fine mode's correction goes through the calibration as well: with the camera turned
// a quarter, a star 8 px right of the reference is a declination error, not one in right
// ascension.
TEST_F(CalibratedGuider, TheFineModeUsesTheMeasuredAxesToo) {
  SerialMountOutput output(*link_);
  Guider guider(output);
  Calibration turned;
  turned.westY = 16.0;
  turned.northX = -16.0;
  guider.setCalibration(turned);
  const GuideCorrection k = guider.guideFine(FineOffsets{8.0, 0.0}, GuideParams{}, true, true);
  EXPECT_EQ(k.ra.magnitude, 0);
  EXPECT_GT(k.dec.magnitude, 0);
  EXPECT_EQ(k.dec.direction, 0);  // South
  EXPECT_EQ(pty_.readAvailable(), bytesOf(k));
  // Cleared, the fine control is on the parameters' speeds and the switches again.
  guider.setCalibration(std::nullopt);
  const GuideCorrection plain = guider.guideFine(FineOffsets{8.0, 0.0}, GuideParams{}, true, true);
  EXPECT_GT(plain.ra.magnitude, 0);
  EXPECT_EQ(plain.dec.magnitude, 0);
}

// The play the calibration measured reaches the fine control (which takes it only when its
// settings ask); cleared, the control knows of none.
TEST_F(CalibratedGuider, TheFineModeIsGivenTheCalibrationsPlay) {
  SerialMountOutput output(*link_);
  Guider guider(output);
  FineSettings s;
  s.useCalibratedPlay = true;
  guider.fineControl().setSettings(s);
  Calibration c;
  c.westX = 16.0;
  c.northY = 16.0;
  c.backlashMs = 1500.0;
  guider.setCalibration(c);
  guider.guideFine(FineOffsets{0.0, 2.0}, GuideParams{}, false, false);
  EXPECT_NEAR(guider.fineControl().decPlay(), 1.5 * 63.0, 1e-9);
  guider.setCalibration(std::nullopt);
  guider.guideFine(FineOffsets{0.0, 2.0}, GuideParams{}, false, false);
  EXPECT_EQ(guider.fineControl().decPlay(), 0.0);
}

struct PulseCase {
  CalibrationPulse pulse;
  Bytes line;
  std::int32_t atLeastMs;  // the waits between groups, on the clock
};

class CalibrationPulseOnTheLine : public ::testing::TestWithParam<PulseCase> {};

TEST_P(CalibrationPulseOnTheLine, GoesAsGroupsOfAtMostOneSecondEachWaitedOut) {
  testing::PtyPair pty;
  TestTickClock clock{1000};
  RecordingMessageBoxes boxes;
  ComPortMap ports;
  ports.map(1, pty.slavePath());
  SerialLink link(clock, boxes, ports);
  link.openComPort(1, 9600);
  SerialMountOutput output(link);
  Guider guider(output);
  const std::uint32_t t0 = clock.GetTickCount();
  const std::vector<GuideCorrection> groups = guider.pulse(GetParam().pulse, clock);
  const std::int32_t took = elapsedTicks(clock.GetTickCount(), t0);
  EXPECT_EQ(pty.readAvailable(), GetParam().line);
  EXPECT_GE(took, GetParam().atLeastMs);
  // The last group is not waited out: the cycle's next frame does that.
  EXPECT_LT(took, GetParam().atLeastMs + 100);
  EXPECT_EQ(groups.size(), GetParam().line.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Pulses, CalibrationPulseOnTheLine,
    ::testing::Values(
        PulseCase{{GuideDirection::West, 32}, {129, 0, 3, 2}, 0},
        PulseCase{{GuideDirection::North, 100}, {1, 0, 255, 2, 1, 0, 151, 2}, 1000},
        PulseCase{{GuideDirection::East, 126}, {252, 1, 3, 2, 252, 1, 3, 2}, 1000},
        PulseCase{{GuideDirection::South, 189}, {1, 0, 254, 3, 1, 0, 254, 3, 1, 0, 254, 3}, 2000}),
    [](const auto& info) {
      return std::string(directionName(info.param.pulse.direction)) +
             std::to_string(info.param.pulse.sixtyThirds);
    });

}  // namespace
}  // namespace astreval
