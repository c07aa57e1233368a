// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace astreval {

// Colours as the drawing surfaces store them (0xffRRGGBB, as QImage::Format_RGB32).
constexpr std::uint32_t RGB(int r, int g, int b) {
  return 0xff000000u | (static_cast<std::uint32_t>(r & 0xff) << 16) |
         (static_cast<std::uint32_t>(g & 0xff) << 8) | static_cast<std::uint32_t>(b & 0xff);
}

struct Pen {  // solid
  std::uint32_t color;
  int width;  // pixels, 1 or 2
};

struct Brush {  // solid
  std::uint32_t color;
};

// The shared drawing objects, created once for the whole run.
struct SharedPens {
  Pen redPen{RGB(240, 0, 0), 1};
  Pen orangePen{RGB(240, 176, 0), 2};
  Pen darkGreyPen{RGB(101, 101, 101), 2};
  Pen lightGreyPen{RGB(240, 240, 240), 1};
  Pen whitePen{RGB(255, 255, 255), 1};
  Pen yellowPen{RGB(255, 255, 0), 1};
  Brush panelBrush{RGB(101, 101, 101)};
};

constexpr std::uint32_t kPanelColor = RGB(101, 101, 101);
constexpr std::uint32_t kPanelTextColor = RGB(240, 240, 0);
constexpr std::uint32_t kMonitorColor = RGB(240, 176, 0);  // texts and bars of the monitors
constexpr std::uint32_t kBlack = RGB(0, 0, 0);

}  // namespace astreval
