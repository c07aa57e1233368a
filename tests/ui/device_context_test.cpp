// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/device_context.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/gdi.h"
#include "tests/support/case_name.h"
#include "ui/fonts.h"

namespace astreval {
namespace {

using Pixel = std::pair<int, int>;  // x, y
using PixelSet = std::set<Pixel>;

// The tests compare these constants directly with QImage::pixel, which gives 0xffRRGGBB for
// Format_RGB32, so RGB has to yield that same layout with the top byte set.
constexpr std::uint32_t kWhite = RGB(255, 255, 255);
constexpr std::uint32_t kRed = RGB(255, 0, 0);
constexpr std::uint32_t kAmber = RGB(240, 176, 0);

QImage blankSurface(int width, int height, std::uint32_t color = kBlack) {
  // A new QImage has uninitialised pixels, so the fill is what gives a test a known background.
  // Format_RGB32 has no real alpha channel; pixel() reports it as 0xff.
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(static_cast<QRgb>(color));
  return image;
}

// A surface where every pixel differs from its neighbours, so that a misplaced copy shows.
QImage patternSurface(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    // Pixel (0, 0) comes out as RGB(0, 0, 0), so on this surface it cannot be told from black. On
    // surfaces wider than 36 pixels x * 7 exceeds 255, and the stored colour then depends on how
    // RGB narrows its arguments.
    for (int x = 0; x < width; ++x) image.setPixel(x, y, RGB(x * 7, y * 5, (x * 13) ^ (y * 3)));
  }
  return image;
}

std::uint32_t at(const QImage& image, int x, int y) {
  // For Format_RGB32 the result carries 0xff in the top byte whatever was stored there, which lets
  // callers compare whole 32-bit values.
  return image.pixel(x, y);
}

// The pixels that are not `background`.
PixelSet painted(const QImage& image, std::uint32_t background = kBlack) {
  PixelSet pixels;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // A pixel drawn in the background colour itself goes unnoticed here, so a test has to pick a
      // background that differs from the colours it draws with.
      if (at(image, x, y) != background) pixels.insert({x, y});
    }
  }
  return pixels;
}

// Rows are half-open as well, top..bottom-1, the same convention as the right and bottom arguments
// of Rectangle. If right <= left or bottom <= top the set is empty.
PixelSet box(int left, int top, int right, int bottom) {  // columns left..right-1
  PixelSet pixels;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) pixels.insert({x, y});
  }
  return pixels;
}

// The first set is taken by value, so the caller's copy stays as it is. Pixels of b that are not
// in a are ignored by erase.
PixelSet minus(PixelSet a, const PixelSet& b) {
  for (const Pixel& p : b) a.erase(p);
  return a;
}

// ---------------------------------------------------------------------------------------
// Lines

struct Segment {
  // The start point comes first, and its order matters: swapping the ends of a segment changes
  // which of the two end pixels is left out.
  int x0, y0, x1, y1;
};

// Segments here must be horizontal, vertical or exactly 45 degrees, because the expected pixels
// are built by stepping x and y together.
class AxisLine : public ::testing::TestWithParam<Segment> {};

// One-pixel pen: the start is drawn, the end is not, and nothing else.
TEST_P(AxisLine, CoversStartButNotEnd) {
  const Segment s = GetParam();
  QImage image = blankSurface(20, 20);
  DeviceContext dc(image);
  const Pen white{kWhite, 1};
  dc.SelectPen(&white);
  dc.MoveTo(s.x0, s.y0);
  dc.LineTo(s.x1, s.y1);

  PixelSet expected;
  // The longer of the two spans is the number of pixels, since the end is not drawn. For (10, 3)
  // to (3, 10) that is 7.
  const int n = std::max(std::abs(s.x1 - s.x0), std::abs(s.y1 - s.y0));
  // The difference of the two comparisons is the sign of the step: -1, 0 or 1. For (10, 3) to (3,
  // 10) sx is -1 and sy is 1, so the expected pixels run from (10, 3) to (4, 9).
  const int sx = (s.x1 > s.x0) - (s.x1 < s.x0);
  const int sy = (s.y1 > s.y0) - (s.y1 < s.y0);
  // With equal start and end, as in the case (6, 6) to (6, 6), n is 0 and the expected set stays
  // empty: a line of no length draws nothing.
  for (int i = 0; i < n; ++i) expected.insert({s.x0 + i * sx, s.y0 + i * sy});
  EXPECT_EQ(painted(image), expected);
}

// Horizontal, vertical lines appear in both directions, so a line that wrongly dropped its
// leftmost or topmost pixel instead of its end would fail one of the two.
INSTANTIATE_TEST_SUITE_P(Directions, AxisLine,
                         ::testing::Values(Segment{2, 5, 9, 5}, Segment{9, 5, 2, 5},
                                           Segment{4, 1, 4, 12}, Segment{4, 12, 4, 1},
                                           Segment{3, 3, 10, 10}, Segment{10, 3, 3, 10},
                                           Segment{6, 6, 6, 6}),
                         [](const auto& info) {
                           // googletest needs names that are unique within the suite and made of
                           // letters, digits and underscores; the four coordinates tell the cases
                           // apart.
                           const Segment& s = info.param;
                           return testing::caseNameOf("From", s.x0, s.y0, "To", s.x1, s.y1);
                         });

// Segments must have a length above zero: the test expects the start pixel to be drawn, which a
// line of no length does not do.
class DiagonalLine : public ::testing::TestWithParam<Segment> {};

