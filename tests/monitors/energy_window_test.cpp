// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitors/energy_window.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/case_name.h"
#include "ui/fonts.h"

namespace astreval {
namespace {

constexpr std::uint32_t kOrange = RGB(240, 176, 0);
constexpr int kXBase = 170;
constexpr int kYBase = 350;

// A bar of the width-2 pen at x = 2i covers columns 2i - 1 and 2i; column 2i belongs to
// that bar alone. The last bar's own column (100) lies outside the window: read 99.
int barColumn(int i) {
  return i == 50 ? 99 : 2 * i;
}

int barHeight(const QImage& image, int i, int base) {
  int h = 0;
  while (base - h >= 0 && image.pixel(barColumn(i), base - h) == kOrange) ++h;
  return h;
}

class EnergyWindowTest : public ::testing::Test {
 protected:
  static ProgramState startState() {
    ProgramState s;
    s.starX = 50;
    s.starY = 50;
    s.mainStartX = 80;  // the window reads these when it is made
    s.mainStartY = 57;
    return s;
  }

  // The star where it would give offsets (dx, dy): reference minus star, frame pixels.
  void offset(int dx, int dy) {
    state.referenceX = static_cast<std::int16_t>(state.windowLeft + state.starX + dx);
    state.referenceY = static_cast<std::int16_t>(state.windowTop + state.starY + dy);
  }

  // Every bar of one graph: the listed (bin, height) pairs, all others empty.
  void expectBars(int base, const std::vector<std::pair<int, int>>& bars) {
    for (int i = 0; i < EnergyWindow::kBins; ++i) {
      int expected = 0;
      for (auto [bin, h] : bars)
        if (bin == i) expected = h;
      EXPECT_EQ(barHeight(window.surface(), i, base), expected)
          << "bar " << i << " on row " << base;
    }
  }

