// SPDX-License-Identifier: GPL-3.0-or-later
// With INDI output the corrections leave the serial line, but the "*" and "+" an outside
// program asks for still go to it when it is open.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/indi_mount.h"
#include "guiding/guider.h"
#include "guiding/mount_output.h"
#include "platform/error_report.h"
#include "tests/support/guiding_site.h"
#include "tests/support/indi_server.h"

namespace astreval {
namespace {

TEST(IndiTriggerBytes, GoToTheOpenSerialLineWhileCorrectionsGoToIndi) {
  testing::GuidingSite site;
  site.makeCamera({});
  // No server at this port: the output guides nothing, and the serial line gets no group.
  IndiMount indi("localhost", testing::freeLocalPort(), "Telescope Simulator",
                 driftSpeedsOf(site.window), ErrorReport("astreval", [](const std::string&) {}));
  site.mountOutput = &indi.output();
  site.open();
  ASSERT_NE(site.view().guideWindow(), nullptr);
  EXPECT_EQ(&site.view().guider().mountOutput(), &indi.output());
  site.startTracking();
  for (int i = 0; i < 3; ++i) site.frame();
  EXPECT_GE(indi.output().framesSkipped(), 3u);
  EXPECT_TRUE(testing::readLine(site.line, 1).empty());

  site.view().externalByte(0x2A);
  site.view().externalByte(0x2B);
  EXPECT_EQ(testing::readLine(site.line, 2), (std::vector<std::uint8_t>{0x2A, 0x2B}));
}

// An INDI mount made but not named in the devices (--indi-camera alone shares the
// connection with none) leaves the corrections on the serial line.
TEST(IndiTriggerBytes, TheSerialBytesStayWhenTheDevicesNameNoIndiMount) {
  testing::GuidingSite site;
  site.makeCamera({});
  IndiMount indi("localhost", testing::freeLocalPort(), "Telescope Simulator",
                 driftSpeedsOf(site.window), ErrorReport("astreval", [](const std::string&) {}));
  site.open();
  EXPECT_NE(&site.view().guider().mountOutput(), &indi.output());
  site.startTracking();
  site.frame();
  const testing::LineParse parse = testing::parseLine(testing::readLine(site.line, 8));
  EXPECT_TRUE(parse.ok);
  EXPECT_GE(parse.groups, 1u);
}

// The program closes its window before the INDI mount goes (as main does): the mount must
// not reach back into the window that is gone.
TEST(IndiTriggerBytes, TheWindowMayGoBeforeTheIndiMount) {
  testing::GuidingSite site;
  site.makeCamera({});
  auto indi = std::make_unique<IndiMount>("localhost", testing::freeLocalPort(),
                                          "Telescope Simulator", driftSpeedsOf(site.window),
                                          ErrorReport("astreval", [](const std::string&) {}));
  site.mountOutput = &indi->output();
  site.open();
  EXPECT_EQ(&site.view().guider().mountOutput(), &indi->output());
  site.close();
  indi.reset();
  EXPECT_EQ(site.window, nullptr);
}

}  // namespace
}  // namespace astreval
