// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "view/exposure.h"
#include "view/screen_placement.h"

namespace astreval {
namespace {

struct CodeRow {
  std::uint16_t code;
  std::uint16_t value;
};

// Codes 96 to 111 map to values in uneven steps: 96 gives 1, 97 already gives 48 and 104 gives 96.
// From 112 up code and value are equal, so the rows for 111 and 112 pin both sides of the switch.
TEST(ExposureValue, TableBelow112ThenIdentity) {
  const CodeRow rows[] = {{96, 1},    {97, 48},   {100, 80},  {104, 96},  {110, 108},
                          {111, 110}, {112, 112}, {170, 170}, {328, 328}, {500, 500}};
  for (const CodeRow& row : rows) {
    EXPECT_EQ(exposureValueOf(row.code), row.value) << "code " << row.code;
  }
}

struct TimingRow {
  std::uint16_t value;
  double timeMs;
  int periodMs;
};

TEST(ExposureTiming, FormulaAndTimerPeriod) {
  const TimingRow rows[] = {
      {211, 398.39, 388},   {232, 988.99, 979},     {248, 1977.66, 1968},
      {264, 3954.99, 3945}, {328, 63275.51, 63266},
  };
  for (const TimingRow& row : rows) {
    const double t = exposureTimeOf(row.value);
    EXPECT_NEAR(t, row.timeMs, 0.01) << "v " << row.value;
    // The period is the rounded time less 10 ms: 988.99 rounds to 989 and gives 979, where
    // truncating would give 978.
    EXPECT_EQ(longExposurePeriod(t), row.periodMs) << "v " << row.value;
  }
  EXPECT_NEAR(exposureTimeOf(210), 381.52, 0.01);
  // One code further the period would no longer fit the 16-bit timer count.
  EXPECT_GT(std::lround(exposureTimeOf(kMaxExposureCode + 1)) - 10, 0xFFFF);
  // The period stops at the largest 16-bit count; wrapping round would leave a small number and a
  // timer that fires far too early.
  EXPECT_EQ(longExposurePeriod(exposureTimeOf(kMaxExposureCode + 1)), 0xFFFF);
  EXPECT_NEAR(power(2.0, 10.0), 1024.0, 1e-9);
}

struct TextRow {
  std::uint16_t code;
  const char* text;
};

TEST(ExposureText, FractionBelow200MsThenSeconds) {
  const TextRow rows[] = {{96, "1/2534.5s"}, {170, "1/14.8s"}, {195, "1/5.0s"}, {196, "0.21s"},
                          {232, "0.99s"},    {248, "1.98s"},   {264, "3.95s"}};
  for (const TextRow& row : rows) {
    // The text is made from a value, not a code, so the code is converted first. Codes 195 and 196
    // sit on either side of the change from fraction to seconds.
    EXPECT_EQ(exposureText(exposureValueOf(row.code)).toStdString(), row.text)
        << "code " << row.code;
  }
  EXPECT_EQ(exposureText(0), exposureText(1));  // 0 counts as 1
}

TEST(ExposureCode, FileCodesBroughtIntoPanelRange) {
  EXPECT_EQ(clampExposureCode(0), 96);
  EXPECT_EQ(clampExposureCode(95), 96);
  EXPECT_EQ(clampExposureCode(96), 96);
  EXPECT_EQ(clampExposureCode(328), 328);
  EXPECT_EQ(clampExposureCode(329), 328);
  EXPECT_EQ(clampExposureCode(65535), 328);
}

struct PlacementRow {
  int width;
  int height;
  int left;
  int top;
};

TEST(ScreenPlacement, CentredWithTruncatingSigned16BitDivision) {
  // Each offset is half of what the screen has beyond 640 by 486: 800x600 gives 160 / 2 = 80 and
  // 114 / 2 = 57. Height 479 gives -7 / 2 = -3 and width 639 gives -1 / 2 = 0; an arithmetic right
  // shift would give -4 and -1.
  const PlacementRow rows[] = {{640, 480, 0, -3},     {800, 600, 80, 57}, {1024, 768, 192, 141},
                               {640, 479, 0, -3},     {639, 485, 0, 0},   {600, 400, -20, -43},
                               {1920, 1080, 640, 297}};
  for (const PlacementRow& row : rows) {
    const ScreenPlacement p = mainWindowPlacement(row.width, row.height);
    EXPECT_EQ(p.left, row.left) << row.width << "x" << row.height;
    EXPECT_EQ(p.top, row.top) << row.width << "x" << row.height;
  }
  // Sizes past the 16-bit range wrap as the arithmetic does: 66176 reads as 640.
  EXPECT_EQ(mainWindowPlacement(66176, 486).left, 0);
}

}  // namespace
}  // namespace astreval
