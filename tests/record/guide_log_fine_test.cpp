// SPDX-License-Identifier: GPL-3.0-or-later
// The guide log of the fine mode: sub-pixel offsets, the fine measurement's mass and SNR
// in their columns, and the fine lost-star rule's codes on DROP rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "guiding/fine_control.h"
#include "platform/error_report.h"
#include "record/guide_log.h"
#include "tests/record/hand_frame.h"
#include "tests/support/guide_log_rows.h"
#include "tests/support/scratch_dir.h"

namespace astreval {
namespace {

using astreval::testing::guideLogRows;

FineFrame fineFrame(double dX, double dY, double mass, double snr, FineLoss loss) {
  FineFrame f;
  f.measurement.found = loss != FineLoss::NoStar;
  f.measurement.mass = mass;
  f.measurement.snr = snr;
  f.dX = dX;
  f.dY = dY;
  f.loss = loss;
  return f;
}

struct FineRow {
  double dX, dY;  // reference - star, frame pixels
  bool invertRa, invertDec;
};

class GuideLogFine : public ::testing::TestWithParam<FineRow> {};

// dx, dy and the raw distances carry the sub-pixel offsets, signed as the whole-pixel rows
// sign theirs; StarMass and SNR are the fine measurement's; the RMS is of the sub-pixel
// distances.
TEST_P(GuideLogFine, RowsCarryTheSubPixelsMassAndSnr) {
  const FineRow& c = GetParam();
  testing::ScratchDir dir;
  const std::string path = (dir.path() / "guide.txt").string();
  std::FILE* errors = std::tmpfile();
  testing::HandFrame hand;
  FineSettings settings;
  settings.raAggressiveness = 0.7;  // enough for a pulse of the smallest offset's row
  FineControl control(settings);
  const GuideCorrection sent =
      control.correct(FineOffsets{c.dX, c.dY}, hand.params, c.invertRa, c.invertDec);
  const FineFrame fine = fineFrame(c.dX, c.dY, 1234.4, 37.26, FineLoss::None);
  GuideLog log(path, "astreval", "1.10", ErrorReport("astreval", errors));
  log.trackingStarted(hand.shown(0, nullptr));
  ShownFrame shown = hand.shown(1000, &sent, 40, false, c.invertRa, c.invertDec);
  shown.fine = &fine;
  log.frameShown(shown);
  log.trackingStopped(2000);
  log.flush();
  const auto rows = guideLogRows(path);
  ASSERT_EQ(rows.size(), 1u);
  const auto& f = rows[0];
  ASSERT_EQ(f.size(), 18u);
  EXPECT_NEAR(std::stod(f[3]), -c.dX, 0.0005);
  EXPECT_NEAR(std::stod(f[4]), -c.dY, 0.0005);
  const double ra = c.invertRa ? -c.dX : c.dX;
  const double dec = -(c.invertDec ? -c.dY : c.dY);
  EXPECT_NEAR(std::stod(f[5]), ra, 0.0005);
  EXPECT_NEAR(std::stod(f[6]), dec, 0.0005);
  EXPECT_EQ(f[15], "1234");
  EXPECT_EQ(f[16], "37.3");
  EXPECT_EQ(f[17], "0");
  ASSERT_GT(sent.ra.magnitude, 0);
  EXPECT_EQ(f[10], sent.ra.direction ? "W" : "E");
  EXPECT_EQ(std::stod(f[7]) > 0, ra > 0);
  ASSERT_TRUE(log.lastRms().has_value());
  EXPECT_NEAR(log.lastRms()->raPx, std::fabs(c.dX), 1e-9);
  EXPECT_NEAR(log.lastRms()->decPx, std::fabs(c.dY), 1e-9);
  std::fclose(errors);
}

INSTANTIATE_TEST_SUITE_P(Offsets, GuideLogFine,
                         ::testing::Values(FineRow{0.437, -0.25, false, false},
                                           FineRow{-1.615, 2.004, false, false},
                                           FineRow{2.5, 0.75, true, false},
                                           FineRow{-0.3, -3.125, true, true}),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// A star the fine rule set aside: a DROP row with its code and description, its mass and
// SNR, and no distances; the RMS leaves it out.
TEST(GuideLogFine, DropRowsCarryTheFineRulesCode) {
  for (const FineLoss loss :
       {FineLoss::NoStar, FineLoss::LowSnr, FineLoss::MassChange, FineLoss::AtEdge}) {
    testing::ScratchDir dir;
    const std::string path = (dir.path() / "guide.txt").string();
    std::FILE* errors = std::tmpfile();
    testing::HandFrame hand;
    FineControl control;
    const GuideCorrection held = control.correct(FineOffsets{}, hand.params, false, false);
    const FineFrame fine = fineFrame(0.0, 0.0, 80.0, 3.5, loss);
    const FineFrame good = fineFrame(0.5, 0.0, 1000.0, 40.0, FineLoss::None);
    const GuideCorrection sent = control.correct(FineOffsets{0.5, 0.0}, hand.params, false, false);
    GuideLog log(path, "astreval", "1.10", ErrorReport("astreval", errors));
    log.trackingStarted(hand.shown(0, nullptr));
    ShownFrame lost = hand.shown(1000, &held, 40, true);
    lost.fine = &fine;
    log.frameShown(lost);
    ShownFrame back = hand.shown(2000, &sent, 40, false);
    back.fine = &good;
    log.frameShown(back);
    log.trackingStopped(3000);
    log.flush();
    const auto rows = guideLogRows(path);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 19u);
    EXPECT_EQ(rows[0][2], "DROP");
    EXPECT_EQ(rows[0][3], "");
    EXPECT_EQ(rows[0][15], "80");
    EXPECT_EQ(rows[0][16], "3.5");
    EXPECT_EQ(rows[0][17], std::to_string(fineLossCode(loss)));
    EXPECT_EQ(rows[0][18], fineLossText(loss));
    EXPECT_EQ(rows[1][2], "Mount");
    ASSERT_TRUE(log.lastRms().has_value());
    EXPECT_EQ(log.lastRms()->frames, 1);
    EXPECT_NEAR(log.lastRms()->raPx, 0.5, 1e-9);
    std::fclose(errors);
  }
}

}  // namespace
}  // namespace astreval
