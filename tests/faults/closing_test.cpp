// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <QTimer>
#include <filesystem>

#include "guiding/param_file.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

namespace fs = std::filesystem;

// The user closes the main window and campar.dat cannot be written (a directory stands
// in its place): the changes are lost, and a box says so while the user is there.
TEST(Closing, AFailedSaveIsToldInABox) {
  GuidingSite site;
  fs::create_directory(site.dir.path() / "campar.dat");
  site.makeCamera({});
  site.open();
  site.window->show();
  const std::size_t startBoxes = site.boxes.boxes.size();
  site.window->command(MainWindow::kContrastPlus);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(site.window->close());
  site.close();  // the destructor does not save again, nor tell it twice
  const std::string errors = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(site.boxes.boxes.size(), startBoxes + 1);
  EXPECT_EQ(site.boxes.boxes.back(),
            (RecordingMessageBoxes::Box{"Impossible d'enregistrer campar.dat", "Erreur"}));
  EXPECT_NE(errors.find("the guiding parameters were not saved (campar.dat"), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("not saved"), errors.rfind("not saved")) << errors;
  EXPECT_TRUE(fs::is_directory(site.dir.path() / "campar.dat"));
}

// Closing the window writes campar.dat then and there, with no box, and the timer stops:
// what is on disk is what the window showed last.
TEST(Closing, ASaveThatWorksShowsNoBox) {
  GuidingSite site;
  site.makeCamera({});
  site.open();
  site.window->show();
  const std::size_t startBoxes = site.boxes.boxes.size();
  site.window->command(MainWindow::kContrastPlus);
  EXPECT_TRUE(site.window->close());
  EXPECT_FALSE(site.view().timerActive());

  GuideParams saved;
  std::uint8_t invertDec = 0, invertRa = 0;
  ASSERT_EQ(loadParams(saved, invertDec, invertRa), ParamSource::File);
  EXPECT_EQ(saved.contrast, site.state.camera.contrast);
  site.state.camera.contrast = 7;  // after the close: not written by the destructor
  site.close();
  ASSERT_EQ(loadParams(saved, invertDec, invertRa), ParamSource::File);
  EXPECT_NE(saved.contrast, 7);
  EXPECT_EQ(site.boxes.boxes.size(), startBoxes);
}

}  // namespace
}  // namespace astreval::testing
