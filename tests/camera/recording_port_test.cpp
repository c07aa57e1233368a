// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/recording_port.h"

#include <gtest/gtest.h>

namespace astreval {
namespace {

TEST(RecordingPort, ScriptsThenHoldsAndLogsInOrder) {
  RecordingPort port;
  port.hold(0x379, 0x40);
  port.script(0x378, {1, 2});
  // A second script for an address is added behind the first: the reads give 1, 2, then 3.
  port.script(0x378, {3});

  EXPECT_EQ(port.read(0x379), 0x40);  // nothing scripted: the held level
  port.write(0x37A, 0x0E);
  EXPECT_EQ(port.read(0x378), 1);
  EXPECT_EQ(port.pending(0x378), 2u);
  EXPECT_EQ(port.read(0x378), 2);
  EXPECT_EQ(port.read(0x378), 3);
  EXPECT_EQ(port.read(0x378), 3);  // the last value stays on the lines
  port.script(0x378, {9});
  EXPECT_EQ(port.read(0x378), 9);
  EXPECT_EQ(port.lastWritten(0x37A), 0x0E);
  // An address never written reports 0; reads and scripts do not count as writes.
  EXPECT_EQ(port.lastWritten(0x378), 0);

  // Only read() and write() leave entries, repeated reads included; hold(), script(), pending()
  // and lastWritten() leave none.
  EXPECT_EQ(port.log(), (Trace{R(0x379, 0x40), W(0x37A, 0x0E), R(0x378, 1), R(0x378, 2),
                               R(0x378, 3), R(0x378, 3), R(0x378, 9)}));
  EXPECT_NE(port.log(), (Trace{R(0x379, 0x40), R(0x37A, 0x0E)}));
  EXPECT_EQ(::testing::PrintToString(W(0x37A, 0x0E)), "W(0x37A, 0x0E)");
  EXPECT_EQ(::testing::PrintToString(R(0x379, 0x08)), "R(0x379, 0x08)");
}

TEST(RecordingPort, ResponderPlaysADeviceOnceTheScriptRunsOut) {
  RecordingPort port;
  // A line that answers the last control write, as a camera's handshake does.
  port.respondWith([&port](std::uint16_t address) -> std::uint8_t {
    // Bit 0x08 inverted: after 0x04 it is clear and the read gives 0x08, after 0x0E it is set and
    // the read gives 0x00.
    return address == 0x379 && (port.lastWritten(0x37A) & 0x08) == 0 ? 0x08 : 0x00;
  });
  // Nothing is written yet, so the responder would answer 0x08; reading 0x55 shows that the script
  // goes first.
  port.script(0x379, {0x55});
  EXPECT_EQ(port.read(0x379), 0x55);
  port.write(0x37A, 0x04);
  EXPECT_EQ(port.read(0x379), 0x08);
  port.write(0x37A, 0x0E);
  EXPECT_EQ(port.read(0x379), 0x00);
}

// The loop has no exit of its own, so without the limit a wait on a silent device would hang the
// test. The log stays readable after the exception.
TEST(RecordingPort, EndlessPollingHitsTheAccessLimit) {
  RecordingPort port;
  port.setAccessLimit(1000);
  EXPECT_THROW(
      {
        for (;;) port.read(0x379);
      },
      PortAccessLimit);
  EXPECT_EQ(port.log().size(), 1000u);
}

}  // namespace
}  // namespace astreval
