// SPDX-License-Identifier: GPL-3.0-or-later
// The camera view's right-button menu for the calibration, on the simulated camera, the
// pulses read off the serial line (a pseudo-terminal with no mount behind it: the star
// never moves, so the run fails and says why).
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <filesystem>
#include <memory>
#include <vector>

#include "guiding/calibration.h"
#include "guiding/calibration_file.h"
#include "guiding/calibration_run.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

// The menu as the right button shows it: its entries brought up to date, then closed.
QMenu& shownMenu(CameraView& view) {
  view.contextMenu().popup(QPoint(0, 0));
  view.contextMenu().hide();
  return view.contextMenu();
}

QAction* action(QMenu& menu, const QString& text) {
  for (QAction* a : menu.actions())
    if (a->text() == text) return a;
  return nullptr;
}

class CalibrationMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests are about the menu and its box, the star standing still (no mount behind
    // the line): the image motion of before (an eighth of the FWHM). A 20 cm aperture's at
    // these short exposures (1.1 to 1.2 pixels per axis, twice that) loses this star in some
    // frames, and with a brighter star moves it the 3 pixels that end the clearing of the play.
    SkySettings sky;
    sky.jitter = 0.125;
    site.sky = Sky(sky);
    site.makeCamera(SimCamera::Settings{});
    site.open();
    site.clock.set(site.view().exposureStart() + CameraView::kFirstTickPeriodMs);
    site.view().onTick();
    site.boxes.boxes.clear();  // the start-up box
  }
  GuidingSite site;
};

TEST_F(CalibrationMenu, OffersCalibrerOnlyWithAStarInTheTrackingWindow) {
  {
    // The first frame's threshold finds no star yet.
    QMenu* menu = &shownMenu(site.view());
    ASSERT_NE(action(*menu, "Calibrer"), nullptr);
    ASSERT_NE(action(*menu, QString::fromUtf8("Effacer la calibration")), nullptr);
    EXPECT_FALSE(action(*menu, "Calibrer")->isEnabled());
    EXPECT_FALSE(action(*menu, "Effacer la calibration")->isEnabled());
  }
  for (int i = 0; i < 2; ++i) site.frame();
  {
    QMenu* menu = &shownMenu(site.view());
    EXPECT_TRUE(action(*menu, "Calibrer")->isEnabled());
  }
  site.view().trackButton().click();
  ASSERT_TRUE(site.view().tracking());
  QMenu* menu = &shownMenu(site.view());
  EXPECT_FALSE(action(*menu, "Calibrer")->isEnabled());
}

TEST_F(CalibrationMenu, AFailedRunSaysWhyInABoxAndKeepsThePreviousCalibration) {
  Calibration previous;
  previous.westX = 15.0;
  previous.northY = 15.0;
  site.view().cycle().setCalibration(previous);
  for (int i = 0; i < 2; ++i) site.frame();
  site.line.readAvailable();

  QMenu* menu = &shownMenu(site.view());
  action(*menu, "Calibrer")->trigger();
  ASSERT_TRUE(site.view().cycle().calibrating());
  // The first pulse: North, 32/63 s, as four bytes.
  EXPECT_EQ(readLine(site.line, 4), (std::vector<std::uint8_t>{1, 0, 131, 2}));

  for (int i = 0; i < 2000 && site.boxes.boxes.empty(); ++i) site.frame();
  ASSERT_EQ(site.boxes.boxes.size(), 1u);
  EXPECT_EQ(site.boxes.boxes[0], (RecordingMessageBoxes::Box{
                                     failureText(CalibrationFailure::NoMotionDec), "Calibration"}));
  EXPECT_FALSE(site.view().cycle().calibrating());
  ASSERT_TRUE(site.view().cycle().calibration());
  EXPECT_EQ(*site.view().cycle().calibration(), previous);
  // Every North pulse it tried went out as a group of four bytes, and nothing else.
  std::vector<std::uint8_t> bytes = site.line.readAvailable();
  ASSERT_EQ(bytes.size() % 4, 0u);
  const int groups = static_cast<int>(bytes.size() / 4);
  EXPECT_EQ(groups, CalibrationSettings{}.maxBacklashSteps - 1);
  for (std::size_t i = 0; i < bytes.size(); i += 4)
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + i, bytes.begin() + i + 4)),
              (std::vector<std::uint8_t>{1, 0, 131, 2}));

  // "Effacer la calibration" puts back the uncalibrated guider.
  QMenu* after = &shownMenu(site.view());
  ASSERT_TRUE(action(*after, "Effacer la calibration")->isEnabled());
  action(*after, "Effacer la calibration")->trigger();
  EXPECT_FALSE(site.view().cycle().calibration());
  EXPECT_FALSE(site.view().guider().calibration());
}

// Kept across runs: the file beside campar.dat is read at start-up, and "Effacer la
// calibration" removes it.
TEST(CalibrationKept, ReadAtStartAndRemovedWhenCleared) {
  GuidingSite site;
  Calibration kept;
  kept.westX = 14.0;
  kept.northY = -14.0;
  kept.madeAt = 1798250000;
  ASSERT_TRUE(writeCalibrationFile(kCalibrationFileName, kept, ErrorReport()));
  site.makeCamera(SimCamera::Settings{});
  site.open();
  ASSERT_TRUE(site.view().cycle().calibration());
  EXPECT_EQ(*site.view().cycle().calibration(), kept);
  EXPECT_EQ(site.view().guider().calibration(), kept);
  QMenu& menu = shownMenu(site.view());
  ASSERT_TRUE(action(menu, "Effacer la calibration")->isEnabled());
  action(menu, "Effacer la calibration")->trigger();
  EXPECT_FALSE(std::filesystem::exists(kCalibrationFileName));
  site.close();
  site.open();
  EXPECT_FALSE(site.view().cycle().calibration());
}

TEST_F(CalibrationMenu, CalibrerWithoutAStarSaysSoInABox) {
  site.view().startCalibration();
  ASSERT_EQ(site.boxes.boxes.size(), 1u);
  EXPECT_EQ(site.boxes.boxes[0].caption, "Calibration");
  EXPECT_FALSE(site.view().cycle().calibrating());
  EXPECT_TRUE(site.line.readAvailable().empty());
}

}  // namespace
}  // namespace astreval::testing
