// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QCheckBox>

#include "camera/frame_source.h"
#include "monitors/energy_window.h"
#include "platform/gdi.h"
#include "tests/view/view_rig.h"
#include "ui/label_button.h"

namespace astreval::testing {
namespace {

constexpr std::uint32_t kYellow = RGB(255, 255, 0);
constexpr std::uint32_t kRed = RGB(240, 0, 0);

// Frames of a dark sky with a 3 x 3 star at frame (160, 120), in the middle of the
// tracking window where it starts.
class StarFrames final : public FrameSource {
 public:
  bool start() override { return true; }
  std::optional<StartUpBox> startUpBox() const override { return std::nullopt; }
  LinkResult prepare(const CameraSettings&, double) override { return LinkResult::Ok; }
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer&, bool&) override {
    live.fill(2);
    for (int r = -1; r <= 1; ++r)
      for (int c = -1; c <= 1; ++c) live.at(120 + r, 160 + c) = 60;
    return FrameTake{};
  }
  void frameTaken() override {}
};

class CameraViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.open();
    rig.window->show();
  }
  CameraView& view() { return rig.view(); }
  QImage& screen() { return rig.view().surface(); }
  int countColour(const QImage& image, QRect area, std::uint32_t colour) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) n += pixel(image, x, y) == colour;
    return n;
  }
  StarFrames stars;  // outlives the window
  ViewRig rig;
};

// Click in the image: the click becomes the window's centre, kept inside the frame.
struct ClickRow {
  int x, y;
  int left, top;
};

TEST_F(CameraViewTest, ClickPlacesWindowWithinFrame) {
  const ClickRow rows[] = {
      {10, 10, 0, 0},     {319, 239, 220, 140}, {160, 120, 110, 70},
      {60, 200, 10, 140}, {160, 240, 10, 140},  // below the image: nothing changes
      {5, 470, 10, 140},
  };
  for (const ClickRow& row : rows) {
    click(view(), row.x, row.y);
    EXPECT_EQ(rig.state.windowLeft, row.left) << row.x << "," << row.y;
    EXPECT_EQ(rig.state.windowTop, row.top) << row.x << "," << row.y;
  }
}

TEST_F(CameraViewTest, WhileTrackingTheReferenceStaysInsideTheWindow) {
  view().toggleTracking();
  ASSERT_TRUE(view().tracking());
  rig.state.referenceX = 150;
  rig.state.referenceY = 100;
  click(view(), 20, 20);  // frame bounds give (0, 0), the reference bounds (54, 4)
  EXPECT_EQ(rig.state.windowLeft, 54);
  EXPECT_EQ(rig.state.windowTop, 4);
  click(view(), 300, 230);
  EXPECT_EQ(rig.state.windowLeft, 146);
  EXPECT_EQ(rig.state.windowTop, 96);
  // A reference near the image's edge takes the window past it.
  rig.state.referenceX = 2;
  rig.state.referenceY = 50;
  click(view(), 200, 100);
  EXPECT_EQ(rig.state.windowLeft, -2);
  EXPECT_EQ(rig.state.windowTop, 46);
  view().drawImage();  // a window past the edge still draws
}