// Exact Bresenham: one pixel per step along the major axis, each within half a pixel of
// the true line, the start drawn and the end left out.
TEST_P(DiagonalLine, FollowsTheTrueLine) {
  const Segment s = GetParam();
  QImage image = blankSurface(40, 40);
  DeviceContext dc(image);
  const Pen white{kWhite, 1};
  dc.SelectPen(&white);
  dc.MoveTo(s.x0, s.y0);
  dc.LineTo(s.x1, s.y1);

  const PixelSet pixels = painted(image);
  const int dx = s.x1 - s.x0;
  const int dy = s.y1 - s.y0;
  // The major axis is the one with the larger span. In the x-major branch dx is therefore not
  // zero, and in the other branch dy is not, so the divisions below are sound for a segment with a
  // length.
  const bool xMajor = std::abs(dx) >= std::abs(dy);
  const int steps = xMajor ? std::abs(dx) : std::abs(dy);
  // One pixel per step gives this exact count: (1, 1) to (30, 9) must leave 29 pixels. A gap or a
  // doubled step changes the count even when each remaining pixel lies close to the line.
  ASSERT_EQ(static_cast<int>(pixels.size()), steps);
  EXPECT_TRUE(pixels.count({s.x0, s.y0}));
  EXPECT_FALSE(pixels.count({s.x1, s.y1}));
  for (const auto& [x, y] : pixels) {
    if (xMajor) {
      // The cast keeps the division in floating point. On (1, 1) to (30, 9) at x = 5 the ideal is
      // 1 + 8 * 4 / 29, about 2.10, so only y = 2 is within half a pixel.
      const double ideal = s.y0 + double(dy) * (x - s.x0) / dx;
      EXPECT_LE(std::abs(y - ideal), 0.5) << x << "," << y;
    } else {
      // The same check with the axes swapped: for steep lines each row holds one pixel and the
      // error is measured along x.
      const double ideal = s.x0 + double(dx) * (y - s.y0) / dy;
      EXPECT_LE(std::abs(x - ideal), 0.5) << x << "," << y;
    }
  }
}

// Two of the slopes are run in both directions, as rounding at half steps and the omitted end both
// depend on where the line starts.
INSTANTIATE_TEST_SUITE_P(Slopes, DiagonalLine,
                         ::testing::Values(Segment{1, 1, 30, 9}, Segment{30, 9, 1, 1},
                                           Segment{2, 3, 9, 35}, Segment{9, 35, 2, 3},
                                           Segment{5, 30, 33, 20}, Segment{20, 2, 17, 38}),
                         [](const auto& info) {
                           const Segment& s = info.param;
                           return testing::caseNameOf("From", s.x0, s.y0, "To", s.x1, s.y1);
                         });

// A pen of width 2 adds the pixel above a horizontal line and left of a vertical one.
TEST(WidePen, DoublesHorizontalAndVerticalLines) {
  QImage image = blankSurface(30, 30);
  DeviceContext dc(image);
  const Pen amber{kAmber, 2};
  dc.SelectPen(&amber);
  dc.MoveTo(10, 20);
  dc.LineTo(10, 12);  // a monitor bar: rows 20 down to 13
  dc.MoveTo(3, 5);
  dc.LineTo(9, 5);
  // Columns 9 and 10 and rows 13 to 20: the pen adds the column left of x = 10, and the end at row
  // 12 is still left out.
  PixelSet expected = box(9, 13, 11, 21);
  // Columns 3 to 8 and rows 4 and 5: the pen adds the row above y = 5, and the line is not
  // lengthened at either end.
  const PixelSet horizontal = box(3, 4, 9, 6);
  expected.insert(horizontal.begin(), horizontal.end());
  EXPECT_EQ(painted(image), expected);
}

// The leftmost bar of a monitor stands at x = 0: its extra column is off the surface.
TEST(WidePen, ClipsTheExtraColumnAtTheEdge) {
  QImage image = blankSurface(100, 200);
  DeviceContext dc(image);
  const Pen amber{kAmber, 2};
  dc.SelectPen(&amber);
  dc.MoveTo(0, 170);
  dc.LineTo(0, 160);
  dc.MoveTo(100, 170);  // the rightmost bar of 51, at x = 100 on a 100-wide surface
  dc.LineTo(100, 160);
  // The pen at x = 0 would cover columns -1 and 0, so only column 0 remains, in rows 161 to 170.
  PixelSet expected = box(0, 161, 1, 171);
  // At x = 100 the line's own column is off the surface, but the extra one, 99, is on it. Clipping
  // by the line's coordinates alone would lose the bar.
  const PixelSet right = box(99, 161, 100, 171);
  expected.insert(right.begin(), right.end());
  EXPECT_EQ(painted(image), expected);
}

// ---------------------------------------------------------------------------------------
// Mix modes

TEST(XorMix, DrawingTwiceRestoresThePicture) {
  const QImage original = patternSurface(60, 50);
  QImage image = original;
  const Pen white{kWhite, 1};
  const Pen wide{kAmber, 2};
  // Each call opens its own context and sets mode, brush and pens again, so both passes start from
  // the same state and touch the same pixels. XOR is its own inverse, so the second pass undoes
  // the first.
  auto drawAll = [&] {
    DeviceContext dc(image);
    dc.SetROP2(Rop2::XorPen);
    dc.SelectBrush(nullptr);
    dc.SelectPen(&white);
    dc.Rectangle(5, 5, 45, 40);
    dc.Ellipse(10, 10, 22, 22);
    dc.MoveTo(0, 0);
    dc.LineTo(59, 31);
    dc.LineTo(20, 49);  // joined segments meet without a doubled pixel
    dc.SelectPen(&wide);
    dc.MoveTo(50, 2);
    dc.LineTo(50, 45);
    dc.MoveTo(2, 47);
    dc.LineTo(57, 20);
  };
  {
    // Once: every outline pixel, corners included, holds the picture XOR white.
    DeviceContext dc(image);
    // Drawing twice cannot reveal a corner that two edges both touch: it would be XORed an even
    // number of times in either pass and still come back. Only a look at the picture after one
    // pass shows it.
    dc.SetROP2(Rop2::XorPen);
    dc.SelectBrush(nullptr);
    dc.SelectPen(&white);
    dc.Rectangle(5, 5, 45, 40);
    for (int x = 5; x < 45; ++x) {
      // The mask flips the three colour channels and leaves the top byte, which pixel() reports as
      // 0xff on both sides.
      EXPECT_EQ(at(image, x, 5), (at(original, x, 5) ^ 0x00ffffffu)) << x;
      // The bottom edge is row 39 and the right edge column 44, as the right and bottom arguments,
      // 45 and 40, lie one past the outline.
      EXPECT_EQ(at(image, x, 39), (at(original, x, 39) ^ 0x00ffffffu)) << x;
    }
    EXPECT_EQ(at(image, 44, 20), (at(original, 44, 20) ^ 0x00ffffffu));
    EXPECT_EQ(at(image, 30, 20), at(original, 30, 20));  // inside: no brush
    dc.Rectangle(5, 5, 45, 40);
    EXPECT_EQ(image, original);
  }
  drawAll();
  // Without this check a context that drew nothing at all would pass the comparison that follows.
  EXPECT_NE(image, original);
  drawAll();
  EXPECT_EQ(image, original);
}

