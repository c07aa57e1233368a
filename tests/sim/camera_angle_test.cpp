// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated camera turned on the telescope, and mirrored: the telescope's motion on
// its axes as the frame shows it, and the options that set them.
#include <gtest/gtest.h>

#include <QStringList>
#include <cmath>

#include "sim/sim_options.h"

namespace astreval {
namespace {

struct ViewCase {
  double rotation;
  bool mirrored;
  Sky::Point axes;  // x West, y North
  Sky::Point frame;
};

class CameraAngle : public ::testing::TestWithParam<ViewCase> {};

TEST_P(CameraAngle, TurnsTheAxesClockwiseOnTheScreen) {
  SimOptions o;
  o.rotation = GetParam().rotation;
  o.mirrored = GetParam().mirrored;
  const Sky::Point p = o.cameraView(GetParam().axes);
  EXPECT_NEAR(p.x, GetParam().frame.x, 1e-12);
  EXPECT_NEAR(p.y, GetParam().frame.y, 1e-12);
  // Turned or mirrored, a motion keeps its length.
  EXPECT_NEAR(std::hypot(p.x, p.y), std::hypot(GetParam().axes.x, GetParam().axes.y), 1e-12);
}

const double kHalf = std::sqrt(0.5);
INSTANTIATE_TEST_SUITE_P(
    Angles, CameraAngle,
    ::testing::Values(ViewCase{0, false, {3, 2}, {3, 2}}, ViewCase{90, false, {1, 0}, {0, 1}},
                      ViewCase{90, false, {0, 1}, {-1, 0}}, ViewCase{180, false, {1, 2}, {-1, -2}},
                      ViewCase{270, false, {1, 0}, {0, -1}}, ViewCase{-90, false, {1, 0}, {0, -1}},
                      ViewCase{45, false, {1, 0}, {kHalf, kHalf}},
                      ViewCase{0, true, {1, 1}, {1, -1}}, ViewCase{90, true, {0, 1}, {1, 0}}));

TEST(CameraAngleOptions, RotationAndFlipFromTheCommandLine) {
  const SimOptionsParse ok = parseSimOptions(QStringList{"--sim-rotation=135", "--sim-flip"});
  ASSERT_TRUE(ok.error.isEmpty()) << ok.error.toStdString();
  EXPECT_EQ(ok.options.rotation, 135.0);
  EXPECT_TRUE(ok.options.mirrored);
  const SimOptionsParse unturned = parseSimOptions(QStringList{});
  EXPECT_EQ(unturned.options.rotation, 0.0);
  EXPECT_FALSE(unturned.options.mirrored);
  for (const char* bad : {"--sim-rotation=400", "--sim-rotation=ninety", "--sim-flip=yes"})
    EXPECT_FALSE(parseSimOptions(QStringList{bad}).error.isEmpty()) << bad;
}

}  // namespace
}  // namespace astreval
