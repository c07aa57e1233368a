// SPDX-License-Identifier: GPL-3.0-or-later
// What a correction becomes on INDI: one timed pulse per axis with a magnitude above 0,
// magnitude x 1000 / 63 ms, West/North for direction bit 1, the reversals flipping it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "indi/indi_mount_output.h"

namespace astreval {
namespace {

struct Duration {
  const char* name;
  int magnitude;
  int ms;
};

class PulseDuration : public ::testing::TestWithParam<Duration> {};

TEST_P(PulseDuration, IsTheMagnitudeIn63rdsOfASecondRounded) {
  EXPECT_EQ(IndiMountOutput::pulseMs(GetParam().magnitude), GetParam().ms);
}

// 1000 / 63 = 15.873: 1 -> 15.87, 2 -> 31.75, 32 -> 507.94, 62 -> 984.13.
INSTANTIATE_TEST_SUITE_P(Magnitudes, PulseDuration,
                         ::testing::Values(Duration{"Zero", 0, 0}, Duration{"One", 1, 16},
                                           Duration{"Two", 2, 32}, Duration{"Half", 32, 508},
                                           Duration{"AlmostAll", 62, 984},
                                           Duration{"Full", 63, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Offsets in pixels, reversals, and the pulses expected: property, then W/N and E/S in ms.
struct Expected {
  const char* property;
  double first;   // TIMED_GUIDE_W or TIMED_GUIDE_N
  double second;  // TIMED_GUIDE_E or TIMED_GUIDE_S
};
struct PulseCase {
  const char* name;
  int dX, dY;
  bool invertRa, invertDec;
  std::vector<Expected> pulses;
};

class PulseRequests : public ::testing::TestWithParam<PulseCase> {};

TEST_P(PulseRequests, FollowTheDirectionBitAndTheReversals) {
  const PulseCase& c = GetParam();
  const GuideParams params;  // 0.607 arcsec per pixel, 10 arcsec/s: 3.82 63rds per pixel
  const GuideCorrection correction =
      computeCorrection(static_cast<std::int16_t>(c.dX), static_cast<std::int16_t>(c.dY), params,
                        c.invertRa, c.invertDec);
  std::vector<IndiNumberRequest> requests;
  IndiMountOutput::pulsesFor("Mount", correction, requests);
  ASSERT_EQ(requests.size(), c.pulses.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const IndiNumberRequest& r = requests[i];
    const bool ra = std::string(c.pulses[i].property) == IndiMountOutput::kRaProperty;
    EXPECT_EQ(r.device, "Mount");
    EXPECT_EQ(r.property, c.pulses[i].property);
    using Values = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(
        r.values,
        (ra ? Values{{"TIMED_GUIDE_W", c.pulses[i].first}, {"TIMED_GUIDE_E", c.pulses[i].second}}
            : Values{{"TIMED_GUIDE_N", c.pulses[i].first}, {"TIMED_GUIDE_S", c.pulses[i].second}}));
  }
}

// 5 px: magnitude 19 (301.6 -> 302 ms); 10 px: 38 (603 ms); 20 px and more: 63 (1000 ms).
constexpr const char* kWE = IndiMountOutput::kRaProperty;
constexpr const char* kNS = IndiMountOutput::kDecProperty;
INSTANTIATE_TEST_SUITE_P(
    Corrections, PulseRequests,
    ::testing::Values(
        PulseCase{"StarLeftGoesWest", 5, 0, false, false, {{kWE, 302, 0}}},
        PulseCase{"StarRightGoesEast", -5, 0, false, false, {{kWE, 0, 302}}},
        PulseCase{"StarLeftReversedGoesEast", 5, 0, true, false, {{kWE, 0, 302}}},
        PulseCase{"StarRightReversedGoesWest", -5, 0, true, false, {{kWE, 302, 0}}},
        PulseCase{"StarAboveGoesNorth", 0, 10, false, false, {{kNS, 603, 0}}},
        PulseCase{"StarBelowGoesSouth", 0, -10, false, false, {{kNS, 0, 603}}},
        PulseCase{"StarAboveReversedGoesSouth", 0, 10, false, true, {{kNS, 0, 603}}},
        PulseCase{"StarBelowReversedGoesNorth", 0, -10, false, true, {{kNS, 603, 0}}},
        PulseCase{"RaReversalLeavesDecAlone", 5, 10, true, false, {{kWE, 0, 302}, {kNS, 603, 0}}},
        PulseCase{"BothAxesRightAscensionFirst",
                  -20,
                  -30,
                  false,
                  false,
                  {{kWE, 0, 1000}, {kNS, 0, 1000}}},
        PulseCase{"OnTheReferenceNothing", 0, 0, false, false, {}},
        PulseCase{"ZeroOnOneAxisSendsOnlyTheOther", 0, -5, true, true, {{kNS, 302, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A correction with no usable scale has magnitude 0 on both axes: no pulse at all.
TEST(PulseRequests, NoUsableScaleSendsNothing) {
  GuideParams params;
  params.raDriftSpeed = 0.0;
  params.decDriftSpeed = -1.0;
  std::vector<IndiNumberRequest> requests{IndiNumberRequest{"old", "old", {}}};
  IndiMountOutput::pulsesFor("Mount", computeCorrection(30, -30, params, false, false), requests);
  EXPECT_TRUE(requests.empty());
}

}  // namespace
}  // namespace astreval