TEST(CopyMix, ReplacesThePixel) {
  // No mix mode is set, so this covers the mode a new context starts with. The patterned
  // background matters: on black, XOR and plain copying would give the same yellow.
  QImage image = patternSurface(10, 10);
  DeviceContext dc(image);
  const Pen yellow{RGB(255, 255, 0), 1};
  dc.SelectPen(&yellow);
  dc.MoveTo(0, 4);
  // The end lies one past the last column, so that all ten pixels of the row are drawn although
  // the end is left out.
  dc.LineTo(10, 4);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(at(image, x, 4), RGB(255, 255, 0));
}

// ---------------------------------------------------------------------------------------
// Rectangles and ellipses

struct RectangleCase {
  bool pen;
  bool brush;
  PixelSet outline;  // in the pen colour
  PixelSet fill;     // in the brush colour
};

// The parameter is a row number of the table in the test. The table, the names in
// rectangleCaseName and the upper end of Range(0, 4) must grow together, since the number indexes
// both arrays unchecked.
class RectangleExtents : public ::testing::TestWithParam<int> {};

// The rows of the table inside the test, in its order.
const char* rectangleCaseName(int row) {
  constexpr const char* kNames[] = {"PenAndBrush", "PenOnly", "BrushOnly", "Neither"};
  return kNames[row];
}

TEST_P(RectangleExtents, CoverTheDocumentedPixels) {
  // The outline of Rectangle(4, 3, 12, 9): the outer box has 8 x 6 = 48 pixels, the inside 6 x 4 =
  // 24, which leaves a ring of 24.
  const PixelSet ring = minus(box(4, 3, 12, 9), box(5, 4, 11, 8));
  const RectangleCase cases[] = {
      {true, true, ring, box(5, 4, 11, 8)},
      {true, false, ring, {}},
      {false, true, {}, box(4, 3, 11, 8)},  // no pen: one pixel short right and bottom
      {false, false, {}, {}},
  };
  const RectangleCase& c = cases[GetParam()];
  QImage image = blankSurface(16, 12);
  DeviceContext dc(image);
  const Pen red{kRed, 1};
  const Brush amber{kAmber};
  // A null pen or brush means that part is not drawn, which is how the four rows of the table
  // differ.
  dc.SelectPen(c.pen ? &red : nullptr);
  dc.SelectBrush(c.brush ? &amber : nullptr);
  dc.Rectangle(4, 3, 12, 9);

  PixelSet outline, fill, other;
  // Sorting by exact colour also catches a pixel that is neither pen nor brush, such as a blend of
  // the two; it lands in the third set, which must stay empty.
  for (const Pixel& p : painted(image)) {
    const std::uint32_t v = at(image, p.first, p.second);
    (v == kRed ? outline : v == kAmber ? fill : other).insert(p);
  }
  EXPECT_EQ(outline, c.outline);
  EXPECT_EQ(fill, c.fill);
  EXPECT_TRUE(other.empty());
}

INSTANTIATE_TEST_SUITE_P(PenAndBrush, RectangleExtents, ::testing::Range(0, 4),
                         [](const auto& info) {
                           return std::string(rectangleCaseName(info.param));
                         });

TEST(RectangleShape, WidePenStaysInsideTheBox) {
  QImage image = blankSurface(16, 16);
  DeviceContext dc(image);
  const Pen amber{kAmber, 2};
  dc.SelectPen(&amber);
  dc.SelectBrush(nullptr);
  dc.Rectangle(2, 2, 12, 10);
  // The frame is two pixels thick and lies wholly inside columns 2 to 11 and rows 2 to 9. This
  // differs from LineTo, where a pen of width 2 adds its second pixel above or to the left.
  EXPECT_EQ(painted(image), minus(box(2, 2, 12, 10), box(4, 4, 10, 8)));
}

// The black window background of the monitors: black brush, default black pen.
TEST(RectangleShape, BlackBrushAndPenCoverTheWholeWindow) {
  QImage image = patternSurface(105, 80);
  DeviceContext dc(image);
  const Brush black{kBlack};
  dc.SelectBrush(&black);
  // No pen is selected, so the default one has to draw the outline. With no pen the fill would
  // stop one pixel short, and column 104 and row 79 would keep their pattern.
  dc.Rectangle(0, 0, 105, 80);
  EXPECT_TRUE(painted(image).empty());
}

// The reference marker: a 12-pixel circle in its box.
TEST(EllipseShape, FillsItsBoxSymmetrically) {
  QImage image = blankSurface(30, 30);
  DeviceContext dc(image);
  const Pen red{kRed, 1};
  dc.SelectPen(&red);
  dc.SelectBrush(nullptr);
  dc.Ellipse(6, 8, 18, 20);
  const PixelSet pixels = painted(image);
  // The starting values lie outside the 30 x 30 surface, so an empty drawing fails the four extent
  // checks instead of passing.
  int minX = 99, maxX = -1, minY = 99, maxY = -1;
  for (const auto& [x, y] : pixels) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
    // The box covers columns 6 to 17 and rows 8 to 19, so a column and its mirror add up to 23 and
    // a row and its mirror to 27. Column 7, for instance, pairs with 16.
    EXPECT_TRUE(pixels.count({6 + 17 - x, y})) << "mirror of " << x << "," << y;
    EXPECT_TRUE(pixels.count({x, 8 + 19 - y})) << "mirror of " << x << "," << y;
  }
  EXPECT_EQ(minX, 6);
  EXPECT_EQ(maxX, 17);
  EXPECT_EQ(minY, 8);
  EXPECT_EQ(maxY, 19);
  EXPECT_FALSE(pixels.count({6, 8}));    // corners of the box stay clear
  EXPECT_FALSE(pixels.count({12, 14}));  // no brush: the centre stays clear
}

// ---------------------------------------------------------------------------------------
// Block transfers

