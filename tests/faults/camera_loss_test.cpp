// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "guiding/param_file.h"
#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

// The handshake edges a run spends up to the moment tracking starts, and per frame after.
// The simulator is deterministic, so a second run with the same settings spends the same.
struct EdgeBudget {
  std::uint64_t atTrackingStart = 0;
  std::uint64_t perFrame = 0;
};

EdgeBudget measureEdges(bool bidirectional) {
  GuidingSite site;
  SimCamera::Settings healthy;
  healthy.bidirectionalPort = bidirectional;
  site.makeCamera(healthy);
  site.open();
  site.startTracking();
  EdgeBudget budget;
  budget.atTrackingStart = site.camera->handshakeEdges();
  site.frame();
  budget.perFrame = site.camera->handshakeEdges() - budget.atTrackingStart;
  return budget;
}

class CameraLoss : public ::testing::TestWithParam<bool> {};

// The cable is pulled half way through the third frame of tracking.
TEST_P(CameraLoss, MidFrameWhileTrackingIsReportedOnceAndTheRunEndsCleanly) {
  const bool bidirectional = GetParam();
  const EdgeBudget budget = measureEdges(bidirectional);
  ASSERT_GT(budget.perFrame, 1000u);

  GuidingSite site;
  SimCamera::Settings failing;
  failing.bidirectionalPort = bidirectional;
  failing.faultAfterEdges = budget.atTrackingStart + 2 * budget.perFrame + budget.perFrame / 2;
  site.makeCamera(failing);
  site.open();
  // A setting changed on the panel during the run, to be found in campar.dat afterwards.
  site.window->command(MainWindow::kContrastPlus);
  const std::uint16_t contrast = site.state.camera.contrast;
  ASSERT_NE(contrast, GuideParams{}.contrast);

  site.startTracking();
  ASSERT_TRUE(site.view().tracking());
  ASSERT_TRUE(site.view().cameraPresent());
  site.line.readAvailable();  // whatever went before tracking
  const std::uint64_t sentBefore = site.camera->framesSent();

  for (int i = 0; i < 3; ++i) site.frame();
  EXPECT_TRUE(site.camera->faulted());
  EXPECT_FALSE(site.view().cameraPresent());
  // Two whole frames, and the third started but never finished: lost mid-transfer.
  EXPECT_EQ(site.camera->framesSent() - sentBefore, 2u);
  EXPECT_EQ(site.camera->framesExposed(), site.camera->framesSent() + 1);
  EXPECT_EQ(readLine(site.line, 2 * 4).size(), 2u * 4u);

  // The guider carries on: ticks, mouse moves over the image, a Track toggle back on.
  for (int i = 0; i < 20; ++i) {
    site.frame();
    site.moveMouse(100, 100);
  }
  site.view().trackButton().click();
  site.view().trackButton().click();
  for (int i = 0; i < 5; ++i) site.frame();
  EXPECT_TRUE(site.line.readAvailable().empty());

  const auto lost = std::count(site.boxes.boxes.begin(), site.boxes.boxes.end(),
                               RecordingMessageBoxes::Box{"Caméra perdue", "Erreur"});
  EXPECT_EQ(lost, 1);
  ASSERT_EQ(site.boxes.boxes.size(), 2u);  // the start-up box and the loss
  EXPECT_EQ(site.boxes.boxes[0].text,
            bidirectional ? "Mode bidirectionnel" : "Mode unidirectionnel");

  site.close();
  ASSERT_EQ(std::filesystem::file_size(kParamFileName), static_cast<std::uintmax_t>(38));
  GuideParams saved;
  std::uint8_t dec = 7, ra = 7;
  ASSERT_EQ(loadParams(saved, dec, ra), ParamSource::File);
  EXPECT_EQ(saved.contrast, contrast);
}

INSTANTIATE_TEST_SUITE_P(PortModes, CameraLoss, ::testing::Bool(), [](const auto& info) {
  return info.param ? "Bidirectional" : "Unidirectional";
});

}  // namespace
}  // namespace astreval::testing
