// SPDX-License-Identifier: GPL-3.0-or-later
// The guider without any window: the offsets of the positions in 16 bits, and the
// correction it returns is the one its mount output was given.
#include "guiding/guider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "guiding/guide_corrections.h"
#include "guiding/guide_params.h"
#include "tests/guiding/open_serial_line.h"
#include "tests/support/case_name.h"

namespace astreval {
namespace {

struct OffsetCase {
  std::int16_t referenceX, referenceY, starX, starY, windowLeft, windowTop;
  std::int16_t dX, dY;
};

class Offsets : public ::testing::TestWithParam<OffsetCase> {};

// Reference minus star minus window origin, wrapped to 16 bits as the program always took
// them.
TEST_P(Offsets, AreTheReferenceLessTheStarInSixteenBits) {
  const OffsetCase& c = GetParam();
  const GuideOffsets o =
      guideOffsets(c.referenceX, c.referenceY, c.starX, c.starY, c.windowLeft, c.windowTop);
  EXPECT_EQ(o.dX, c.dX);
  EXPECT_EQ(o.dY, c.dY);
}

INSTANTIATE_TEST_SUITE_P(Positions, Offsets,
                         ::testing::Values(OffsetCase{172, 105, 50, 40, 110, 70, 12, -5},
                                           OffsetCase{160, 120, 50, 50, 110, 70, 0, 0},
                                           OffsetCase{32767, 0, -1, 0, 0, 0, -32768, 0},
                                           OffsetCase{-32768, 0, 0, 1, 0, 0, -32768, -1},
                                           OffsetCase{0, -32768, 0, 0, 0, 1, 0, 32767}),
                         [](const auto& info) {
                           const OffsetCase& c = info.param;
                           return testing::caseNameOf("dX", c.dX, "dY", c.dY);
                         });

// Keeps what it was given, and says each motion lasts `motion`.
class KeptCorrections final : public MountOutput {
 public:
  std::chrono::milliseconds send(const GuideCorrection& correction) override {
    sent.push_back(correction);
    return motion;
  }
  std::vector<GuideCorrection> sent;
  std::chrono::milliseconds motion{0};
};

class GuiderTest : public testing::OpenSerialLine {};

TEST_F(GuiderTest, SendsEachCorrectionOnceAndReturnsWhatItSent) {
  KeptCorrections output;
  Guider guider(output);
  EXPECT_FALSE(guider.lastCorrection().has_value());
  GuideParams params;
  const GuideCorrection first = guider.guide(GuideOffsets{12, -5}, params, false, false);
  params.raDriftSpeed = 0.0;  // no usable scale on X from here on
  const GuideCorrection second = guider.guide(GuideOffsets{-3, 7}, params, true, true);

  ASSERT_EQ(output.sent.size(), 2u);
  EXPECT_EQ(output.sent[0].bytes, first.bytes);
  EXPECT_EQ(output.sent[1].bytes, second.bytes);
  EXPECT_EQ(first.bytes, computeCorrection(12, -5, GuideParams{}, false, false).bytes);
  EXPECT_EQ(second.bytes, computeCorrection(-3, 7, params, true, true).bytes);
  EXPECT_EQ(first.ra.magnitude, 46);
  EXPECT_EQ(first.dec.magnitude, 19);
  EXPECT_EQ(second.ra.magnitude, 0);
  EXPECT_TRUE(second.ra.flagged);
  ASSERT_TRUE(guider.lastCorrection().has_value());
  EXPECT_EQ(guider.lastCorrection()->bytes, second.bytes);
  EXPECT_TRUE(pty_.readAvailable().empty());  // another output: the line stays quiet
}

}  // namespace
}  // namespace astreval
