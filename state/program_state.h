// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

#include "state/camera_settings.h"
#include "platform/gdi.h"

class QFont;

namespace astreval {

// What the windows share: one instance for the whole run, passed by reference. The panel
// and the camera view set the camera settings, the threshold and the tracking window, which
// the cycle reads at each step (and the white balance and the calibration move); the
// measurement fields are the camera view's copies of the cycle's own values, for the
// windows that draw them. campar.dat's values are ParamRecord's, the UART address the
// serial link's, the port mode the parallel-port source's. Everything runs on the GUI
// thread, so nothing here is locked.
struct ProgramState {
  CameraSettings camera;

  std::int8_t manualThreshold = 32;  // 0..63, the panel's "Seuil manuel"
  bool manualThresholdOn = false;

  std::int16_t windowLeft = 110;  // tracking window origin, frame pixels; always 100 x 100
  std::int16_t windowTop = 70;
  // Copies of the cycle's values, as the windows draw them.
  std::int16_t starX = 0;  // measured star, window coordinates
  std::int16_t starY = 0;
  std::int16_t referenceX = 0;  // reference star, frame coordinates
  std::int16_t referenceY = 0;
  std::int16_t starPixels = 0;  // window pixels at or above the threshold
  std::uint8_t maxLevel = 0;    // brightest window pixel of the last measurement

  std::int16_t mainStartX = 0;  // main window's start position on the screen
  std::int16_t mainStartY = 0;

  SharedPens pens;
  const QFont* panelFont = nullptr;  // null when "MS Sans Serif" is not installed
};

}  // namespace astreval