TEST(PatBltBlackness, BlackensTheRectangleOnly) {
  // PatBlt paints black, which would not show on the usual black surface, hence the white one.
  QImage image = blankSurface(20, 20, kWhite);
  DeviceContext dc(image);
  // The last two arguments are a width and a height, not a right and bottom edge: columns 3 to 7
  // and rows 4 to 9 turn black.
  dc.PatBlt(3, 4, 5, 6);
  EXPECT_EQ(painted(image, kWhite), box(3, 4, 8, 10));
}

// Blocks narrow and wide, of whole rows and of parts of rows, reaching off the surface or
// not: exactly the block's pixels on the surface turn black.
struct PatBltCase {
  int x, y, width, height;
};

class PatBltBlock : public ::testing::TestWithParam<PatBltCase> {};

TEST_P(PatBltBlock, BlackensExactlyItsPixels) {
  const PatBltCase c = GetParam();
  constexpr int kSize = 70;
  QImage image = blankSurface(kSize, 40, kWhite);
  DeviceContext dc(image);
  dc.PatBlt(c.x, c.y, c.width, c.height);
  // The block is cut to the surface to get the expected pixels. For (-4, 2) with size 90 x 50 the
  // right edge 86 becomes 70 and the bottom 52 becomes 40, leaving columns 0 to 69 and rows 2 to
  // 39.
  EXPECT_EQ(painted(image, kWhite),
            box(std::max(c.x, 0), std::max(c.y, 0), std::min(c.x + c.width, kSize),
                std::min(c.y + c.height, 40)));
}

INSTANTIATE_TEST_SUITE_P(Blocks, PatBltBlock,
                         ::testing::Values(PatBltCase{0, 0, 70, 40}, PatBltCase{0, 5, 70, 3},
                                           PatBltCase{-4, 2, 90, 50}, PatBltCase{1, 1, 15, 2},
                                           PatBltCase{2, 3, 16, 4}, PatBltCase{3, 4, 17, 5},
                                           PatBltCase{0, 0, 69, 40}, PatBltCase{20, 30, 49, 1},
                                           PatBltCase{60, 10, 33, 3}));

TEST(BitBltCopy, CopiesAndClipsBothSides) {
  const QImage source = patternSurface(40, 30);
  QImage image = blankSurface(20, 20);
  DeviceContext dc(image);
  // Destination starts off the surface, source reaches past its right edge.
  dc.BitBlt(-3, 2, 20, 10, source, 25, 5);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      // Clipping on the left must advance the source by the same amount: destination column 0 is
      // the fourth of the block and shows source column 28.
      const int sx = x + 3 + 25;
      const int sy = y - 2 + 5;
      // The source runs out at column 40, so only destination columns 0 to 11 are copied, in rows
      // 2 to 11. Columns 12 to 16 belong to the block but have no source pixel, and they stay
      // black.
      const bool copied = y >= 2 && y < 12 && x < 17 && sx < 40;
      EXPECT_EQ(at(image, x, y), copied ? at(source, sx, sy) : kBlack) << x << "," << y;
    }
  }
}

TEST(BitBltCopy, OverlappingOnTheSameSurfaceReadsTheOldPixels) {
  const QImage original = patternSurface(30, 30);
  QImage image = original;
  DeviceContext dc(image);
  // The block moves three pixels right and down onto part of itself. Copying from the top would
  // overwrite row 4 first and then read it again as the source of row 7.
  dc.BitBlt(5, 4, 20, 20, image, 2, 1);
  for (int y = 4; y < 24; ++y) {
    for (int x = 5; x < 25; ++x) ASSERT_EQ(at(image, x, y), at(original, x - 3, y - 3));
  }
}

// The zoom of the camera view: the tracking window at its farthest corner, (220, 140) in
// the 320 x 240 image, stretched twice into the same off-screen picture at (100, 250).
TEST(StretchBltCopy, ZoomsTheTrackingWindowTwice) {
  QImage picture = blankSurface(320, 460);
  const QImage frame = patternSurface(320, 240);
  DeviceContext dc(picture);
  // The frame goes into the top 240 rows first, because the stretch below reads its source from
  // this same picture, not from the frame.
  dc.BitBlt(0, 0, 320, 240, frame, 0, 0);
  dc.StretchBlt(100, 250, 200, 200, picture, 220, 140, 100, 100);
  for (int j = 0; j < 200; ++j) {
    for (int i = 0; i < 200; ++i) {
      // Integer division makes each source pixel a 2 x 2 block: i = 0 and 1 both show source
      // column 220, and i = 199 shows 319, the last one.
      ASSERT_EQ(at(picture, 100 + i, 250 + j), at(frame, 220 + i / 2, 140 + j / 2))
          << i << "," << j;
    }
  }
  // The pixels just left of, right of and below the zoomed block must still be black, so the
  // stretch did not write one column or row too many.
  EXPECT_EQ(at(picture, 99, 300), kBlack);
  EXPECT_EQ(at(picture, 300, 300), kBlack);
  EXPECT_EQ(at(picture, 150, 450), kBlack);
}

TEST(StretchBltCopy, OverlappingAndClippedStretch) {
  const QImage original = patternSurface(12, 12);
  QImage image = original;
  DeviceContext dc(image);
  dc.StretchBlt(-2, 2, 12, 12, image, 0, 0, 6, 6);  // overlaps its own source
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 12; ++x) {
      // The 12 x 12 block starts at (-2, 2), so on the surface it covers columns 0 to 9 and rows 2
      // to 11.
      const bool inZoom = x < 10 && y >= 2;
      // The two clipped columns still count when the source is worked out: pixel (3, 5) shows
      // original (2, 1), from (3 + 2) / 2 and (5 - 2) / 2. Reading from the untouched original
      // shows up any source pixel overwritten too early.
      const std::uint32_t want =
          inZoom ? at(original, (x + 2) / 2, (y - 2) / 2) : at(original, x, y);
      ASSERT_EQ(at(image, x, y), want) << x << "," << y;
    }
  }
}

