// SPDX-License-Identifier: GPL-3.0-or-later
#include "view/camera_view.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <cmath>
#include <optional>
#include <string>

#include "camera/parallel_port_source.h"
#include "guiding/calibration_file.h"
#include "guiding/param_file.h"
#include "monitors/energy_window.h"
#include "monitors/histogram_window.h"
#include "platform/error_report.h"
#include "state/program_state.h"
#include "ui/guide_window.h"
#include "ui/label_button.h"
#include "ui/params_dialog.h"
#include "view/exposure.h"

namespace astreval {

namespace {

constexpr int kImageWidth = FrameBuffer::kColumns;         // 320
constexpr int kImageHeight = FrameBuffer::kRows;           // 240
constexpr int kWindowSize = 100;                           // the tracking window, frame pixels
constexpr int kMaxWindowLeft = kImageWidth - kWindowSize;  // 220
constexpr int kMaxWindowTop = kImageHeight - kWindowSize;  // 140
// The reference star stays this far inside the tracking window's left and top edges
// while tracking (4..96 pixels).
constexpr int kReferenceMargin = 4;

// The zoom: in the off-screen picture at (100, 250), on the window at (111, 251).
constexpr int kZoomLeft = 100;
constexpr int kZoomTop = 250;
constexpr int kZoomSize = 2 * kWindowSize;
constexpr int kZoomScreenLeft = 111;
constexpr int kZoomScreenTop = 251;

const Pen kStockWhitePen{RGB(255, 255, 255), 1};

const char* const kNoCamera = "Pas de caméra";
const char* const kErrorCaption = "Erreur";
const char* const kCameraLost = "Caméra perdue";
const char* const kCalibrationCaption = "Calibration";
const char* const kTrackWaiting = "En attente";

void reportSaveFailure(const std::string& reason) {
  ErrorReport()("the guiding parameters were not saved (" + reason + ")");
}

}  // namespace

CameraView::CameraView(QWidget* mainWindow, ProgramState& state, Devices& devices,
                       std::function<void()> drawPanel)
    : SurfaceWidget(mainWindow, kWidth, kHeight),
      state_(state),
      devices_(devices),
      drawPanel_(std::move(drawPanel)),
      record_(devices.paramFile),
      serialLink_(devices.clock, devices.messages, devices.comPorts),
      serialOutput_(serialLink_),
      guider_(devices.mountOutput != nullptr ? *devices.mountOutput : serialOutput_),
      cycle_(state, devices.clock, guider_, record_, devices.observers),
      frameBitmap_(kWidth, kHeight, QImage::Format_RGB32),
      memoryDc_(frameBitmap_) {
  move(kLeft, kTop);
  setMouseTracking(true);  // moves without a button held run the cycle trigger too

  state_.windowLeft = 110;
  state_.windowTop = 70;
  state_.starX = 0;
  state_.starY = 0;

  cycle_.setDisplay(this);
  histogramWindow_ = new HistogramWindow(mainWindow, state_, cycle_.counters());
  energyWindow_ = new EnergyWindow(mainWindow, state_, devices_.clock);
  energyWindow_->hide();
  guideWindow_ = new GuideWindow(mainWindow);

  darkButton_ = new LabelButton(this, kDarkButtonId, QStringLiteral("Acq Noir"), 10, 250, 75, 20);
  darkCheckBox_ = new QCheckBox(this);
  darkCheckBox_->setGeometry(10, 275, 13, 13);
  trackButton_ = new LabelButton(this, kTrackButtonId, QStringLiteral("Track"), 10, 340, 75, 40);
  paramButton_ = new QPushButton(QStringLiteral("Param"), this);
  paramButton_->setGeometry(10, 300, 75, 20);
  paramButton_->setAutoDefault(false);
  paramButton_->setDefault(false);
  connect(darkButton_, &QPushButton::clicked, this, [this] { requestDark(); });
  connect(darkCheckBox_, &QCheckBox::clicked, this, [this] { darkCheckBoxClicked(); });
  connect(trackButton_, &QPushButton::clicked, this, [this] { toggleTracking(); });
  connect(paramButton_, &QPushButton::clicked, this, [this] { runParams(); });
  contextMenu_ = new QMenu(this);
  fineAction_ = contextMenu_->addAction(QStringLiteral("Guidage fin"));
  fineAction_->setCheckable(true);
  fineAction_->setChecked(devices_.fineGuiding);
  cycle_.setFine(devices_.fineGuiding);
  cycle_.setFineSettings(devices_.fineSettings);
  connect(fineAction_, &QAction::toggled, this, [this](bool on) { cycle_.setFine(on); });
  calibrateAction_ = contextMenu_->addAction(QStringLiteral("Calibrer"));
  connect(calibrateAction_, &QAction::triggered, this, [this] { startCalibration(); });
  clearCalibrationAction_ = contextMenu_->addAction(QStringLiteral("Effacer la calibration"));
  connect(clearCalibrationAction_, &QAction::triggered, this, [this] { clearCalibration(); });
  connect(contextMenu_, &QMenu::aboutToShow, this, [this] { updateCalibrationActions(); });
  // The calibration kept from the last run, and each new one (or its clearing) kept on disk.
  cycle_.setCalibration(readCalibrationFile(kCalibrationFileName, ErrorReport()));
  cycle_.setCalibrationKept([](const std::optional<Calibration>& made) {
    if (made) {
      writeCalibrationFile(kCalibrationFileName, *made, ErrorReport());
    } else {
      removeCalibrationFile(kCalibrationFileName, ErrorReport());
    }
  });

  state_.maxLevel = 0;
  state_.starPixels = 0;
  state_.manualThresholdOn = false;

  startUp();

  // Window setup: the off-screen picture, timer 1, the first exposure counted from now,
  // a clear dark frame and the camera settings saved by the last run.
  frameBitmap_.fill(QColor(0, 0, 0));
  connect(&timer_, &QTimer::timeout, this, [this] { onTick(); });
  armTimer(kFirstTickPeriodMs);
  cycle_.restartExposure();
  cycle_.darkFrame().fill(0);
  state_.camera.exposureCode = clampExposureCode(record_.params.exposureCode);
  state_.camera.contrast = record_.params.contrast;
  state_.camera.whiteBalance = record_.params.whiteBalance;
}

CameraView::~CameraView() {
  timer_.stop();
  cycle_.close();
  saveOnExit();
  // The monitor windows borrow the counters and the serial link: they go first.
  delete guideWindow_.data();
  delete energyWindow_.data();
  delete histogramWindow_.data();
}

bool CameraView::bidirectional() const {
  return portSource_ != nullptr && portSource_->bidirectional();
}

bool CameraView::saveSettings(std::string* reason) {
  return record_.save(state_.camera, reason);
}

void CameraView::saveOnExit() {
  if (saved_) return;
  saved_ = true;
  std::string reason;
  if (!saveSettings(&reason)) reportSaveFailure(reason);
}

bool CameraView::saveOnClose(std::string* reason) {
  stopTimer();
  saved_ = true;
  std::string why;
  if (saveSettings(&why)) return true;
  reportSaveFailure(why);
  if (reason != nullptr) *reason = why;
  return false;
}

void CameraView::startUp() {
  record_.load();
  serialLink_.selectAndOpen(record_.params.comIndex, record_.params.protocolIndex,
                            devices_.unattendedStart);
  if (devices_.frameSource != nullptr) {
    source_ = devices_.frameSource;
  } else if (devices_.cameraPort != nullptr) {
    auto port = std::make_unique<ParallelPortSource>(devices_.cameraPort, devices_.clock);
    portSource_ = port.get();
    ownSource_ = std::move(port);
    source_ = ownSource_.get();
  }
  cycle_.start(source_);
  if (source_ != nullptr) {
    // A source that says when its frame is there has it taken at once, not at the next
    // look a pending frame's period later.
    // Guarded: the source may outlive the view, or go first (its callback then goes too).
    source_->setFrameArrived([view = QPointer<CameraView>(this)] {
      if (view.isNull() || !view->framePending_) return;
      view->framePending_ = false;
      view->armTimer(0);
    });
  }
  firstTick_ = true;
}

HistogramWindow* CameraView::histogramWindow() const {
  return histogramWindow_.data();
}
EnergyWindow* CameraView::energyWindow() const {
  return energyWindow_.data();
}
GuideWindow* CameraView::guideWindow() const {
  return guideWindow_.data();
}

void CameraView::stopTimer() {
  timerStopped_ = true;
  timer_.stop();
}

void CameraView::armTimer(int periodMs) {
  timerPeriod_ = periodMs;
  if (!timerStopped_) timer_.start(periodMs);  // a new period replaces the old one
}

void CameraView::onTick() {
  if (firstTick_) {
    firstTick_ = false;  // ticks under the box skip it
    // Qt does not deliver a timer again while its own tick is being handled; armed anew,
    // timer 1 keeps ticking in the box's loop.
    armTimer(timerPeriod_);
    showStartUpBox();
  }
  cycle_.waitForExposure();
  if (cycle_.cameraPresent()) acquisitionStep();
}

void CameraView::showStartUpBox() {
  if (!cycle_.cameraPresent()) {
    devices_.messages.show(kNoCamera, kErrorCaption);
  } else if (const std::optional<StartUpBox> box = source_->startUpBox()) {
    devices_.messages.show(box->text, box->caption);
  }
}

void CameraView::acquisitionStep() {
  stepDone(cycle_.step());
}

void CameraView::showMeasured() {
  state_.starX = cycle_.starX();
  state_.starY = cycle_.starY();
  state_.starPixels = cycle_.starPixels();
  state_.maxLevel = cycle_.maxLevel();
  state_.referenceX = cycle_.referenceX();
  state_.referenceY = cycle_.referenceY();
}

void CameraView::stepDone(const CycleStep& step) {
  showMeasured();  // a tracking start or a calibration's end may have moved them since
  framePending_ = step.framePending;
  if (step.periodMs) armTimer(*step.periodMs);
  if (step.cameraLost) cameraLost(step.trackAbandoned);
  for (const CalibrationEvent& e : step.calibration) {
    // The cycle said it on standard error already; the box is for the person at the screen.
    if (e.kind == CalibrationEvent::Kind::Failed)
      devices_.messages.show(failureText(e.failure), kCalibrationCaption);
  }
}

void CameraView::cameraLost(bool trackAbandoned) {
  // The cycle counts the camera absent from here on; its box loop keeps the ticks coming.
  if (trackAbandoned) {
    trackButton_->SetText(QStringLiteral("Track"));
    if (energyWindow_) energyWindow_->hide();
  }
  if (cameraLostShown_) return;
  cameraLostShown_ = true;
  devices_.messages.show(kCameraLost, kErrorCaption);
}

void CameraView::showFrame() {
  stepDone(cycle_.measureLiveFrame());
}

void CameraView::frameMeasured(const StarMeasurement& measurement,
                               const GuideCorrection* correction, bool darkServed) {
  showMeasured();
  if (darkServed) darkButton_->SetText(QStringLiteral("Acq Noir"));
  if (measurement.whiteBalanceStepped && drawPanel_) drawPanel_();
  if (histogramWindow_) histogramWindow_->Plot();
  if (guideWindow_) guideWindow_->showCorrection(correction);
  if (cycle_.tracking() && energyWindow_) energyWindow_->PlotStep();
  drawImage();
}

void CameraView::trackingStarting() {
  trackButton_->SetText(QStringLiteral("Track ON"));
  if (energyWindow_) {
    energyWindow_->show();
    energyWindow_->ResetPlot();
  }
}

void CameraView::drawImage() {
  for (int y = 0; y < kImageHeight; ++y) {
    memoryDc_.SetDIBitsToDevice(0, y, kImageWidth, cycle_.liveFrame().row(y));
  }
  memoryDc_.StretchBlt(kZoomLeft, kZoomTop, kZoomSize, kZoomSize, frameBitmap_, state_.windowLeft,
                       state_.windowTop, kWindowSize, kWindowSize);

  DeviceContext dc = GetDC();
  dc.BitBlt(0, 0, kImageWidth, kImageHeight, frameBitmap_, 0, 0);

  const int starX = state_.starX;
  const int starY = state_.starY;
  if (cycle_.tracking()) {
    const int a = state_.referenceX - state_.windowLeft;
    const int b = state_.referenceY - state_.windowTop;
    if (a > 0 && b > 0 && a < kWindowSize && b < kWindowSize) {
      memoryDc_.SetROP2(Rop2::CopyPen);
      memoryDc_.SelectPen(&state_.pens.redPen);
      memoryDc_.SelectBrush(nullptr);
      memoryDc_.MoveTo(2 * starX + 102, 2 * starY + 252);
      memoryDc_.LineTo(2 * a + 102, 2 * b + 252);
      memoryDc_.Ellipse(2 * a + 96, 2 * b + 246, 2 * a + 108, 2 * b + 258);
    }
  }

  dc.BitBlt(kZoomScreenLeft, kZoomScreenTop, kZoomSize, kZoomSize, frameBitmap_, kZoomLeft,
            kZoomTop);

  if (starX > 0 && starX < kWindowSize && starY > 0 && starY < kWindowSize) {
    const int cx = 2 * starX + 112;
    const int cy = 2 * starY + 252;
    dc.SetROP2(Rop2::CopyPen);
    dc.SelectPen(&state_.pens.yellowPen);
    if (starY > 7) {
      dc.MoveTo(cx, kZoomScreenTop);
      dc.LineTo(cx, 2 * starY + 246);
    }
    if (starY < 95) {
      dc.MoveTo(cx, 2 * starY + 258);
      dc.LineTo(cx, 450);
    }
    if (starX > 7) {
      dc.MoveTo(kZoomScreenLeft, cy);
      dc.LineTo(2 * starX + 106, cy);
    }
    if (starX < 95) {
      dc.MoveTo(2 * starX + 118, cy);
      dc.LineTo(310, cy);
    }
  }

  drawOutline(dc);
}

void CameraView::drawOutline(DeviceContext& dc) {
  dc.SetROP2(Rop2::XorPen);
  dc.SelectPen(&state_.pens.whitePen);
  dc.SelectBrush(nullptr);
  dc.Rectangle(state_.windowLeft, state_.windowTop, state_.windowLeft + kWindowSize,
               state_.windowTop + kWindowSize);
  dc.SetROP2(Rop2::CopyPen);
}

void CameraView::drawZoom() {
  DeviceContext dc = GetDC();
  drawOutline(dc);
  memoryDc_.StretchBlt(kZoomLeft, kZoomTop, kZoomSize, kZoomSize, frameBitmap_, state_.windowLeft,
                       state_.windowTop, kWindowSize, kWindowSize);
  dc.BitBlt(kZoomScreenLeft, kZoomScreenTop, kZoomSize, kZoomSize, frameBitmap_, kZoomLeft,
            kZoomTop);
}

void CameraView::Paint(DeviceContext& dc) {
  dc.PatBlt(0, 0, kWidth, kHeight);  // black
  dc.SelectPen(&state_.pens.darkGreyPen);
  dc.MoveTo(0, 241);
  dc.LineTo(322, 241);
  dc.SelectPen(&kStockWhitePen);
  dc.SelectBrush(nullptr);
  dc.Rectangle(110, 250, 312, 452);
  dc.SetTextColor(kPanelTextColor);
  dc.SetBkMode(BkMode::Transparent);
  dc.TextOut(30, 275, QStringLiteral("Util. noir"));
}

void CameraView::leftButtonDown(int x, int y) {
  if (y >= kImageHeight) return;  // below the image
  moveWindowTo(x, y);
}

void CameraView::mouseMoved(int x, int y, bool leftButtonHeld) {
  if (cycle_.cameraPresent() && cycle_.exposureOver()) acquisitionStep();
  if (leftButtonHeld && y < kImageHeight) moveWindowTo(x, y);
}

void CameraView::moveWindowTo(int x, int y) {
  drawZoom();  // removes the outline at the old place
  int left = x - kWindowSize / 2;
  int top = y - kWindowSize / 2;
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (left > kMaxWindowLeft) left = kMaxWindowLeft;
  if (top > kMaxWindowTop) top = kMaxWindowTop;
  if (cycle_.tracking()) {
    // The reference star stays 4..96 pixels inside the window, even where that takes the
    // window past the image's edge.
    const int refX = state_.referenceX;
    const int refY = state_.referenceY;
    if (left < refX - (kWindowSize - kReferenceMargin))
      left = refX - (kWindowSize - kReferenceMargin);
    if (left > refX - kReferenceMargin) left = refX - kReferenceMargin;
    if (top < refY - (kWindowSize - kReferenceMargin))
      top = refY - (kWindowSize - kReferenceMargin);
    if (top > refY - kReferenceMargin) top = refY - kReferenceMargin;
  }
  if (left != state_.windowLeft || top != state_.windowTop) cycle_.windowMoved();
  state_.windowLeft = static_cast<std::int16_t>(left);
  state_.windowTop = static_cast<std::int16_t>(top);
  drawZoom();
}

void CameraView::moveReference(int x, int y) {
  if (!cycle_.tracking()) return;
  cycle_.moveReference(static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  showMeasured();
  // The window where it is, brought inside the new reference's bounds.
  moveWindowTo(state_.windowLeft + kWindowSize / 2, state_.windowTop + kWindowSize / 2);
}

void CameraView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint p = event->position().toPoint();
    leftButtonDown(p.x(), p.y());
  }
}