TEST_F(CameraViewTest, DragMovesOnlyWithTheLeftButtonHeld) {
  sendMouse(view(), QEvent::MouseMove, 60, 60, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(rig.state.windowLeft, 110);
  EXPECT_EQ(rig.state.windowTop, 70);
  sendMouse(view(), QEvent::MouseMove, 70, 80, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(rig.state.windowLeft, 20);
  EXPECT_EQ(rig.state.windowTop, 30);
  sendMouse(view(), QEvent::MouseMove, 70, 300, Qt::NoButton, Qt::LeftButton);  // below
  EXPECT_EQ(rig.state.windowTop, 30);
  // Past the view's right edge, over the panel, the drag has ended.
  sendMouse(view(), QEvent::MouseMove, 330, 100, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(rig.state.windowLeft, 20);
  EXPECT_EQ(rig.state.windowTop, 30);
}

TEST_F(CameraViewTest, TrackTakesTheReferenceAndShowsTheEnergyWindow) {
  EnergyWindow* energy = view().energyWindow();
  ASSERT_NE(energy, nullptr);
  EXPECT_FALSE(energy->isVisible());
  // The star the reference is taken from is the one the last frame measured: two frames
  // (the first sets the automatic threshold) find it at (50, 50) in the window.
  rig.openWith(stars);
  rig.window->show();
  energy = view().energyWindow();
  ASSERT_NE(energy, nullptr);
  for (int i = 0; i < 2; ++i) {
    rig.clock.advance(2500);
    view().onTick();
  }
  ASSERT_TRUE(view().cycle().starMeasuredHere());
  view().trackButton().click();
  EXPECT_TRUE(view().tracking());
  EXPECT_EQ(view().trackButton().caption(), QStringLiteral("Track ON"));
  EXPECT_EQ(rig.state.referenceX, 160);
  EXPECT_EQ(rig.state.referenceY, 120);
  EXPECT_TRUE(energy->isVisible());
  EXPECT_EQ(energy->xBins()[EnergyWindow::kMaxOffset], 1);  // a fresh plot

  rig.state.starX = 10;
  view().trackButton().click();
  EXPECT_FALSE(view().tracking());
  EXPECT_EQ(view().trackButton().caption(), QStringLiteral("Track"));
  EXPECT_FALSE(energy->isVisible());
  EXPECT_EQ(rig.state.referenceX, 160);  // kept
}

TEST_F(CameraViewTest, DarkRequestAndDarkSubtractionSwitch) {
  view().darkButton().click();
  EXPECT_TRUE(view().darkRequested());
  EXPECT_EQ(view().darkButton().caption(), QStringLiteral("En cours"));
  // No camera: the request is never served.
  rig.clock.advance(5000);
  view().onTick();
  EXPECT_TRUE(view().darkRequested());

  view().darkCheckBox().click();
  EXPECT_TRUE(view().useDark());
  view().darkCheckBox().click();
  EXPECT_FALSE(view().useDark());
}

TEST_F(CameraViewTest, PaintShowsSeparatorZoomFrameAndLabel) {
  view().exposeNow();
  const QImage& s = screen();
  EXPECT_EQ(pixel(s, 100, 120), kBlack);
  EXPECT_EQ(pixel(s, 100, 241), kPanelColor);         // the grey separator
  EXPECT_EQ(pixel(s, 110, 300), RGB(255, 255, 255));  // zoom frame, left side
  EXPECT_EQ(pixel(s, 311, 300), RGB(255, 255, 255));  // right side
  EXPECT_EQ(pixel(s, 200, 300), kBlack);              // zoom itself stays black
  EXPECT_GT(countColour(s, QRect(30, 275, 60, 16), kPanelTextColor), 10);  // "Util. noir"
}

TEST_F(CameraViewTest, GreyRampRendersThroughThePalette) {
  view().liveFrame().fill(63);
  view().drawImage();
  EXPECT_EQ(pixel(view().frameBitmap(), 5, 5), RGB(255, 255, 255));
  EXPECT_EQ(pixel(screen(), 5, 5), RGB(255, 255, 255));
  view().liveFrame().fill(0);
  view().drawImage();
  EXPECT_EQ(pixel(view().frameBitmap(), 5, 5), RGB(3, 3, 3));
  EXPECT_EQ(pixel(view().frameBitmap(), 319, 239), RGB(3, 3, 3));
  view().liveFrame().at(10, 20) = 17;
  view().drawImage();
  EXPECT_EQ(pixel(screen(), 20, 10), greyLevel(17));
}

TEST_F(CameraViewTest, ZoomShowsTheWindowTwiceItsSize) {
  FrameBuffer& frame = view().liveFrame();
  for (int r = 0; r < FrameBuffer::kRows; ++r)
    for (int c = 0; c < FrameBuffer::kColumns; ++c) frame.at(r, c) = (r * 7 + c * 3) % 64;
  rig.state.windowLeft = 220;
  rig.state.windowTop = 140;
  rig.state.starX = 0;  // no cross-hair
  view().drawImage();
  int wrong = 0;
  for (int j = 0; j < 200; ++j)
    for (int i = 0; i < 200; ++i) {
      const int level = frame.at(140 + j / 2, 220 + i / 2);
      wrong += pixel(screen(), 111 + i, 251 + j) != greyLevel(level);
    }
  EXPECT_EQ(wrong, 0);
}

// The cross-hair's arms stop 6 pixels short of the star and reach the zoom's edges; an
// arm whose star is too close to its edge is left out.
TEST_F(CameraViewTest, CrossHairArmsAndTheirEdgeRules) {
  view().liveFrame().fill(0);
  rig.state.starY = 50;
  rig.state.starX = 7;
  view().drawImage();
  const int cy = 2 * 50 + 252;
  EXPECT_EQ(countColour(screen(), QRect(111, cy, 15, 1), kYellow), 0);  // no left arm
  EXPECT_EQ(pixel(screen(), 132, cy), kYellow);                         // right arm
  EXPECT_EQ(pixel(screen(), 309, cy), kYellow);
  EXPECT_NE(pixel(screen(), 310, cy), kYellow);

  rig.state.starX = 8;
  view().drawImage();
  EXPECT_EQ(pixel(screen(), 111, cy), kYellow);
  EXPECT_EQ(pixel(screen(), 121, cy), kYellow);
  EXPECT_NE(pixel(screen(), 122, cy), kYellow);  // the left arm ends at 122
  EXPECT_NE(pixel(screen(), 128, cy), kYellow);  // the centre stays open

  rig.state.starX = 50;
  rig.state.starY = 95;
  view().drawImage();
  const int cx = 2 * 50 + 112;
  EXPECT_EQ(pixel(screen(), cx, 251), kYellow);  // upper arm from the zoom's top
  EXPECT_EQ(pixel(screen(), cx, 435), kYellow);
  EXPECT_EQ(countColour(screen(), QRect(cx, 436, 1, 15), kYellow), 0);  // no lower arm

  for (const auto& [x, y] : {std::pair{0, 50}, {50, 0}, {100, 50}, {50, 100}}) {
    rig.state.starX = static_cast<std::int16_t>(x);
    rig.state.starY = static_cast<std::int16_t>(y);
    view().drawImage();
    EXPECT_EQ(countColour(screen(), QRect(111, 251, 200, 200), kYellow), 0) << x << "," << y;
  }
}

// While tracking, the red circle and line mark the reference only when it lies strictly
// inside the window.
TEST_F(CameraViewTest, ReferenceMarksOnlyStrictlyInsideTheWindow) {
  view().liveFrame().fill(0);
  view().toggleTracking();
  struct Row {
    int a, b;
    bool marked;
  };
  const Row rows[] = {{50, 50, true}, {1, 1, true},     {99, 99, true},   {0, 50, false},
                      {50, 0, false}, {100, 50, false}, {50, 100, false}, {-5, 50, false}};
  rig.state.starX = 40;
  rig.state.starY = 40;
  for (const Row& row : rows) {
    rig.state.referenceX = static_cast<std::int16_t>(rig.state.windowLeft + row.a);
    rig.state.referenceY = static_cast<std::int16_t>(rig.state.windowTop + row.b);
    view().drawImage();
    const int red = countColour(screen(), QRect(111, 251, 200, 200), kRed);
    EXPECT_EQ(red > 0, row.marked) << row.a << "," << row.b;
    if (row.marked && row.a <= 50 && row.b <= 50) {
      // The circle's box in the zoom on the screen: (2a + 107, 2b + 247) to (2a + 119, 2b + 259).
      EXPECT_GT(countColour(screen(), QRect(2 * row.a + 107, 2 * row.b + 247, 12, 12), kRed), 8);
    }
  }
  view().toggleTracking();  // off: no marks
  rig.state.referenceX = static_cast<std::int16_t>(rig.state.windowLeft + 50);
  view().drawImage();
  EXPECT_EQ(countColour(screen(), QRect(111, 251, 200, 200), kRed), 0);
}

TEST_F(CameraViewTest, OutlineIsXorDrawnAndASecondDrawZoomRemovesIt) {
  view().liveFrame().fill(20);
  view().drawImage();
  const int left = rig.state.windowLeft;
  const int top = rig.state.windowTop;
  const std::uint32_t grey = greyLevel(20);
  const std::uint32_t outlined = grey ^ 0x00ffffffu;
  EXPECT_EQ(pixel(screen(), left, top + 30), outlined);
  EXPECT_EQ(pixel(screen(), left + 99, top + 30), outlined);
  EXPECT_EQ(pixel(screen(), left + 30, top + 99), outlined);
  EXPECT_EQ(pixel(screen(), left + 100, top + 30), grey);
  const QImage before = screen().copy();

  view().drawZoom();
  EXPECT_EQ(pixel(screen(), left, top + 30), grey);  // gone
  view().drawZoom();
  EXPECT_EQ(screen(), before);  // back exactly as it was
}

TEST_F(CameraViewTest, NoCameraBoxOnceAndTheFirstWaitTo2000Ms) {
  EXPECT_EQ(view().timerPeriod(), CameraView::kFirstTickPeriodMs);
  EXPECT_FALSE(view().cameraPresent());
  const std::uint32_t setup = view().exposureStart();
  rig.clock.set(setup + 500);
  view().onTick();
  ASSERT_EQ(rig.boxes.boxes.size(), 1u);
  EXPECT_EQ(rig.boxes.boxes[0], (RecordingMessageBoxes::Box{"Pas de caméra", "Erreur"}));
  EXPECT_FALSE(view().firstTick());
  EXPECT_EQ(rig.clock.GetTickCount(), setup + 2001);  // strictly more than 2000 ms
  view().onTick();
  view().onTick();
  EXPECT_EQ(rig.boxes.boxes.size(), 1u);
}

TEST_F(CameraViewTest, AClockSetBackDoesNotFreezeTheTick) {
  rig.clock.set(view().exposureStart() + 2500);
  view().onTick();
  // An hour back: the elapsed count is negative for an hour of ticks.
  rig.clock.set(rig.clock.GetTickCount() - 3600u * 1000u);
  const std::uint64_t before = rig.clock.idleCalls();
  view().onTick();
  const std::uint64_t waited = rig.clock.idleCalls() - before;
  EXPECT_GT(waited, 2000u);
  EXPECT_LE(waited, 3002u);
  view().onTick();  // the exposure counts as over from there: no second wait
  EXPECT_EQ(rig.clock.idleCalls() - before, waited);
}

}  // namespace
}  // namespace astreval::testing

namespace astreval::testing {
namespace {

TEST(CameraViewLine, ExternalBytesGoToTheMountLine) {
  ViewRig rig;
  rig.open();
  ASSERT_TRUE(rig.view().serialLink().isOpen());
  rig.line.readAvailable();
  rig.view().externalByte(0x2A);
  rig.view().externalByte(0x2B);
  EXPECT_EQ(rig.line.readAvailable(), (std::vector<std::uint8_t>{0x2A, 0x2B}));
}

}  // namespace
}  // namespace astreval::testing
