// SPDX-License-Identifier: GPL-3.0-or-later
#include "view/screen_placement.h"

namespace astreval {

namespace {
// Centres a span on a screen in 16-bit steps: height 1080 with span 486 gives 297, 480 gives -3,
// and 485 gives 0 because -1 / 2 truncates.
std::int16_t centred(int screenSize, int span) {
  const auto difference = static_cast<std::int16_t>(static_cast<std::int16_t>(screenSize) -
                                                    static_cast<std::int16_t>(span));
  return static_cast<std::int16_t>(difference / 2);  // C++ division truncates toward zero
}
}  // namespace

ScreenPlacement mainWindowPlacement(int screenWidth, int screenHeight) {
  return {centred(screenWidth, 640), centred(screenHeight, 486)};
}

}  // namespace astreval