TEST(GreyRows, GoThroughThePaletteIndexTable) {
  // The levels sit around the point where the colour saturates. Level 62 gives 4 * 62 + 3 = 251
  // and 63 gives 255; 64 would give 259, which no longer fits a channel, so it stays white.
  const std::uint8_t levels[] = {0, 1, 31, 62, 63, 64, 96, 97, 200, 255};
  const std::uint32_t shown[] = {RGB(3, 3, 3),
                                 RGB(7, 7, 7),
                                 RGB(127, 127, 127),
                                 RGB(251, 251, 251),
                                 kWhite,
                                 kWhite,
                                 kWhite,
                                 kWhite,
                                 kWhite,
                                 kWhite};
  QImage image = blankSurface(10, 3, kRed);
  DeviceContext dc(image);
  // The call writes a single row, here the middle one of three; the rows above and below must keep
  // their red.
  dc.SetDIBitsToDevice(0, 1, 10, levels);
  for (int x = 0; x < 10; ++x) {
    EXPECT_EQ(at(image, x, 1), shown[x]) << "level " << int(levels[x]);
    EXPECT_EQ(at(image, x, 0), kRed);
    EXPECT_EQ(at(image, x, 2), kRed);
  }
}

// Rows long and short, starting on and off the surface's edge, with every byte value:
// each pixel shows its level's palette colour, 4 level + 3 in each channel up to level 63
// and white beyond, and nothing left or right of the row changes.
struct GreyRowCase {
  int x;
  int width;
  int firstLevel;  // the row holds firstLevel, firstLevel + 1, ... (mod 256)
};

class GreyRowEveryLevel : public ::testing::TestWithParam<GreyRowCase> {};

TEST_P(GreyRowEveryLevel, ShowsEachLevelsColour) {
  const GreyRowCase c = GetParam();
  constexpr int kSurfaceWidth = 340;
  std::vector<std::uint8_t> levels(static_cast<std::size_t>(c.width));
  // The level wraps after 255. In the case with first level 200 and width 200, entry 56 is level 0
  // and the row ends at level 143.
  for (int i = 0; i < c.width; ++i) levels[static_cast<std::size_t>(i)] = (c.firstLevel + i) & 0xff;
  // Red cannot be mistaken for a palette colour, because a grey has three equal channels.
  QImage image = blankSurface(kSurfaceWidth, 2, kRed);
  DeviceContext dc(image);
  dc.SetDIBitsToDevice(c.x, 1, c.width, levels.data());
  for (int column = 0; column < kSurfaceWidth; ++column) {
    // The index counts from the row's own start, not from the surface's edge. With x = -9, column
    // 0 shows entry 9, and the first nine entries are off the surface.
    const int i = column - c.x;
    std::uint32_t want = kRed;
    if (i >= 0 && i < c.width) {
      const int level = levels[static_cast<std::size_t>(i)];
      const int channel = level <= 63 ? 4 * level + 3 : 255;
      want = RGB(channel, channel, channel);
    }
    ASSERT_EQ(at(image, column, 1), want) << "column " << column;
    ASSERT_EQ(at(image, column, 0), kRed) << "column " << column;
  }
}

// Two cases cross an edge: 200 levels from x = -9 lose their first nine, and 100 levels from x =
// 300 show only the first 40.
INSTANTIATE_TEST_SUITE_P(Rows, GreyRowEveryLevel,
                         ::testing::Values(GreyRowCase{0, 320, 0}, GreyRowCase{0, 256, 0},
                                           GreyRowCase{3, 257, 40}, GreyRowCase{5, 15, 50},
                                           GreyRowCase{7, 17, 90}, GreyRowCase{-9, 200, 200},
                                           GreyRowCase{300, 100, 20}, GreyRowCase{1, 33, 240}));

TEST(GreyRows, AllWhiteAndAllBlackFrames) {
  std::vector<std::uint8_t> white(320, 63), black(320, 0);
  QImage image = blankSurface(320, 240, kRed);
  DeviceContext dc(image);
  for (int y = 0; y < 240; ++y)
    dc.SetDIBitsToDevice(0, y, 320, y < 120 ? white.data() : black.data());
  EXPECT_TRUE(painted(image.copy(0, 0, 320, 120), kWhite).empty());
  // Level 0 is not pure black but RGB(3, 3, 3), so that is the colour passed as background here.
  EXPECT_TRUE(painted(image.copy(0, 120, 320, 120), RGB(3, 3, 3)).empty());
}

// ---------------------------------------------------------------------------------------
// Clipping: drawing that starts or ends off the surface writes only what is on it.

TEST(Clipping, NegativeAndOversizedCoordinates) {
  QImage image = blankSurface(20, 20);
  {
    DeviceContext dc(image);
    const Pen red{kRed, 2};
    const Brush amber{kAmber};
    dc.SelectPen(&red);
    dc.SelectBrush(&amber);
    dc.Rectangle(-30, -30, 3, 3);
    dc.Ellipse(-40, 15, 5, 60);
    dc.MoveTo(-100, -50);
    dc.LineTo(200, 100);
    dc.PatBlt(18, 18, 50, 50);
    const QImage source = patternSurface(10, 10);
    dc.BitBlt(-8, 15, 10, 10, source, -4, 0);
    dc.StretchBlt(-100, -100, 400, 400, source, -2, -2, 14, 14);
    const std::uint8_t levels[4] = {63, 63, 63, 63};
    dc.SetDIBitsToDevice(-2, 5, 4, levels);
    // Row -1 is wholly above the surface, so this call must write nothing.
    dc.SetDIBitsToDevice(0, -1, 4, levels);
    dc.TextOut(-15, -6, "Delta X : -17");
    // The box covers columns -10 to 29 and rows 10 to 29, so on the surface it fills rows 10 to 19
    // over the full width and hides what the earlier calls left there.
    dc.ExtTextOut(-5, 12, QRect(-10, 10, 40, 20), "100%");
  }
  // The sanitizer build checks that no write left the surface; what shows is the last
  // operations' part on it: the grey row's two visible pixels and the clipped text box.
  EXPECT_EQ(at(image, 0, 5), kWhite);
  EXPECT_EQ(at(image, 1, 5), kWhite);
  for (int y = 10; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      // Neither text nor background colour was set, so the box shows the defaults, black on white,
      // and no blended edge pixels are accepted.
      const std::uint32_t v = at(image, x, y);
      ASSERT_TRUE(v == kWhite || v == kBlack) << x << "," << y;
    }
  }

  QImage fresh = blankSurface(20, 20);
  DeviceContext dc(fresh);
  const Pen red{kRed, 1};
  const Brush amber{kAmber};
  dc.SelectPen(&red);
  dc.SelectBrush(&amber);
  // The outline's right column is 2 and its bottom row is 2, while its left and top edges are off
  // the surface. That leaves an amber 2 x 2 corner framed in red, and (3, 3) untouched.
  dc.Rectangle(-5, -5, 3, 3);
  EXPECT_EQ(at(fresh, 2, 0), kRed);
  EXPECT_EQ(at(fresh, 0, 2), kRed);
  EXPECT_EQ(at(fresh, 1, 1), kAmber);
  EXPECT_EQ(at(fresh, 3, 3), kBlack);
  dc.MoveTo(-4, 10);
  dc.LineTo(30, 10);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(at(fresh, x, 10), kRed);
}

