// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/serial_mount_output.h"

namespace astreval {

void SerialMountOutput::send(const GuideCorrection& correction) {
  sendCorrection(link_, correction);
}

}  // namespace astreval
