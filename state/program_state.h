// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

#include "state/camera_settings.h"
#include "platform/gdi.h"

class QFont;

namespace astreval {

// The program-wide state: one instance for the whole run, passed by reference to whoever
// reads or writes it. Everything runs on the GUI thread, so nothing here is locked.
struct ProgramState {
  CameraSettings camera;

  std::int8_t manualThreshold = 32;  // 0..63, the panel's "Seuil manuel"
  bool manualThresholdOn = false;
  bool bidirectional = false;  // answer of the port-mode probe; selects the frame reader

  std::int16_t windowLeft = 110;  // tracking window origin, frame pixels; always 100 x 100
  std::int16_t windowTop = 70;
  std::int16_t starX = 0;  // measured star, window coordinates
  std::int16_t starY = 0;
  std::int16_t referenceX = 0;  // reference star, frame coordinates
  std::int16_t referenceY = 0;
  std::int16_t starPixels = 0;  // window pixels at or above the threshold
  std::uint8_t maxLevel = 0;    // brightest window pixel of the last measurement

  std::uint16_t uartBase = 0;  // UART of the selected COM port; 0 until one is opened

  std::int16_t mainStartX = 0;  // main window's start position on the screen
  std::int16_t mainStartY = 0;

  SharedPens pens;
  const QFont* panelFont = nullptr;  // null when "MS Sans Serif" is not installed
};

}  // namespace astreval
