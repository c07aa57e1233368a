// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace astreval {

// What guiding knows of the optics, the mount and the serial line. The reals are kept in
// double precision in memory and pass through the 6-byte file format only on disk.
struct GuideParams {
  double focalLength = 340.0;   // centimetres
  double pixelSize = 10.0;      // micrometres
  double raDriftSpeed = 10.0;   // arcseconds per second, right ascension correction speed
  double decDriftSpeed = 10.0;  // arcseconds per second, declination correction speed
  std::int16_t comIndex = 2;    // 0..3 for COM1..COM4
  std::uint16_t exposureCode = 160;
  std::uint16_t contrast = 200;
  std::uint16_t whiteBalance = 150;
  // Index into the protocol list: 0 "Norvel standard", 1 "Dorvan's interface",
  // 2 "LX 200 liaison série", -1 no selection. A fresh record starts at 0, so a first run
  // opens the port at 9600 baud.
  std::int16_t protocolIndex = 0;

  bool operator==(const GuideParams&) const = default;

  // The defaults a missing or unreadable file gives; protocolIndex is left as it is.
  void setDefaults() {
    comIndex = 2;
    exposureCode = 160;
    whiteBalance = 150;
    contrast = 200;
    focalLength = 340.0;
    pixelSize = 10.0;
    raDriftSpeed = 10.0;
    decDriftSpeed = 10.0;
  }
};

// Arcseconds per pixel: twice the arctangent of half a pixel over the focal length.
double resolutionOf(double pixelSize, double focalLength);

}  // namespace astreval