void CameraView::updateCalibrationActions() {
  calibrateAction_->setEnabled(cycle_.cameraPresent() && cycle_.starInWindow() &&
                               !cycle_.tracking() && !cycle_.trackWaiting() &&
                               !cycle_.calibrating());
  clearCalibrationAction_->setEnabled(cycle_.calibration().has_value());
}

void CameraView::startCalibration() {
  switch (cycle_.startCalibration()) {
    case AcquisitionCycle::CalibrationStart::Started:
    case AcquisitionCycle::CalibrationStart::Running:
      return;
    case AcquisitionCycle::CalibrationStart::NoStar:
      devices_.messages.show("Pas d'étoile dans la fenêtre de suivi", kCalibrationCaption);
      return;
    case AcquisitionCycle::CalibrationStart::Tracking:
      devices_.messages.show("Arrêtez le suivi avant de calibrer", kCalibrationCaption);
      return;
    case AcquisitionCycle::CalibrationStart::NoCamera:
      devices_.messages.show(kNoCamera, kCalibrationCaption);
      return;
  }
}

void CameraView::clearCalibration() {
  cycle_.clearCalibration();
}

void CameraView::contextMenuEvent(QContextMenuEvent* event) {
  contextMenu_->popup(event->globalPos());
}

void CameraView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // Qt keeps sending moves to the view while the button pressed in it is held, wherever
  // the pointer goes; the view does not capture the mouse, so leaving it ends the drag.
  if (!rect().contains(p)) return;
  mouseMoved(p.x(), p.y(), (event->buttons() & Qt::LeftButton) != 0);
}