// ---------------------------------------------------------------------------------------
// Text

class TextBackground : public ::testing::TestWithParam<BkMode> {};

// The character cell is filled with the background colour only in opaque mode; the glyph
// pixels are the text colour either way, and nothing outside the cell changes.
TEST_P(TextBackground, OpaqueFillsTheCellTransparentKeepsIt) {
  // Red is neither the text colour nor the background colour, so an untouched pixel can be told
  // from a filled one and from a glyph.
  QImage image = blankSurface(120, 40, kRed);
  DeviceContext dc(image);
  dc.SetBkMode(GetParam());
  dc.SetBkColor(kBlack);
  dc.SetTextColor(kAmber);
  dc.TextOut(10, 12, "Delta X :");
  const QSize cell = dc.GetTextExtent("Delta X :");
  // A cell of almost no size would let the pixel loop pass without testing much, so the test stops
  // here if the measured extent is too small.
  ASSERT_GT(cell.width(), 20);
  ASSERT_GT(cell.height(), 8);
  int amber = 0, black = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 120; ++x) {
      const std::uint32_t v = at(image, x, y);
      // The position given to TextOut is the top left corner of the cell, not the baseline, and
      // the measured extent must match the filled area exactly.
      const bool inCell = x >= 10 && x < 10 + cell.width() && y >= 12 && y < 12 + cell.height();
      if (!inCell) {
        ASSERT_EQ(v, kRed) << x << "," << y;
        continue;
      }
      // Inside the cell only two colours are allowed for each mode, so smoothed glyph edges would
      // fail as well.
      ASSERT_TRUE(v == kAmber || v == (GetParam() == BkMode::Opaque ? kBlack : kRed))
          << std::hex << v << " at " << std::dec << x << "," << y;
      amber += v == kAmber;
      black += v == kBlack;
    }
  }
  EXPECT_GT(amber, 30);
  if (GetParam() == BkMode::Opaque) {
    EXPECT_GT(black, amber);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TextBackground,
                         ::testing::Values(BkMode::Opaque, BkMode::Transparent),
                         [](const auto& info) {
                           return std::string(info.param == BkMode::Opaque ? "Opaque"
                                                                           : "Transparent");
                         });

TEST(ClippedText, FillsTheRectangleAndDrawsOnlyInsideIt) {
  QImage image = blankSurface(60, 30, kRed);
  DeviceContext dc(image);
  dc.SetBkColor(kWhite);
  const QRect face(3, 3, 20, 14);  // narrower than the text
  // The text starts at x = -4, left of the rectangle, and runs past its right edge, so glyphs are
  // cut on both sides. The fill covers columns 3 to 22 and rows 3 to 16.
  dc.ExtTextOut(-4, 4, face, "WWWWWWWW");
  int black = 0;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 60; ++x) {
      const std::uint32_t v = at(image, x, y);
      if (!face.contains(x, y)) {
        ASSERT_EQ(v, kRed) << x << "," << y;
      } else {
        ASSERT_TRUE(v == kWhite || v == kBlack);
        black += v == kBlack;
      }
    }
  }
  EXPECT_GT(black, 20);
}

TEST(TextExtent, GrowsWithTheText) {
  QImage image = blankSurface(4, 4);
  DeviceContext dc(image);
  // An empty text has no width, and below the height is the same for a short and a longer text.
  EXPECT_EQ(dc.GetTextExtent("").width(), 0);
  EXPECT_LT(dc.GetTextExtent("Track").width(), dc.GetTextExtent("Track ON").width());
  EXPECT_EQ(dc.GetTextExtent("Track").height(), dc.GetTextExtent("Track ON").height());
}

// ---------------------------------------------------------------------------------------
// Release

