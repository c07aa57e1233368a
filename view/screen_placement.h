// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace astreval {

struct ScreenPlacement {
  std::int16_t left;
  std::int16_t top;
};

// Where the main window starts: (width - 640) / 2 and (height - 486) / 2 in signed 16-bit
// arithmetic, the division truncating toward zero. A small screen gives a negative origin
// and the window starts partly off screen; nothing is clamped.
ScreenPlacement mainWindowPlacement(int screenWidth, int screenHeight);

}  // namespace astreval