void CameraView::toggleTracking() {
  const AcquisitionCycle::TrackPress press = cycle_.toggleTracking();
  showMeasured();
  switch (press) {
    case AcquisitionCycle::TrackPress::Stopped:
    case AcquisitionCycle::TrackPress::WaitCancelled:
      trackButton_->SetText(QStringLiteral("Track"));
      if (energyWindow_) energyWindow_->hide();
      break;
    case AcquisitionCycle::TrackPress::Waiting:
      // The energy window shows from the press, as it always did; it counts nothing until
      // tracking is on.
      trackButton_->SetText(QString::fromUtf8(kTrackWaiting));
      if (energyWindow_) {
        energyWindow_->show();
        energyWindow_->ResetPlot();
      }
      break;
    case AcquisitionCycle::TrackPress::Started:
      break;  // trackingStarting drew it
  }
}

void CameraView::requestDark() {
  cycle_.requestDark();
  darkButton_->SetText(QStringLiteral("En cours"));
}

void CameraView::darkCheckBoxClicked() {
  QApplication::beep();
  cycle_.setUseDark(darkCheckBox_->isChecked());
}

void CameraView::runParams() {
  // Ticks go on while the dialog is open; its result is not needed here.
  ParamsDialog dialog(this, record_, serialLink_);
  dialog.exec();
}

void CameraView::externalByte(std::uint8_t value) {
  serialLink_.writeUart(value);
}

}  // namespace astreval
