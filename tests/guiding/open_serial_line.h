// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "guiding/serial_link.h"
#include "platform/message_box.h"
#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "tests/support/pty_pair.h"

namespace astreval::testing {

// A serial link opened on COM1 at 9600 baud, COM1 being a pseudo-terminal whose far end
// the test reads: the line a guider's corrections go out on.
class OpenSerialLine : public ::testing::Test {
 protected:
  OpenSerialLine() {
    ComPortMap ports;
    ports.map(1, pty_.slavePath());
    link_ = std::make_unique<SerialLink>(clock_, boxes_, ports);
    link_->openComPort(1, 9600);
  }
  PtyPair pty_;
  TestTickClock clock_{1000};
  RecordingMessageBoxes boxes_;
  ProgramState state_;
  std::unique_ptr<SerialLink> link_;
};

}  // namespace astreval::testing