TEST(Release, RunsOnceAfterAMove) {
  QImage image = blankSurface(4, 4);
  int released = 0;
  {
    DeviceContext first(image, [&] { ++released; });
    // Both contexts are destroyed at the closing brace, second before first. The callback must
    // have gone over to the second one, and the moved-from one must not run it again.
    DeviceContext second(std::move(first));
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
}

// ---------------------------------------------------------------------------------------
// Texts from the cache: what Qt's painter draws, pixel for pixel, the first time and every
// time after.

// The text as Qt draws it straight onto the surface, in hard pixels; clip given: filled
// and clipped as ExtTextOut does.
QImage drawnByQt(QImage image, const std::optional<QFont>& face, int x, int y, const QString& text,
                 BkMode mode, const QRect* clip) {
  QFont font = face ? *face : QFont();
  // Smoothing is switched off so that the reference has only full text-colour pixels, which can be
  // compared exactly with the context's output.
  font.setStyleStrategy(QFont::NoAntialias);
  const QFontMetrics metrics(font);
  QPainter painter(&image);
  // With a clip the whole rectangle is filled whatever the mode is; without one, only opaque mode
  // fills, and then just the text's own cell.
  if (clip) {
    painter.setClipRect(*clip);
    painter.fillRect(*clip, QColor::fromRgb(kBlack));
  } else if (mode == BkMode::Opaque) {
    painter.fillRect(QRect(x, y, metrics.horizontalAdvance(text), metrics.height()),
                     QColor::fromRgb(kBlack));
  }
  painter.setFont(font);
  painter.setPen(QColor::fromRgb(kAmber));
  // Qt places text by its baseline, while y is the top of the cell, so the ascent is added.
  painter.drawText(x, y + metrics.ascent(), text);
  return image;
}

// The name becomes the test's name, so it must be unique and made of letters, digits or
// underscores. Positions may be negative, which is how clipping of texts at the surface's edges is
// covered.
struct TextCase {
  const char* name;
  bool namedFace;  // "MS Sans Serif", else the default font
  const char* text;
  int x;
  int y;
  BkMode mode;
  bool clipped;  // ExtTextOut inside (4, 3)-(43, 16)
};

class CachedText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CachedText, DrawsWhatQtDraws) {
  const TextCase& c = GetParam();
  std::optional<QFont> face;
  if (c.namedFace) {
    face = LoadNamedFont(6, QStringLiteral("MS Sans Serif"));
    // The named face depends on the machine. Without it the case is skipped, since a substitute
    // font would not test what the case is about.
    if (!face) GTEST_SKIP() << "MS Sans Serif is not installed";
  }
  const QString text = QString::fromUtf8(c.text);
  const QRect clip(4, 3, 40, 14);
  const QImage background = patternSurface(60, 30);
  const QImage expected =
      drawnByQt(background, face, c.x, c.y, text, c.mode, c.clipped ? &clip : nullptr);
  // Three rounds: laid out, then from the cache in the same context and in a new one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    QImage image = background;
    DeviceContext dc(image);
    dc.SelectFont(face ? &*face : nullptr);
    dc.SetBkMode(c.mode);
    dc.SetBkColor(kBlack);
    dc.SetTextColor(kAmber);
    for (int again = 0; again < (round == 1 ? 2 : 1); ++again) {
      // Resetting the picture stops a second drawing from hiding behind the first. It also
      // replaces the pixel data under a live context, so the context has to write to the image's
      // current pixels, not to an address kept from before.
      image = background;
      if (c.clipped) {
        dc.ExtTextOut(c.x, c.y, clip, text);
      } else {
        dc.TextOut(c.x, c.y, text);
      }
    }
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x)
        ASSERT_EQ(at(image, x, y), at(expected, x, y)) << x << "," << y;
    }
    // Guards against a case that passes because neither side drew anything on the surface.
    EXPECT_NE(image, background);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CachedText,
    ::testing::Values(
        TextCase{"Label", true, "Delta X :", 5, 6, BkMode::Opaque, false},
        TextCase{"LabelTransparent", true, "Polpulation :", 2, 6, BkMode::Transparent, false},
        TextCase{"NumberOffTopLeft", true, " -17", -6, -5, BkMode::Opaque, false},
        TextCase{"PercentOffBottomRight", true, "100%", 44, 22, BkMode::Opaque, false},
        TextCase{"MarkerLeftOfTheSurface", true, "^", -4, 10, BkMode::Opaque, false},
        TextCase{"Accents", true, "Caméra perdue", 1, 8, BkMode::Transparent, false},
        TextCase{"DefaultFont", false, "gjpqy Track ON", -3, 4, BkMode::Opaque, false},
        TextCase{"DefaultFontTransparent", false, "12h 5mn", 8, 14, BkMode::Transparent, false},
        TextCase{"ClippedCaption", true, "WWWWWWWW", -4, 4, BkMode::Opaque, true},
        TextCase{"ClippedDefaultFont", false, "En cours", 10, 9, BkMode::Opaque, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// What a context says it drew on: never less than what changed.

using Drawing = std::function<void(DeviceContext&, const QImage& self)>;

// The drawing function also receives the surface itself, so that a case can use it as both source
// and destination of a blit.
struct DrawnCase {
  const char* name;
  Drawing draw;
};

class DrawnRegion : public ::testing::TestWithParam<DrawnCase> {};

TEST_P(DrawnRegion, CoversEveryChangedPixel) {
  const QImage before = patternSurface(64, 48);
  QImage image = before;
  DeviceContext dc(image);
  const Pen wide{kRed, 2};
  const Brush amber{kAmber};
  dc.SelectPen(&wide);
  dc.SelectBrush(&amber);
  dc.SetTextColor(kWhite);
  GetParam().draw(dc, image);
  const QRegion drawn = dc.drawn();
  int changed = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Pixels that were painted in the colour they already had do not count as changed. The test
      // is one-sided: the region may be larger than the change but must not miss a changed pixel.
      if (at(image, x, y) == at(before, x, y)) continue;
      ++changed;
      ASSERT_TRUE(drawn.contains(QPoint(x, y))) << x << "," << y;
    }
  }
  EXPECT_GT(changed, 0);
  // Subtracting the surface's rectangle leaves whatever was reported outside it, which must be
  // nothing even for cases that draw over the edge.
  EXPECT_TRUE((drawn - QRegion(image.rect())).isEmpty());  // on the surface only
}

// This has to live at namespace scope: the blit case that uses it is a lambda without captures and
// runs long after the list of cases was built.
const QImage kOtherSurface = [] {
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(static_cast<QRgb>(RGB(9, 9, 9)));
  return image;
}();

