// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/support/guiding_site.h"

namespace astreval::testing {
namespace {

namespace fs = std::filesystem;

// The COM ports lead to a link in the scratch directory, as /dev/serial/by-id/... leads
// to a USB adapter: pulling the adapter hangs up the line under the open port, plugging
// it back makes a new device behind the same name.
TEST(SerialLoss, PulledAdapterSendsNothingUntilThePortIsReopened) {
  GuidingSite site;
  const fs::path adapter = site.dir.path() / "mount-adapter";
  fs::create_symlink(site.line.slavePath(), adapter);
  site.makeCamera({});
  site.open(GuidingSite::allPortsOn(adapter.string()));
  SerialLink& link = site.view().serialLink();
  ASSERT_TRUE(link.isOpen());
  site.startTracking();
  ASSERT_TRUE(site.view().tracking());
  site.line.readAvailable();

  for (int i = 0; i < 3; ++i) site.frame();
  EXPECT_EQ(readLine(site.line, 3 * 4).size(), 3u * 4u);

  // Pulled: the far end of the line is gone, the name leads nowhere.
  site.line.closeMaster();
  fs::remove(adapter);
  const std::size_t boxesBefore = site.boxes.boxes.size();
  const std::uint64_t sentBefore = site.camera->framesSent();
  for (int i = 0; i < 20; ++i) {
    site.frame();
    site.view().externalByte('*');
  }
  EXPECT_EQ(site.camera->framesSent() - sentBefore, 20u);  // frames and guiding go on
  EXPECT_TRUE(site.view().tracking());
  // At most a word to the user, never a box per frame.
  EXPECT_LE(site.boxes.boxes.size(), boxesBefore + 1);

  // OK in the parameters dialog before the adapter is back: the port cannot be had.
  const GuideParams& params = site.view().guideParams();
  link.selectAndOpen(params.comIndex, params.protocolIndex);
  EXPECT_FALSE(link.isOpen());
  ASSERT_FALSE(site.boxes.boxes.empty());
  EXPECT_EQ(site.boxes.boxes.back(),
            (RecordingMessageBoxes::Box{"Port COM3 non disponible", "Erreur"}));
  for (int i = 0; i < 3; ++i) site.frame();

  // Plugged back in, a new device behind the name; OK again reopens it.
  PtyPair replugged;
  fs::create_symlink(replugged.slavePath(), adapter);
  link.selectAndOpen(params.comIndex, params.protocolIndex);
  ASSERT_TRUE(link.isOpen());
  for (int i = 0; i < 5; ++i) site.frame();
  site.view().externalByte('+');
  const std::vector<std::uint8_t> bytes = readLine(replugged, 5 * 4 + 1);
  ASSERT_EQ(bytes.size(), 5u * 4u + 1u);
  const LineParse parsed = parseLine(bytes);
  EXPECT_TRUE(parsed.ok) << "byte " << parsed.badAt;
  EXPECT_EQ(parsed.groups, 5u);
  EXPECT_EQ(parsed.pluses, 1u);
  EXPECT_EQ(parsed.stars, 0u);
}

}  // namespace
}  // namespace astreval::testing
