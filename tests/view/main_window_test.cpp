// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QScreen>
#include <filesystem>

#include "guiding/param_file.h"
#include "monitors/energy_window.h"
#include "tests/view/view_rig.h"
#include "view/exposure.h"
#include "view/screen_placement.h"

namespace astreval::testing {
namespace {

// The window is not opened by the fixture: each test calls rig.open() itself, so it can first
// write a parameter file or change the state that the window will start from.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindow& window() { return *rig.window; }
  // Clicks the real button, so the window's own handler runs once per step. A missing control ends
  // only this helper; the failure is recorded, but the calling test goes on.
  void press(int id, int times = 1) {
    QAbstractButton* button = window().control(id);
    ASSERT_NE(button, nullptr) << id;
    for (int i = 0; i < times; ++i) button->click();
  }
  ViewRig rig;
};

TEST_F(MainWindowTest, FrameCaptionSizeAndPlacement) {
  rig.open();
  EXPECT_EQ(window().windowTitle(), QStringLiteral("Astreval ver 1.10"));
  EXPECT_EQ(window().size(), QSize(539, 464));
  EXPECT_FALSE(window().windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window().windowFlags() & Qt::WindowMaximizeButtonHint);
  const QSize screen = QGuiApplication::primaryScreen()->size();
  // The expected place is computed from the screen the test runs on, so no screen size is assumed
  // here.
  const ScreenPlacement expected = mainWindowPlacement(screen.width(), screen.height());
  EXPECT_EQ(rig.state.mainStartX, expected.left);
  EXPECT_EQ(rig.state.mainStartY, expected.top);
  EXPECT_EQ(window().pos(), QPoint(expected.left, expected.top));
  EXPECT_EQ(rig.view().geometry(), QRect(2, 2, 320, 460));
  for (int id : {340, 341, 342, 343, 344, 345, 346, 347, 350, 351, 362, 363, 364, 365}) {
    ASSERT_NE(window().control(id), nullptr) << id;
  }
  EXPECT_EQ(window().control(363)->geometry(), QRect(450, 78, 35, 16));
  EXPECT_EQ(window().control(364)->geometry(), QRect(450, 128, 13, 13));
}

TEST_F(MainWindowTest, ExposureButtonsKeepTheCodeInRange) {
  rig.open();
  press(MainWindow::kPreset4s);
  EXPECT_EQ(rig.state.camera.exposureCode, 264);
  EXPECT_EQ(window().exposureText(), QStringLiteral("3.95s"));
  press(MainWindow::kPreset1s);
  EXPECT_EQ(window().exposureText(), QStringLiteral("0.99s"));
  EXPECT_EQ(rig.state.camera.exposureValue, 232);

  // The code is set behind the window's back; the next press steps from the shared state. Of the
  // three presses the first goes from 97 to 96 and the other two must stay there.
  rig.state.camera.exposureCode = 97;
  press(MainWindow::kExposureMinus, 3);
  EXPECT_EQ(rig.state.camera.exposureCode, 96);
  EXPECT_EQ(rig.state.camera.exposureValue, 1);
  EXPECT_EQ(window().exposureText(), QStringLiteral("1/2534.5s"));

  // One step up from 195 changes the text from a fraction to seconds, and one step down must bring
  // the fraction back.
  rig.state.camera.exposureCode = 195;
  press(MainWindow::kExposurePlus);
  EXPECT_EQ(window().exposureText(), QStringLiteral("0.21s"));
  press(MainWindow::kExposureMinus);
  EXPECT_EQ(window().exposureText(), QStringLiteral("1/5.0s"));

  rig.state.camera.exposureCode = kMaxExposureCode - 1;
  press(MainWindow::kExposurePlus, 3);
  EXPECT_EQ(rig.state.camera.exposureCode, kMaxExposureCode);
}

TEST_F(MainWindowTest, ContrastWhiteBalanceAndThresholdSteps) {
  rig.open();
  CameraSettings& camera = rig.state.camera;
  // Starting one step from the limit with three presses tests both arriving at it and staying: 254
  // goes to 255, then holds. The other limits below are approached in the same way.
  camera.contrast = 254;
  press(MainWindow::kContrastPlus, 3);
  EXPECT_EQ(camera.contrast, 255);
  camera.contrast = 1;
  press(MainWindow::kContrastMinus, 3);
  EXPECT_EQ(camera.contrast, 0);
  press(MainWindow::kContrastMax);
  EXPECT_EQ(camera.contrast, 255);

  // Auto white balance on, then "+" at 255: the value stays, the automatic balance stops.
  window().control(MainWindow::kAutoWhiteBalance)->click();
  EXPECT_TRUE(rig.view().autoWhiteBalance());
  camera.whiteBalance = 255;
  press(MainWindow::kWhiteBalancePlus);
  EXPECT_EQ(camera.whiteBalance, 255);
  EXPECT_FALSE(window().control(MainWindow::kAutoWhiteBalance)->isChecked());
  EXPECT_FALSE(rig.view().autoWhiteBalance());
  camera.whiteBalance = 0;
  press(MainWindow::kWhiteBalanceMinus);
  EXPECT_EQ(camera.whiteBalance, 0);

  // The manual threshold runs from 0 to 63, a narrower range than the 0 to 255 of contrast and
  // white balance.
  rig.state.manualThreshold = 62;
  press(MainWindow::kThresholdPlus, 3);
  EXPECT_EQ(rig.state.manualThreshold, 63);
  rig.state.manualThreshold = 1;
  press(MainWindow::kThresholdMinus, 3);
  EXPECT_EQ(rig.state.manualThreshold, 0);
  window().control(MainWindow::kManualThreshold)->click();
  EXPECT_TRUE(rig.state.manualThresholdOn);
  window().control(MainWindow::kManualThreshold)->click();
  EXPECT_FALSE(rig.state.manualThresholdOn);
}

TEST_F(MainWindowTest, TextBoxesAreErasedInThePanelColourAndTextIsYellow) {
  rig.open();
  QImage& s = window().surface();
  // Red is neither the panel's colour nor the text's, so each pixel that DrawPanel leaves alone
  // can be recognised afterwards.
  s.fill(QColor(255, 0, 0));  // whatever was there before
  // Called directly rather than through a paint, which also covers the panel around the boxes and
  // would wipe out the red checked at the end.
  window().DrawPanel();
  struct Box {
    int left, top, width;
  };
  const Box boxes[] = {{380, 10, 50},  {380, 61, 50},  {380, 111, 50}, {375, 172, 50},
                       {470, 128, 50}, {470, 192, 50}, {385, 30, 50},  {393, 80, 50},
                       {393, 130, 50}, {400, 192, 20}};
  for (const Box& box : boxes) {
    int panel = 0, text = 0, other = 0;
    // The erased box: columns left .. left + width - 2, rows top - 1 .. top + 12 at least.
    for (int y = box.top - 1; y <= box.top + 12; ++y)
      for (int x = box.left; x <= box.left + box.width - 2; ++x) {
        // For the first box this reads columns 380 to 428 and rows 9 to 22, 49 x 14 = 686 pixels.
        const std::uint32_t p = pixel(s, x, y);
        if (p == kPanelColor)
          ++panel;
        else if (p == kPanelTextColor)
          ++text;
        else
          ++other;
      }
    // No other colour may remain: this catches leftover red and also blended shades, so the text
    // has to be drawn without smoothing. The two counts after it rule out a box filled with text
    // colour and a box left empty.
    EXPECT_EQ(other, 0) << box.left << "," << box.top;
    EXPECT_GT(panel, text) << box.left << "," << box.top;
    EXPECT_GT(text, 5) << box.left << "," << box.top;
  }
  EXPECT_EQ(pixel(s, 360, 100), RGB(255, 0, 0));  // outside every box: untouched
}

TEST_F(MainWindowTest, PaintCoversThePanelAndDrawsTheFourFrames) {
  rig.open();
  window().exposeNow();
  const QImage& s = window().surface();
  EXPECT_EQ(pixel(s, 330, 215), kPanelColor);
  EXPECT_EQ(pixel(s, 0, 0), kPanelColor);
  for (const QRect& frame : {QRect(326, 168, 209, 44), QRect(326, 5, 209, 44),
                             QRect(326, 55, 209, 44), QRect(326, 105, 209, 44)}) {
    // QRect's right() and bottom() are the last column and row inside the rectangle: the first
    // frame ends at column 534 and row 211, so row 212 must already be panel colour.
    EXPECT_EQ(pixel(s, frame.left(), frame.center().y()), kBlack);
    EXPECT_EQ(pixel(s, frame.right(), frame.center().y()), kBlack);
    EXPECT_EQ(pixel(s, 500, frame.top()), kBlack);
    EXPECT_EQ(pixel(s, 500, frame.bottom()), kBlack);
    EXPECT_EQ(pixel(s, 500, frame.bottom() + 1), kPanelColor);
  }
}

TEST_F(MainWindowTest, EnergyWindowFollowsEveryMove) {
  rig.open();
  window().show();
  window().move(100, 50);
  // The move has to be delivered before the second window's position is read. Both positions are
  // compared with where the window really is, since the platform may not place it exactly as
  // asked. The second move shows that the following is not done just once.
  QApplication::processEvents();
  EnergyWindow* energy = rig.view().energyWindow();
  ASSERT_NE(energy, nullptr);
  EXPECT_EQ(energy->pos(), QPoint(window().x() + 540, window().y()));
  window().move(7, 9);
  QApplication::processEvents();
  EXPECT_EQ(energy->pos(), QPoint(window().x() + 540, window().y()));
}

TEST_F(MainWindowTest, SettingsSurviveToTheNextRun) {
  rig.open();
  // No campar.dat: the file's defaults.
  EXPECT_EQ(rig.state.camera.exposureCode, 160);
  EXPECT_EQ(rig.state.camera.contrast, 200);
  EXPECT_EQ(rig.state.camera.whiteBalance, 150);
  // The preset gives code 248; the steps give 200 - 2 = 198 and 150 + 3 = 153. The manual
  // threshold is changed too, but it is not kept: the next run has 32 again, not 50.
  press(MainWindow::kPreset2s);
  press(MainWindow::kContrastMinus, 2);
  press(MainWindow::kWhiteBalancePlus, 3);
  rig.state.manualThreshold = 50;
  rig.close();

  GuideParams saved;
  std::uint8_t invertDec = 9, invertRa = 9;
  // The file is read directly because rig.state outlives the window: code 248 seen after reopening
  // could otherwise be just the old value in memory. Requiring File as the source also rules out a
  // fallback to defaults.
  ASSERT_EQ(loadParams(saved, invertDec, invertRa), ParamSource::File);
  EXPECT_EQ(saved.exposureCode, 248);
  EXPECT_EQ(saved.contrast, 198);
  EXPECT_EQ(saved.whiteBalance, 153);

  // These stale values would still be there if opening did not set the fields, so finding 2 and
  // 240 later proves that it does.
  rig.state.camera.top = 99;  // not saved: the next run starts from the defaults again
  rig.state.camera.lines = 7;
  rig.open();
  EXPECT_EQ(rig.state.camera.exposureCode, 248);
  EXPECT_EQ(rig.state.camera.exposureValue, 248);
  EXPECT_EQ(rig.state.camera.contrast, 198);
  EXPECT_EQ(rig.state.camera.whiteBalance, 153);
  EXPECT_EQ(rig.state.camera.top, 2);
  EXPECT_EQ(rig.state.camera.left, 8);
  EXPECT_EQ(rig.state.camera.pixelsPerLine, 80);
  EXPECT_EQ(rig.state.camera.lines, 240);
  EXPECT_EQ(rig.state.manualThreshold, 32);
  EXPECT_EQ(window().exposureText(), QStringLiteral("1.98s"));
}

TEST_F(MainWindowTest, ExposureCodesFromTheFileAreBroughtIntoRange) {
  for (const auto& [stored, used] :
       {std::pair<std::uint16_t, std::uint16_t>{20, 96}, {1000, 328}, {200, 200}}) {
    GuideParams params;
    params.exposureCode = stored;
    // Saved before the window opens, because opening is what loads the file and brings the code
    // into 96 to 328: 20 becomes 96, 1000 becomes 328 and 200 stays. The window is closed again
    // before the next pass writes its own file.
    ASSERT_TRUE(saveParams(params, 0, 0));
    rig.open();
    EXPECT_EQ(rig.state.camera.exposureCode, used) << stored;
    rig.close();
  }
}

}  // namespace
}  // namespace astreval::testing