INSTANTIATE_TEST_SUITE_P(
    Operations, DrawnRegion,
    ::testing::Values(DrawnCase{"WideLines",
                                [](DeviceContext& dc, const QImage&) {
                                  dc.MoveTo(60, 2);
                                  dc.LineTo(3, 40);
                                  dc.LineTo(3, 0);
                                  dc.LineTo(63, 47);
                                }},
                      DrawnCase{"XorOutline",
                                [](DeviceContext& dc, const QImage&) {
                                  dc.SetROP2(Rop2::XorPen);
                                  dc.SelectBrush(nullptr);
                                  dc.Rectangle(-10, 5, 30, 70);
                                }},
                      DrawnCase{"FilledShapes",
                                [](DeviceContext& dc, const QImage&) {
                                  dc.Ellipse(30, 20, 70, 60);
                                  // The ellipse uses the pen and brush chosen by the test;
                                  // dropping the pen here covers the fill-only rectangle too.
                                  dc.SelectPen(nullptr);
                                  dc.Rectangle(2, 2, 12, 9);
                                }},
                      DrawnCase{
                          "PatBltBackwards",
                          [](DeviceContext& dc, const QImage&) { dc.PatBlt(40, 30, -25, -12); }},
                      DrawnCase{"BlitFromAnotherSurface",
                                [](DeviceContext& dc, const QImage&) {
                                  dc.BitBlt(-5, 40, 30, 30, kOtherSurface, 0, 0);
                                }},
                      DrawnCase{"BlitOntoItself",
                                [](DeviceContext& dc, const QImage& self) {
                                  dc.BitBlt(7, 9, 40, 30, self, 3, 2);
                                }},
                      DrawnCase{"StretchOntoItself",
                                [](DeviceContext& dc, const QImage& self) {
                                  dc.StretchBlt(20, 10, 40, 40, self, 5, 5, 20, 20);
                                }},
                      DrawnCase{"GreyRow",
                                [](DeviceContext& dc, const QImage&) {
                                  const std::uint8_t levels[8] = {0, 10, 20, 30, 40, 50, 60, 63};
                                  // Starting at column 60 on a surface 64 wide, only four of the
                                  // eight levels fit, and they land in the last row.
                                  dc.SetDIBitsToDevice(60, 47, 8, levels);
                                }},
                      DrawnCase{"TextBothModes",
                                [](DeviceContext& dc, const QImage&) {
                                  dc.TextOut(-3, 1, "Delta Y :");
                                  dc.SetBkMode(BkMode::Transparent);
                                  dc.TextOut(30, 36, "gjpq");
                                }},
                      DrawnCase{"ClippedText",
                                [](DeviceContext& dc, const QImage&) {
                                  dc.ExtTextOut(0, 20, QRect(10, 18, 30, 16), "Acq Noir");
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// A blit of what the surface already holds changes nothing and draws nothing; a blit that
// changes two rows draws those rows' band only.
TEST(DrawnRegion, UnchangedRowsAreNotDrawn) {
  const QImage picture = patternSurface(50, 40);
  QImage window = picture;
  {
    DeviceContext dc(window);
    dc.BitBlt(0, 0, 50, 40, picture, 0, 0);
    // The blit succeeds but finds the same pixels in place, so the region stays empty.
    EXPECT_TRUE(dc.drawn().isEmpty());
  }
  QImage changed = picture;
  changed.setPixel(10, 12, kRed);
  changed.setPixel(30, 20, kRed);
  DeviceContext dc(window);
  dc.BitBlt(0, 0, 50, 40, changed, 0, 0);
  EXPECT_EQ(window, changed);
  // The changed pixels are in rows 12 and 20, so the band is 9 rows high. It spans the full 50
  // columns of the blit and includes rows 13 to 19, although these did not change.
  EXPECT_EQ(dc.drawn(), QRegion(0, 12, 50, 9));
}

// The camera view's two blits, image and zoom, stay two parts: the controls between them
// are no part of what was drawn.
TEST(DrawnRegion, DistantDrawingsStayApart) {
  QImage view = blankSurface(320, 460);
  const QImage picture = patternSurface(320, 460);
  DeviceContext dc(view);
  dc.BitBlt(0, 0, 320, 240, picture, 0, 0);
  dc.BitBlt(111, 251, 200, 200, picture, 100, 250);
  // The line runs down column 150 from row 251 to 449, inside the second blit, so it must add
  // nothing to the region.
  dc.MoveTo(150, 251);
  dc.LineTo(150, 450);
  EXPECT_EQ(dc.drawn(), QRegion(0, 0, 320, 240) + QRegion(111, 251, 200, 200));
  // Columns 10 to 84 and rows 250 to 379 lie outside both blits but inside the one rectangle that
  // would enclose them, so merging the two parts would fail here.
  EXPECT_FALSE(dc.drawn().intersects(QRect(10, 250, 75, 130)));
}

struct MoveCase {
  const char* name;
  // The offsets move the block from its source position. Those in the list keep the 20 x 15 block
  // on the 40 x 30 surface, so the test needs no clipping.
  int dx;
  int dy;
};

class BlitOntoItself : public ::testing::TestWithParam<MoveCase> {};

// Every direction of a move within one surface reads the old pixels only.
TEST_P(BlitOntoItself, ReadsTheOldPixels) {
  const MoveCase& c = GetParam();
  const QImage original = patternSurface(40, 30);
  QImage image = original;
  DeviceContext dc(image);
  dc.BitBlt(10 + c.dx, 8 + c.dy, 20, 15, image, 10, 8);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool moved = x >= 10 + c.dx && x < 30 + c.dx && y >= 8 + c.dy && y < 23 + c.dy;
      // For DownLeft the block lands at (8, 13), and that pixel must show the original (10, 8).
      // Outside the landing area the old picture stays, including the part of the source that was
      // not covered.
      ASSERT_EQ(at(image, x, y), moved ? at(original, x - c.dx, y - c.dy) : at(original, x, y))
          << x << "," << y;
    }
  }
}

// A move down is only right if lower rows are copied before they are overwritten, and a move right
// needs the same care within a row, so a single fixed copying order would fail some of these.
INSTANTIATE_TEST_SUITE_P(Directions, BlitOntoItself,
                         ::testing::Values(MoveCase{"Down", 0, 3}, MoveCase{"Up", 0, -3},
                                           MoveCase{"Right", 4, 0}, MoveCase{"Left", -4, 0},
                                           MoveCase{"DownLeft", -2, 5}, MoveCase{"UpRight", 6, -1},
                                           MoveCase{"InPlace", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source that shares its pixels with the destination (a copy not yet written to) is read
// as it was: the destination gets its own pixels first.
TEST(BitBltCopy, FromASharedCopyOfItself) {
  QImage image = patternSurface(30, 20);
  const QImage copy = image;  // shares the pixels until one of them is written
  DeviceContext dc(image);
  dc.BitBlt(5, 3, 20, 15, copy, 2, 1);
  // The reference is built afresh instead of copied from the image, because another copy would
  // share the very pixels whose protection is being tested.
  const QImage original = patternSurface(30, 20);
  // The write to the image must not show through in the copy, although both held the same pixel
  // data when the blit began.
  EXPECT_EQ(copy, original);
  for (int y = 3; y < 18; ++y) {
    for (int x = 5; x < 25; ++x) ASSERT_EQ(at(image, x, y), at(original, x - 3, y - 2));
  }
}

}  // namespace
}  // namespace astreval