  ProgramState state = startState();
  TestTickClock clock{1000};
  QWidget main;
  EnergyWindow window{&main, state, clock};
};

TEST_F(EnergyWindowTest, IsAHiddenCaptionedPopUpAgainstTheMainWindow) {
  EXPECT_TRUE(window.isWindow());
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Energie"));
  EXPECT_TRUE(window.windowFlags() & Qt::Tool);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowTitleHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(window.minimumSize(), QSize(100, 486));
  EXPECT_EQ(window.maximumSize(), QSize(100, 486));
  EXPECT_EQ(window.pos(), QPoint(80 + 541, 57));

  main.show();
  EXPECT_FALSE(window.isVisible());  // only tracking shows it
  window.attachTo(200, 30);
  EXPECT_EQ(window.pos(), QPoint(740, 30));

  QPushButton* reset = window.resetButton();
  EXPECT_EQ(reset->text(), QStringLiteral("Reset"));
  EXPECT_EQ(reset->geometry(), QRect(10, 415, 80, 20));
  EXPECT_FALSE(reset->isDefault());
  EXPECT_FALSE(reset->autoDefault());
  EXPECT_EQ(reset->property("controlId").toInt(), 700);

  window.surface().fill(Qt::white);
  window.exposeNow();  // painting blackens the whole client area
  EXPECT_EQ(window.surface().size(), QSize(100, 486));
  EXPECT_EQ(window.surface().convertToFormat(QImage::Format_RGB32), [] {
    QImage black(100, 486, QImage::Format_RGB32);
    black.fill(Qt::black);
    return black;
  }());
  main.hide();
}

struct FirstStep {
  int dx, dy;
  int xBin, yBin;  // the bar besides the centre one at full height, -1 for none
};

void PrintTo(const FirstStep& c, std::ostream* os) {
  *os << "dx " << c.dx << ", dy " << c.dy;
}

class EnergyFirstStep : public EnergyWindowTest, public ::testing::WithParamInterface<FirstStep> {};

TEST_P(EnergyFirstStep, CountsTheOffsetBesideTheCentre) {
  const FirstStep c = GetParam();
  window.ResetPlot();
  offset(c.dx, c.dy);
  window.PlotStep();

  // A bin of -1 stands for the centre, which is there anyway.
  expectBars(kXBase, {{25, 150}, {c.xBin, 150}});
  expectBars(kYBase, {{25, 150}, {c.yBin, 150}});
  int counted = 0;
  for (std::uint16_t b : window.xBins()) counted += b;
  EXPECT_EQ(counted, c.xBin < 0 ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Offsets, EnergyFirstStep,
                         ::testing::Values(FirstStep{0, 0, 25, 25},  // one bar, counted twice
                                           FirstStep{3, -7, 28, 18},
                                           FirstStep{25, -25, 50, 0},  // the range's ends
                                           FirstStep{-25, 25, 0, 50},
                                           FirstStep{26, -26, -1, -1},  // outside: not counted
                                           FirstStep{-26, 26, -1, -1}),
                         [](const auto& info) {
                           return testing::caseNameOf("dx", info.param.dx, "dy", info.param.dy);
                         });

TEST_F(EnergyWindowTest, BarsScaleToTheTallest) {
  offset(5, 0);
  window.PlotStep();
  window.PlotStep();  // bin 30: 2, centre 1
  offset(0, 0);
  window.PlotStep();
  window.PlotStep();
  window.PlotStep();  // centre 4
  offset(-6, 0);
  window.PlotStep();  // bin 19: 1 of 4, 37.5 pixels rounded away from zero
  expectBars(kXBase, {{25, 150}, {30, 75}, {19, 38}});
  expectBars(kYBase, {{25, 150}});
}

TEST_F(EnergyWindowTest, ACounterStopsAtItsLargestValue) {
  offset(0, 0);
  for (int step = 0; step < 65535; ++step) window.PlotStep();  // 1 + 65535 counts
  EXPECT_EQ(window.xBins()[25], 65535);
  offset(1, 0);
  window.PlotStep();
  // Wrapped to 0 the commonest offset would vanish behind the single count beside it.
  expectBars(kXBase, {{25, 150}, {26, 0}});
  EXPECT_EQ(window.xBins()[26], 1);
}

TEST_F(EnergyWindowTest, ResetShowsOnlyAtTheNextStepAndSparesTheButtonBand) {
  offset(3, 4);
  clock.advance(65000);
  window.PlotStep();
  const QImage before = window.surface().copy();

  window.resetButton()->click();
  EXPECT_EQ(window.xBins()[28], 0);
  EXPECT_EQ(window.xBins()[25], 1);
  EXPECT_EQ(window.surface(), before);

  window.surface().fill(Qt::white);
  offset(0, 0);
  window.PlotStep();
  expectBars(kXBase, {{25, 150}});
  expectBars(kYBase, {{25, 150}});
  const QImage& s = window.surface();
  for (int y = 0; y < 486; ++y) {
    const bool copied = y < 355 || (y >= 435 && y < 455);
    EXPECT_EQ(s.pixel(0, y) == RGB(255, 255, 255), !copied) << "row " << y;
  }
}

struct TimeCase {
  std::uint32_t start;    // clock at the reset, ms
  std::uint32_t elapsed;  // ms
  const char* hours;
  const char* minutes;
  const char* seconds;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.elapsed << " ms from " << c.start;
}

class EnergyTime : public EnergyWindowTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(EnergyTime, ShowsTheTimeSinceTheReset) {
  const TimeCase c = GetParam();
  clock.set(c.start);
  window.ResetPlot();
  clock.advance(c.elapsed);
  window.PlotStep();

  // What the three fields must look like: the same font and colours on black.
  QImage expected(100, 20, QImage::Format_RGB32);
  expected.fill(Qt::black);
  {
    DeviceContext dc(expected);
    const std::optional<QFont> font = LoadNamedFont(6, QStringLiteral("MS Sans Serif"));
    dc.SelectFont(font ? &*font : nullptr);
    dc.SetBkColor(kBlack);
    dc.SetTextColor(kMonitorColor);
    dc.TextOut(10, 5, QString::fromUtf8(c.hours));
    dc.TextOut(40, 5, QString::fromUtf8(c.minutes));
    dc.TextOut(70, 5, QString::fromUtf8(c.seconds));
  }
  const QImage shown = window.surface().copy(0, 435, 100, 20);
  EXPECT_EQ(shown, expected);
  int lit = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 100; ++x) lit += shown.pixel(x, y) == kOrange;
  EXPECT_GT(lit, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Elapsed, EnergyTime,
    ::testing::Values(TimeCase{1000, 3907000, " 1h", " 5mn", " 7s"},  // 1 h 5 min 7 s
                      TimeCase{0, 999, " 0h", " 0mn", " 0s"},         // whole seconds only
                      TimeCase{5, 99 * 3600000u + 59 * 60000 + 59999, "99h", "59mn", "59s"},
                      TimeCase{0, 123 * 3600000u + 4 * 60000 + 5000, "123", " 4mn", " 5s"},
                      TimeCase{0xfffff000u, 10000, " 0h", " 0mn", "10s"}),  // tick wrap
    [](const auto& info) {
      return testing::caseNameOf(info.param.elapsed, "ms_From", info.param.start);
    });

}  // namespace
}  // namespace astreval
