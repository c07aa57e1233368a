// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/guide_window.h"

#include "platform/gdi.h"
#include "ui/device_context.h"
#include "ui/fonts.h"

namespace astreval {

namespace {

constexpr std::uint32_t kFlaggedColor = RGB(255, 0, 0);  // a clamped or unusable correction

// Text anchors, top-left corners in client pixels.
constexpr int kLabelX = 10;
constexpr int kOffsetX = 50;
constexpr int kPercentX = 75;
constexpr int kRaY = 23;
constexpr int kDecY = 53;

// The clearing rectangle reaches past the client area on the right; the surface clips it.
constexpr int kClearWidth = 320;
constexpr int kClearHeight = 80;

}  // namespace

GuideWindow::GuideWindow(QWidget* parent)
    : SurfaceWidget(parent, kWidth, kHeight, kBorder),
      font_(LoadNamedFont(6, QStringLiteral("MS Sans Serif"))) {
  move(kLeft, kTop);
  show();
}

// Pads first and cuts second, so a short number keeps its leading spaces while a long one loses
// its last digits: with width 2 and maxLength 4, 7 gives " 7" and -1234 gives "-123".
QString GuideWindow::fieldText(int value, int width, int maxLength) {
  return QString::number(value).rightJustified(width, QLatin1Char(' ')).left(maxLength);
}

void GuideWindow::Paint(DeviceContext& dc) {
  const Brush black{kBlack};
  dc.SelectBrush(&black);
  dc.Rectangle(0, 0, kWidth, kHeight);  // the default pen is black too
}

void GuideWindow::showCorrection(const GuideCorrection* correction) {
  DeviceContext dc = GetDC();
  // Wiping comes before the null check, so a null correction leaves the window black instead of
  // showing the last frame's numbers.
  dc.PatBlt(0, 0, kClearWidth, kClearHeight);
  dc.SetBkMode(BkMode::Opaque);
  dc.SetBkColor(kBlack);
  dc.SetTextColor(kMonitorColor);
  dc.SelectFont(font_ ? &*font_ : nullptr);
  if (correction == nullptr) return;

  // Text is opaque, so where cells overlap the later one wins: a label reaching past x = 50 would
  // cover the start of its offset.
  dc.TextOut(kOffsetX, kRaY, fieldText(correction->ra.offset, 2, 4));
  dc.TextOut(kOffsetX, kDecY, fieldText(correction->dec.offset, 2, 4));
  dc.TextOut(kLabelX, kRaY, QStringLiteral("Delta X :"));
  dc.TextOut(kLabelX, kDecY, QStringLiteral("Delta Y :"));
  // Set only here, so resolution() keeps its last value through null corrections.
  resolution_ = correction->resolution;

  // The colour is chosen anew for each axis, so a flagged RA does not turn the Dec percentage red.
  dc.SetTextColor(correction->ra.flagged ? kFlaggedColor : kMonitorColor);
  dc.TextOut(kPercentX, kRaY, fieldText(correction->ra.percent, 3, 3) + QLatin1Char('%'));
  dc.SetTextColor(correction->dec.flagged ? kFlaggedColor : kMonitorColor);
  dc.TextOut(kPercentX, kDecY, fieldText(correction->dec.percent, 3, 3) + QLatin1Char('%'));
  dc.SetROP2(Rop2::CopyPen);
}

}  // namespace astreval
