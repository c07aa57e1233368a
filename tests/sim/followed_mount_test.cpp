// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in sky following an outside telescope: its motion since first seen, in pixels
// at the simulated camera's plate scale, West toward larger columns, North toward larger rows.
#include "sim/followed_mount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace astreval {
namespace {

struct Motion {
  const char* name;
  double ra0, dec0;  // hours, degrees
  double ra1, dec1;
  double x, y;  // pixels at 0.5 arcsec per pixel
};

class FollowedMotion : public ::testing::TestWithParam<Motion> {};

TEST_P(FollowedMotion, IsTheAxesMotionAtThePlateScale) {
  const Motion& m = GetParam();
  FollowedMount followed;
  EXPECT_FALSE(followed.following());
  EXPECT_EQ(followed.offset(0.5).x, 0.0);
  followed.setCoordinates(m.ra0, m.dec0);
  EXPECT_TRUE(followed.following());
  EXPECT_NEAR(followed.offset(0.5).x, 0.0, 1e-9);
  followed.setCoordinates(m.ra1, m.dec1);
  EXPECT_NEAR(followed.offset(0.5).x, m.x, 1e-6);
  EXPECT_NEAR(followed.offset(0.5).y, m.y, 1e-6);
}

// One second of right ascension is 15 arcsec: 30 pixels; 0.001 degree is 3.6 arcsec.
INSTANTIATE_TEST_SUITE_P(
    Motions, FollowedMotion,
    ::testing::Values(Motion{"WestIsRight", 10.0, 20.0, 10.0 - 1.0 / 3600, 20.0, 30.0, 0.0},
                      Motion{"EastIsLeft", 10.0, 20.0, 10.0 + 2.0 / 3600, 20.0, -60.0, 0.0},
                      Motion{"NorthIsDown", 10.0, 20.0, 10.0, 20.001, 0.0, 7.2},
                      Motion{"SouthIsUp", 10.0, -5.0, 10.0, -5.002, 0.0, -14.4},
                      Motion{"AcrossZeroHoursTheShortWay", 23.0 + 3599.0 / 3600, 0.0, 1.0 / 3600,
                             0.0, -60.0, 0.0},
                      Motion{"NearThePoleTheSameAsOnTheEquator", 3.0, 89.0, 3.0 - 1.0 / 3600, 89.0,
                             30.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FollowedMount, ARestartKeepsTheMotionAndTakesTheNextCoordinatesAsTheNewStart) {
  FollowedMount followed;
  followed.setCoordinates(10.0, 20.0);
  followed.setCoordinates(10.0, 20.001);  // 3.6 arcsec north
  followed.restart();                     // the driver restarts somewhere else entirely
  EXPECT_NEAR(followed.offset(0.5).y, 7.2, 1e-6);
  followed.setCoordinates(16.5, 90.0);
  EXPECT_NEAR(followed.offset(0.5).y, 7.2, 1e-6);
  followed.setCoordinates(16.5 - 1.0 / 3600, 89.999);  // then west and south from there
  EXPECT_NEAR(followed.offset(0.5).x, 30.0, 1e-6);
  EXPECT_NEAR(followed.offset(0.5).y, 0.0, 1e-6);
}

// A sync (or a slew to another field) between two readings: the motion so far stays, the
// jump itself moves nothing, and the motion from there is followed. Followed as motion, a
// sync from the pole to declination 20 threw the star 250,000 arcsec out of the frame.
TEST(FollowedMount, AJumpOfMoreThanADegreeIsANewStartNotAMotion) {
  FollowedMount followed;
  EXPECT_TRUE(followed.setCoordinates(5.0, 90.0));
  EXPECT_FALSE(followed.setCoordinates(5.0 - 1.0 / 3600, 90.0));  // 15 arcsec west
  EXPECT_NEAR(followed.offset(0.5).x, 30.0, 1e-6);
  EXPECT_TRUE(followed.setCoordinates(2.0, 20.0));  // synced
  EXPECT_NEAR(followed.offset(0.5).x, 30.0, 1e-6);
  EXPECT_NEAR(followed.offset(0.5).y, 0.0, 1e-6);
  EXPECT_FALSE(followed.setCoordinates(2.0, 20.001));  // then 3.6 arcsec north
  EXPECT_NEAR(followed.offset(0.5).y, 7.2, 1e-6);
  EXPECT_TRUE(followed.setCoordinates(2.0 + 4.1 / 60, 20.001));  // 1.025 degrees of RA
  EXPECT_NEAR(followed.offset(0.5).x, 30.0, 1e-6);
  EXPECT_FALSE(followed.setCoordinates(2.0 + 4.1 / 60, 20.9));  // 0.9 degrees: followed
  EXPECT_NEAR(followed.offset(0.5).y, 7.2 + 0.899 * 7200, 1e-6);
}

TEST(FollowedMount, NonFiniteCoordinatesAndScalesMoveNothing) {
  FollowedMount followed;
  followed.setCoordinates(10.0, 20.0);
  followed.setCoordinates(std::nan(""), 20.5);
  EXPECT_EQ(followed.offset(0.5).y, 0.0);
  followed.setCoordinates(10.0, 20.5);
  EXPECT_EQ(followed.offset(0.0).y, 0.0);
  EXPECT_EQ(followed.offset(std::nan("")).x, 0.0);
}

}  // namespace
}  // namespace astreval
