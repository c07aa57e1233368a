// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace astreval {

// The camera's register values. All are 16-bit words of which the camera receives the
// low byte; the geometry fields keep their start-up values for the whole run.
struct CameraSettings {
  std::uint16_t exposureCode = 170;  // the user's exposure setting, 96 and up
  std::uint16_t exposureValue = 0;   // derived from exposureCode, drives the timing
  std::uint16_t brightness = 170;    // sent with command 11
  std::uint16_t contrast = 255;      // command 25
  std::uint16_t whiteBalance = 170;  // command 31
  std::uint16_t top = 2;             // command 13
  std::uint16_t left = 8;            // command 15
  std::uint16_t pixelsPerLine = 80;  // command 19
  std::uint16_t lines = 240;         // command 17
};

}  // namespace astreval
