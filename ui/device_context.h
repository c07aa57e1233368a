// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QImage>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>

#include "platform/gdi.h"

namespace astreval {

enum class Rop2 { XorPen = 7, CopyPen = 13 };
enum class BkMode { Transparent = 1, Opaque = 2 };

// The 64-level grey ramp: palette entry i shows as RGB(4i + 3, 4i + 3, 4i + 3).
constexpr std::uint32_t greyLevel(int index) {
  return RGB(4 * index + 3, 4 * index + 3, 4 * index + 3);
}

struct LaidOutText;  // a text as its font lays it out, kept for the next time

// A GDI-style drawing context on a QImage (RGB32) surface, which it borrows.
// Lines and axis-aligned rectangles follow GDI's rules exactly: LineTo does not draw its
// end point, Rectangle(l, t, r, b) outlines columns l..r-1 and rows t..b-1.
// A fresh context has a black one-pixel pen, a white brush, black text on an opaque white
// background, the copy mix and the default font.
//
// The context keeps the parts of the surface it drew on (a few rectangles, never less than
// what changed), so that a window repaints only those. Texts are laid out once per string
// and font and kept, so that a text drawn every frame is not shaped every frame.
class DeviceContext {
 public:
  // onRelease runs when the context goes away (the window then shows what was drawn);
  // the second form is told which parts of the surface the context drew on.
  explicit DeviceContext(QImage& surface, std::function<void()> onRelease = {});
  DeviceContext(QImage& surface, std::function<void(const QRegion& drawn)> onRelease);
  ~DeviceContext();
  DeviceContext(DeviceContext&& other) noexcept;
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;
  DeviceContext& operator=(DeviceContext&&) = delete;

  QImage& surface() { return *surface_; }

  void SelectPen(const Pen* pen);        // nullptr: no pen (NULL_PEN)
  void SelectBrush(const Brush* brush);  // nullptr: no fill (NULL_BRUSH)
  void SelectFont(const QFont* font);    // nullptr: the default font
  void SetROP2(Rop2 mode);
  void SetTextColor(std::uint32_t color);
  void SetBkColor(std::uint32_t color);
  void SetBkMode(BkMode mode);

  void MoveTo(int x, int y);
  void LineTo(int x, int y);  // from the current position; the end point is not drawn
  void Rectangle(int left, int top, int right, int bottom);
  void Ellipse(int left, int top, int right, int bottom);  // in its box, like Rectangle
  void PatBlt(int x, int y, int width, int height);        // BLACKNESS, the only raster op used
  void BitBlt(int x, int y, int width, int height, const QImage& source, int sourceX,
              int sourceY);  // SRCCOPY
  // Nearest-neighbour stretch, SRCCOPY; source and destination may be the same surface.
  void StretchBlt(int x, int y, int width, int height, const QImage& source, int sourceX,
                  int sourceY, int sourceWidth, int sourceHeight);
  // One row of grey levels through the palette index table: 0..63 show as themselves,
  // 64..96 as 63 (greyLevel above).
  void SetDIBitsToDevice(int x, int y, int width, const std::uint8_t* levels);
  void TextOut(int x, int y, const QString& text);  // top-left anchored, bk mode honoured
  // ETO_OPAQUE | ETO_CLIPPED: fills rect with the background colour, text clipped to it.
  void ExtTextOut(int x, int y, const QRect& rect, const QString& text);
  QSize GetTextExtent(const QString& text) const;

  // The parts of the surface drawn on so far: a cover of every pixel written, perhaps a
  // little more.
  QRegion drawn() const;

 private:
  // Notes that pixels inside columns left..right-1 and rows top..bottom-1 may have changed.
  void touch(int left, int top, int right, int bottom);
  void touch(const QRect& rect) {
    touch(rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1);
  }

  const QString& fontKey();
  // Draws a laid-out text's glyph pixels (an entry of the text cache) at cell corner (x, y),
  // inside clip.
  void drawRuns(int x, int y, const QRect& clip, const LaidOutText& text);

  // A few rectangles, merged where they meet; the camera view's image and zoom stay apart,
  // so the buttons between them are not repainted.
  static constexpr int kDrawnRects = 6;
  struct Box {
    int left, top, right, bottom;  // right and bottom exclusive
  };

  QImage* surface_;
  std::function<void(const QRegion&)> onRelease_;
  std::array<Box, kDrawnRects> drawn_{};
  int drawnCount_ = 0;
  Pen pen_{RGB(0, 0, 0), 1};
  bool hasPen_ = true;
  Brush brush_{RGB(255, 255, 255)};
  bool hasBrush_ = true;
  QFont font_;
  QString fontKey_;  // font_.key(), for the text cache
  Rop2 rop_ = Rop2::CopyPen;
  std::uint32_t textColor_ = RGB(0, 0, 0);
  std::uint32_t bkColor_ = RGB(255, 255, 255);
  BkMode bkMode_ = BkMode::Opaque;
  int x_ = 0;
  int y_ = 0;
};

}  // namespace astreval
