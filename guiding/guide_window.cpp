// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/guide_window.h"

#include "guiding/guide_params.h"
#include "platform/device_context.h"
#include "platform/fonts.h"
#include "platform/gdi.h"
#include "state/program_state.h"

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

GuideWindow::GuideWindow(QWidget* parent, ProgramState& state, SerialLink& link)
    : SurfaceWidget(parent, kWidth, kHeight, kBorder),
      state_(state),
      serialOutput_(link),
      output_(&serialOutput_),
      font_(LoadNamedFont(6, QStringLiteral("MS Sans Serif"))) {
  move(kLeft, kTop);
  show();
}

QString GuideWindow::fieldText(int value, int width, int maxLength) {
  return QString::number(value).rightJustified(width, QLatin1Char(' ')).left(maxLength);
}

void GuideWindow::Paint(DeviceContext& dc) {
  const Brush black{kBlack};
  dc.SelectBrush(&black);
  dc.Rectangle(0, 0, kWidth, kHeight);  // the default pen is black too
}

void GuideWindow::updateGuide(bool tracking) {
  DeviceContext dc = GetDC();
  dc.PatBlt(0, 0, kClearWidth, kClearHeight);
  dc.SetBkMode(BkMode::Opaque);
  dc.SetBkColor(kBlack);
  dc.SetTextColor(kMonitorColor);
  dc.SelectFont(font_ ? &*font_ : nullptr);
  if (!tracking) return;

  // 16-bit offsets, positive when the star now lies left of (above) the reference.
  const auto dX = static_cast<std::int16_t>(state_.referenceX - state_.starX - state_.windowLeft);
  const auto dY = static_cast<std::int16_t>(state_.referenceY - state_.starY - state_.windowTop);
  dc.TextOut(kOffsetX, kRaY, fieldText(dX, 2, 4));
  dc.TextOut(kOffsetX, kDecY, fieldText(dY, 2, 4));
  dc.TextOut(kLabelX, kRaY, QStringLiteral("Delta X :"));
  dc.TextOut(kLabelX, kDecY, QStringLiteral("Delta Y :"));

  // The camera view sets the parameters before the first frame; until then the defaults.
  const GuideParams defaults;
  const GuideParams& params = state_.guideParams ? *state_.guideParams : defaults;
  const GuideCorrection correction =
      computeCorrection(dX, dY, params, state_.invertRa != 0, state_.invertDec != 0);
  resolution_ = correction.resolution;

  dc.SetTextColor(correction.ra.flagged ? kFlaggedColor : kMonitorColor);
  dc.TextOut(kPercentX, kRaY, fieldText(correction.ra.percent, 3, 3) + QLatin1Char('%'));
  dc.SetTextColor(correction.dec.flagged ? kFlaggedColor : kMonitorColor);
  dc.TextOut(kPercentX, kDecY, fieldText(correction.dec.percent, 3, 3) + QLatin1Char('%'));

  output_->send(correction);
  lastCorrection_ = correction;
  dc.SetROP2(Rop2::CopyPen);
}

}  // namespace astreval
