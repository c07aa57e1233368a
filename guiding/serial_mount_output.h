// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "guiding/mount_output.h"

namespace astreval {

class SerialLink;

// The four correction bytes on the serial line, with a 5 ms pause after each of the first
// three. The mount moves each axis for its magnitude in 63rds of a second, both at once,
// from the bytes on.
class SerialMountOutput final : public MountOutput {
 public:
  explicit SerialMountOutput(SerialLink& link) : link_(link) {}  // the link outlives it
  std::chrono::milliseconds send(const GuideCorrection& correction) override;

 private:
  SerialLink& link_;
};

}  // namespace astreval
