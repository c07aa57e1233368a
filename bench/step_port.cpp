// SPDX-License-Identifier: GPL-3.0-or-later
// The benchmark's camera port, compiled on its own as the real ports are (ppdev_port.cpp,
// sim_camera.cpp): the frame transfers compiled for it call these functions as they call
// theirs, and cannot inline or specialise them.
#include "bench/step_port.h"

namespace astreval::stepbench {

std::uint8_t StepPort::read(std::uint16_t address) {
  if (!replaying_) return liveRead(address);
  if (position_ == size_) return stray();
  seen_[position_] = address;
  return answers_[position_++];
}

void StepPort::write(std::uint16_t address, std::uint8_t value) {
  if (!replaying_) return liveWrite(address, value);
  if (position_ == size_) {
    stray();
    return;
  }
  seen_[position_++] = kWritten | std::uint32_t{address} << 8 | value;
}

std::uint8_t StepPort::stray() {
  ++strays_;
  return 0;
}

std::uint8_t StepPort::liveRead(std::uint16_t address) {
  ++accesses_;
  const std::uint8_t value = camera_.read(address);
  if (recording_) {
    trace_.push_back(R(address, value));
    recorded_.push_back(address);
    answers_.push_back(value);
  }
  return value;
}

void StepPort::liveWrite(std::uint16_t address, std::uint8_t value) {
  ++accesses_;
  if (recording_) {
    trace_.push_back(W(address, value));
    recorded_.push_back(kWritten | std::uint32_t{address} << 8 | value);
    answers_.push_back(0);
  }
  camera_.write(address, value);
}

}  // namespace astreval::stepbench
