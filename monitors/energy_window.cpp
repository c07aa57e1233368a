// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitors/energy_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWindow>
#include <cmath>
#include <limits>

#include "platform/tick_clock.h"
#include "state/program_state.h"
#include "ui/fonts.h"

namespace astreval {

namespace {

constexpr double kBarHeight = 150.0;  // pixels of the tallest bar
constexpr int kXBaseline = 170;
constexpr int kYBaseline = 350;
constexpr int kTimeRow = 445;  // in the picture; window row 440 after the copy
const QColor kCaptionColor(0, 0, 128);

}  // namespace

EnergyWindow::EnergyWindow(QWidget* owner, ProgramState& state, TickClock& clock)
    : SurfaceWidget(owner, kWidth, kHeight,
                    QMargins(kFrame, kFrame + kCaptionHeight, kFrame, kFrame),
                    QSize(kWidth, kHeight)),
      state_(state),
      clock_(clock),
      font_(LoadNamedFont(6, QStringLiteral("MS Sans Serif"))),
      bitmap_(kWidth, kHeight, QImage::Format_RGB32),
      memoryDc_(bitmap_),
      client_(new QWidget(this)),
      resetButton_(new QPushButton(QStringLiteral("Reset"), client_)) {
  // A caption and a thin frame, no system menu, no buttons, no sizing; it stays above its
  // owner and moves with it. The caption and the frame are its own (see the class).
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint);
  setWindowTitle(QStringLiteral("Energie"));
  client_->setGeometry(clientRect());  // paints nothing: the surface shows through
  setFixedSize(kWidth, kHeight);
  move(state.mainStartX + 541, state.mainStartY);
  bitmap_.fill(kBlack);

  resetButton_->setGeometry(10, 415, 80, 20);
  resetButton_->setAutoDefault(false);
  resetButton_->setDefault(false);
  resetButton_->setProperty("controlId", kResetButtonId);
  connect(resetButton_, &QPushButton::clicked, this, [this] { ResetPlot(); });

  ResetPlot();
}

EnergyWindow::~EnergyWindow() = default;

void EnergyWindow::attachTo(int mainLeft, int mainTop) {
  move(mainLeft + 540, mainTop);
}

void EnergyWindow::ResetPlot() {
  xBins_.fill(0);
  yBins_.fill(0);
  xBins_[kMaxOffset] = 1;
  yBins_[kMaxOffset] = 1;
  startTick_ = clock_.GetTickCount();
}

void EnergyWindow::count(Bins& bins, int offset) {
  if (offset < -kMaxOffset || offset > kMaxOffset) return;
  std::uint16_t& bin = bins[offset + kMaxOffset];
  // A counter stops at its largest value rather than wrapping to 0, which would drop the
  // commonest offset from the top of the graph after some 18 hours at one frame a second.
  if (bin < std::numeric_limits<std::uint16_t>::max()) ++bin;
}

void EnergyWindow::drawBars(const Bins& bins, int baseline) {
  std::uint16_t m = 1;
  for (std::uint16_t b : bins) m = std::max(m, b);
  const double scale = kBarHeight / m;
  for (int i = 0; i < kBins; ++i) {
    const int h = static_cast<int>(std::lround(bins[i] * scale));  // halves away from zero
    memoryDc_.MoveTo(2 * i, baseline);
    memoryDc_.LineTo(2 * i, baseline - h);
  }
}

void EnergyWindow::PlotStep() {
  DeviceContext dc = GetDC();
  DeviceContext& mem = memoryDc_;
  mem.PatBlt(0, 0, kWidth, kHeight);
  mem.SelectPen(&state_.pens.orangePen);
  mem.SetBkColor(kBlack);
  mem.SetTextColor(kMonitorColor);
  mem.SelectFont(font_ ? &*font_ : nullptr);

  // Reference minus star, in frame pixels: a star right of or below the reference counts
  // left of the centre.
  const auto dx = static_cast<std::int16_t>(state_.referenceX - state_.starX - state_.windowLeft);
  count(xBins_, dx);
  drawBars(xBins_, kXBaseline);
  const auto dy = static_cast<std::int16_t>(state_.referenceY - state_.starY - state_.windowTop);
  count(yBins_, dy);
  drawBars(yBins_, kYBaseline);

  mem.TextOut(20, 5, QStringLiteral("X"));
  mem.TextOut(20, 190, QStringLiteral("Y"));
  DrawTime();

  // The graphs, then the time line; the band of the "Reset" button in between is left
  // alone.
  dc.BitBlt(0, 0, kWidth, 355, bitmap_, 0, 0);
  dc.BitBlt(0, 435, kWidth, 20, bitmap_, 0, 440);
}

void EnergyWindow::DrawTime() {
  // Milliseconds modulo 2^32 read as signed, so the wrap of the tick count does no harm.
  const std::int32_t s = elapsedTicks(clock_.GetTickCount(), startTick_) / 1000;
  const std::int32_t h = s / 3600;
  const std::int32_t m = (s - 3600 * h) / 60;
  const std::int32_t sec = s - 3600 * h - 60 * m;
  // Each field keeps its width: from 100 hours on only the digits of the hours show.
  memoryDc_.TextOut(10, kTimeRow, QString::asprintf("%2dh", h).left(3));
  memoryDc_.TextOut(40, kTimeRow, QString::asprintf("%2dmn", m).left(4));
  memoryDc_.TextOut(70, kTimeRow, QString::asprintf("%2ds", sec).left(3));
}

void EnergyWindow::paintFrame(QPainter& painter) {
  // An active caption: white bold text centred on dark blue.
  const QRect caption = captionRect();
  painter.fillRect(caption, kCaptionColor);
  QFont font = QApplication::font();
  font.setBold(true);
  font.setPixelSize(kCaptionHeight - 6);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(caption, Qt::AlignCenter, windowTitle());
}

void EnergyWindow::closeEvent(QCloseEvent* event) {
  // The program's own closes (at its end) are not spontaneous and go through.
  if (event->spontaneous() && isVisible()) {
    event->ignore();
    return;
  }
  SurfaceWidget::closeEvent(event);
}

void EnergyWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && captionRect().contains(event->position().toPoint()) &&
      windowHandle() != nullptr) {
    windowHandle()->startSystemMove();
    return;
  }
  SurfaceWidget::mousePressEvent(event);
}

void EnergyWindow::Paint(DeviceContext& dc) {
  // Black only: the graphs come back at the next step.
  const Pen blackPen{kBlack, 1};
  const Brush blackBrush{kBlack};
  dc.SelectPen(&blackPen);
  dc.SelectBrush(&blackBrush);
  dc.Rectangle(0, 0, kWidth, kHeight);
}

}  // namespace astreval
