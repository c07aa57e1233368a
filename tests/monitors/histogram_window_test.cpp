// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitors/histogram_window.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "measure/measure_star.h"
#include "state/program_state.h"
#include "tests/support/case_name.h"
#include "ui/device_context.h"
#include "ui/fonts.h"

namespace astreval {
namespace {

constexpr std::uint32_t kOrange = RGB(240, 176, 0);
constexpr std::uint32_t kMarker = RGB(240, 240, 0);
constexpr std::uint32_t kRed = RGB(240, 0, 0);
constexpr std::uint32_t kLightGrey = RGB(240, 240, 240);

std::uint32_t at(const QImage& image, int x, int y) {
  return image.pixel(x, y);
}

// Pixels of `color` in column x from row `base` upward, until the first other pixel.
int heightUp(const QImage& image, int x, int base, std::uint32_t color) {
  int h = 0;
  while (base - h >= 0 && at(image, x, base - h) == color) ++h;
  return h;
}

// Pixels of `color` in row y from column `start` rightward, until the first other pixel.
int lengthRight(const QImage& image, int start, int y, std::uint32_t color) {
  int n = 0;
  while (start + n < image.width() && at(image, start + n, y) == color) ++n;
  return n;
}

int countIn(const QImage& image, const QRect& area, std::uint32_t color) {
  int n = 0;
  const QRect clipped = area.intersected(image.rect());
  for (int y = clipped.top(); y <= clipped.bottom(); ++y)
    for (int x = clipped.left(); x <= clipped.right(); ++x) n += at(image, x, y) == color;
  return n;
}

class HistogramWindowTest : public ::testing::Test {
 protected:
  ProgramState state;
  MeasureCounters counters;
  QWidget main;
  HistogramWindow window{&main, state, counters};
  const QImage& surface() const { return window.surface(); }
};

TEST_F(HistogramWindowTest, HistogramBarsStandOnASquareRootScale) {
  // Counters are read as unsigned: 40000 is the largest although its signed word is negative.
  counters.histogram[5] = static_cast<std::int16_t>(40000);
  counters.histogram[20] = 10000;  // a quarter of the largest: half the height
  counters.histogram[30] = 100;    // sqrt(100) * 90 / 200 = 4.5, rounded away from zero
  counters.histogram[63] = 1;      // 0.45 rounds to nothing
  window.Plot();

  for (int level = 0; level < 64; ++level) {
    const int expected = level == 5 ? 90 : level == 20 ? 45 : level == 30 ? 5 : 0;
    EXPECT_EQ(heightUp(surface(), 3 * level + 10, 120, kOrange), expected) << "level " << level;
  }
  EXPECT_NE(at(surface(), 3 * 5 + 10, 120 - 90), kOrange);  // the bar ends where it should
}

TEST_F(HistogramWindowTest, ProfilesStandOnALinearScale) {
  counters.columnProfile[0] = static_cast<std::int16_t>(50000);
  counters.columnProfile[40] = 25000;  // half the largest: 45 pixels
  counters.columnProfile[99] = 1;      // 0.0018 pixels: nothing
  counters.rowProfile[10] = 4;
  counters.rowProfile[11] = 2;   // 45 pixels
  counters.rowProfile[100] = 1;  // 22.5, rounded away from zero
  window.exposeNow();            // painting redraws from the counters as Plot does

  for (int i = 0; i <= 100; ++i) {
    const int column = i == 0 ? 90 : i == 40 ? 45 : 0;
    EXPECT_EQ(heightUp(surface(), 105 + i, 231, kRed), column) << "column " << i;
    const int row = i == 10 ? 90 : i == 11 ? 45 : i == 100 ? 23 : 0;
    EXPECT_EQ(lengthRight(surface(), 5, 131 + i, kRed), row) << "row " << i;
  }
}

struct MarkerCase {
  bool manual;
  int threshold;
  int maxLevel;
  int x;  // where the "^" starts
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
  *os << (c.manual ? "manual " : "automatic ") << c.threshold << ", max " << c.maxLevel;
}

class HistogramMarker : public HistogramWindowTest,
                        public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(HistogramMarker, StandsUnderTheThresholdBar) {
  const MarkerCase c = GetParam();
  state.manualThresholdOn = c.manual;
  state.manualThreshold = static_cast<std::int8_t>(c.threshold);
  state.maxLevel = static_cast<std::uint8_t>(c.maxLevel);
  window.Plot();

  const QFont font = LoadNamedFont(6, QStringLiteral("MS Sans Serif")).value_or(QFont());
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QStringLiteral("^"));
  const QRect band(0, 121, surface().width(), metrics.height());
  const QRect cell(c.x, 121, width, metrics.height());
  const int inCell = countIn(surface(), cell, kMarker);
  EXPECT_EQ(countIn(surface(), band, kMarker), inCell) << "marker pixels outside its cell";
  if (c.x >= 0) {
    EXPECT_GT(inCell, 0);
  }
  if (c.x + width <= 0) {
    EXPECT_EQ(inCell, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, HistogramMarker,
    ::testing::Values(MarkerCase{true, 63, 0, 196},    // manual threshold at the top level
                      MarkerCase{true, 0, 50, 7},      // manual wins over the automatic one
                      MarkerCase{false, 32, 40, 112},  // automatic: brightest level - 5
                      MarkerCase{false, 32, 4, 4},     // level -1: left of the first bar
                      MarkerCase{false, 32, 2, -2},    // partly outside the window
                      MarkerCase{false, 32, 0, -8}),   // wholly outside
    [](const auto& info) {
      const MarkerCase& c = info.param;
      return testing::caseNameOf(c.manual ? "Manual" : "Automatic", c.threshold, "Max", c.maxLevel);
    });

TEST_F(HistogramWindowTest, EmptyPlotShowsBaseLinesAndTexts) {
  EXPECT_EQ(window.pos(), QPoint(325, 220));
  EXPECT_EQ(window.size(), QSize(210, 242));
  EXPECT_EQ(surface().size(), QSize(208, 240));  // inside the one-pixel frame
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Histogramme"));

  state.maxLevel = 37;
  state.starPixels = -1;  // shown as the signed count it is
  main.show();            // showing exposes the window, which plots
  EXPECT_EQ(lengthRight(surface(), 105, 232, kLightGrey), 100);  // 105..204
  EXPECT_EQ(heightUp(surface(), 4, 230, kLightGrey), 100);       // 131..230
  EXPECT_NE(at(surface(), 4, 231), kLightGrey);

  // Every counter is zero: no bar, no profile line.
  EXPECT_EQ(countIn(surface(), QRect(0, 20, 208, 101), kOrange), 0);
  EXPECT_EQ(countIn(surface(), surface().rect(), kRed), 0);

  // "max :", its number, "Polpulation :" and its number, each in its own place.
  const QFont font = LoadNamedFont(6, QStringLiteral("MS Sans Serif")).value_or(QFont());
  const QFontMetrics m(font);
  const int h = m.height();
  const struct {
    int x;
    QString text;
  } texts[] = {{15, QStringLiteral("max :")},
               {42, QStringLiteral("37")},
               {90, QStringLiteral("Polpulation :")},
               {150, QStringLiteral("-1")}};
  int total = 0;
  for (const auto& t : texts) {
    const int n = countIn(surface(), QRect(t.x, 3, m.horizontalAdvance(t.text), h), kOrange);
    EXPECT_GT(n, 0) << t.text.toStdString();
    total += n;
  }
  EXPECT_EQ(countIn(surface(), QRect(0, 0, 208, 3 + h), kOrange), total);
  main.hide();
}

// The numbers beside their labels, in "MS Sans Serif" and in the default font a system
// without it draws in: every pixel of each text as it looks drawn alone, none covered by
// the label drawn after it on its opaque background, none cut off by the window's edge.
struct TextsCase {
  const char* name;
  bool namedFace;  // "MS Sans Serif", else the device context's default font
  int maxLevel;
  int starPixels;
};

void PrintTo(const TextsCase& c, std::ostream* os) {
  *os << c.name;
}

class HistogramTexts : public ::testing::TestWithParam<TextsCase> {
 protected:
  // The orange pixels of `text` drawn alone, in the window's font, on black.
  int alone(const std::optional<QFont>& font, const QString& text) {
    QImage image(HistogramWindow::kWidth, HistogramWindow::kHeight, QImage::Format_RGB32);
    image.fill(kBlack);
    DeviceContext dc(image);
    dc.SetBkColor(kBlack);
    dc.SetTextColor(kOrange);
    dc.SelectFont(font ? &*font : nullptr);
    dc.TextOut(0, 3, text);
    return countIn(image, image.rect(), kOrange);
  }
  // Its cell as the window's device context lays it out.
  QSize extent(const std::optional<QFont>& font, const QString& text) {
    QImage image(1, 1, QImage::Format_RGB32);
    DeviceContext dc(image);
    dc.SelectFont(font ? &*font : nullptr);
    return dc.GetTextExtent(text);
  }
};

TEST_P(HistogramTexts, NumbersAreNotCoveredByTheirLabels) {
  const TextsCase c = GetParam();
  std::optional<QFont> font;
  if (c.namedFace) {
    font = LoadNamedFont(6, QStringLiteral("MS Sans Serif"));
    if (!font) GTEST_SKIP() << "MS Sans Serif is not installed";
  }
  ProgramState state;
  MeasureCounters counters;
  QWidget main;
  HistogramWindow window(&main, state, counters, font);
  state.maxLevel = static_cast<std::uint8_t>(c.maxLevel);
  state.starPixels = static_cast<std::int16_t>(c.starPixels);
  window.Plot();

  const QString maxText = QString::number(c.maxLevel);
  const QString pixelsText = QString::number(c.starPixels);
  const QString maxLabel = QStringLiteral("max :");
  const QString pixelsLabel = QStringLiteral("Polpulation :");
  const int h = extent(font, maxLabel).height();
  const QImage& surface = window.surface();

  // Each number whole, right of its label's cell and left of the next label.
  const int maxFrom = 15 + extent(font, maxLabel).width();
  EXPECT_EQ(countIn(surface, QRect(maxFrom, 3, 90 - maxFrom, h), kOrange), alone(font, maxText))
      << "max : " << c.maxLevel;
  const int pixelsFrom = 90 + extent(font, pixelsLabel).width();
  EXPECT_EQ(countIn(surface, QRect(pixelsFrom, 3, surface.width() - pixelsFrom, h), kOrange),
            alone(font, pixelsText))
      << "Polpulation : " << c.starPixels;
  // Nothing of any of the four texts lost along the top.
  EXPECT_EQ(countIn(surface, QRect(0, 0, surface.width(), 3 + h), kOrange),
            alone(font, maxLabel) + alone(font, pixelsLabel) + alone(font, maxText) +
                alone(font, pixelsText));
}

INSTANTIATE_TEST_SUITE_P(Faces, HistogramTexts,
                         ::testing::Values(TextsCase{"FallbackTwoDigits", false, 19, 42},
                                           TextsCase{"FallbackLargest", false, 255,
                                                     10201},  // 101 x 101 pixels
                                           TextsCase{"FallbackNegative", false, 0, -1},
                                           TextsCase{"NamedTwoDigits", true, 19, 42},
                                           TextsCase{"NamedLargest", true, 255, 10201}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace astreval
