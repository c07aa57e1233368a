// SPDX-License-Identifier: GPL-3.0-or-later
// A calibration pulse as the INDI mount output sends it: each group a timed pulse on its
// axis, West and North for the bit 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guiding/calibration.h"
#include "indi/indi_mount_output.h"

namespace astreval {
namespace {

struct Case {
  CalibrationPulse pulse;
  const char* property;
  const char* element;
  std::vector<double> ms;  // each group's pulse
};

class CalibrationPulseOverIndi : public ::testing::TestWithParam<Case> {};

TEST_P(CalibrationPulseOverIndi, IsTimedPulsesOnItsAxis) {
  const Case& c = GetParam();
  std::vector<double> sent;
  for (const GuideCorrection& group : pulseGroups(c.pulse)) {
    std::vector<IndiNumberRequest> requests;
    IndiMountOutput::pulsesFor("Telescope Simulator", group, requests);
    ASSERT_EQ(requests.size(), 1u);  // the other axis at 0 sends nothing
    EXPECT_EQ(requests[0].property, c.property);
    for (const auto& [element, value] : requests[0].values)
      if (element == c.element) sent.push_back(value);
  }
  EXPECT_EQ(sent, c.ms);
}

INSTANTIATE_TEST_SUITE_P(
    Pulses, CalibrationPulseOverIndi,
    ::testing::Values(
        Case{{GuideDirection::West, 32}, IndiMountOutput::kRaProperty, "TIMED_GUIDE_W", {508}},
        Case{{GuideDirection::East, 63}, IndiMountOutput::kRaProperty, "TIMED_GUIDE_E", {1000}},
        Case{{GuideDirection::North, 70},
             IndiMountOutput::kDecProperty,
             "TIMED_GUIDE_N",
             {1000, 111}},
        Case{{GuideDirection::South, 32}, IndiMountOutput::kDecProperty, "TIMED_GUIDE_S", {508}}),
    [](const auto& info) {
      return std::string(directionName(info.param.pulse.direction)) +
             std::to_string(info.param.pulse.sixtyThirds);
    });

}  // namespace
}  // namespace astreval
