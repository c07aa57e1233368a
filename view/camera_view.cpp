// SPDX-License-Identifier: GPL-3.0-or-later
#include "view/camera_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "camera/parallel_port_source.h"
#include "guiding/guide_window.h"
#include "guiding/param_file.h"
#include "guiding/params_dialog.h"
#include "monitors/energy_window.h"
#include "monitors/histogram_window.h"
#include "panel/label_button.h"
#include "state/program_state.h"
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

constexpr std::uint8_t kLongExposureBrightness = 255;
// How soon a step looks again for a frame that a source did not have ready yet.
constexpr int kPendingPollPeriodMs = kShortExposurePeriodMs;
// A wait that has seen this much more than the exposure time pass is given up: the clock
// jumped (or the elapsed count wrapped negative), and the program must not freeze on it.
constexpr double kWaitSlackMs = 1000.0;

const Pen kStockWhitePen{RGB(255, 255, 255), 1};

const char* const kNoCamera = "Pas de caméra";
const char* const kErrorCaption = "Erreur";
const char* const kCameraLost = "Caméra perdue";
const char* const kTrackWaiting = "En attente";

void reportSaveFailure(const std::string& reason) {
  std::fprintf(stderr, "astreval: the guiding parameters were not saved (%s)\n", reason.c_str());
}

}  // namespace

CameraView::CameraView(QWidget* mainWindow, ProgramState& state, Devices& devices,
                       std::function<void()> drawPanel)
    : SurfaceWidget(mainWindow, kWidth, kHeight),
      state_(state),
      devices_(devices),
      drawPanel_(std::move(drawPanel)),
      serialLink_(state, devices.clock, devices.messages, devices.comPorts),
      frameBitmap_(kWidth, kHeight, QImage::Format_RGB32),
      memoryDc_(frameBitmap_) {
  move(kLeft, kTop);
  setMouseTracking(true);  // moves without a button held run the cycle trigger too

  state_.windowLeft = 110;
  state_.windowTop = 70;
  state_.starX = 0;
  state_.starY = 0;

  histogramWindow_ = new HistogramWindow(mainWindow, state_, counters_);
  energyWindow_ = new EnergyWindow(mainWindow, state_, devices_.clock);
  energyWindow_->hide();
  guideWindow_ = new GuideWindow(mainWindow, state_, serialLink_);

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

  state_.maxLevel = 0;
  state_.starPixels = 0;
  state_.manualThresholdOn = false;

  startUp();

  // Window setup: the off-screen picture, timer 1, the first exposure counted from now,
  // a clear dark frame and the camera settings saved by the last run.
  frameBitmap_.fill(QColor(0, 0, 0));
  connect(&timer_, &QTimer::timeout, this, [this] { onTick(); });
  armTimer(kFirstTickPeriodMs);
  exposureStart_ = devices_.clock.GetTickCount();
  exposureTime_ = kFirstExposureMs;
  darkFrame_.fill(0);
  state_.camera.exposureCode = clampExposureCode(guideParams_.exposureCode);
  state_.camera.contrast = guideParams_.contrast;
  state_.camera.whiteBalance = guideParams_.whiteBalance;
}

CameraView::~CameraView() {
  timer_.stop();
  if (tracking_) {
    for (FrameObserver* o : devices_.observers) o->trackingStopped(devices_.clock.GetTickCount());
  }
  if (!saved_) {
    std::string reason;
    if (!saveSettings(&reason)) reportSaveFailure(reason);
  }
  // The monitor windows borrow the counters and the serial link: they go first.
  delete guideWindow_.data();
  delete energyWindow_.data();
  delete histogramWindow_.data();
  if (state_.guideParams == &guideParams_) state_.guideParams = nullptr;
}

bool CameraView::saveSettings(std::string* reason) {
  guideParams_.exposureCode = state_.camera.exposureCode;
  guideParams_.contrast = state_.camera.contrast;
  guideParams_.whiteBalance = state_.camera.whiteBalance;
  return saveParams(guideParams_, state_.invertDec, state_.invertRa, devices_.paramFile, reason);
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
  state_.guideParams = &guideParams_;
  loadParams(guideParams_, state_.invertDec, state_.invertRa, devices_.paramFile);
  serialLink_.selectAndOpen(guideParams_.comIndex, guideParams_.protocolIndex);
  if (devices_.frameSource != nullptr) {
    source_ = devices_.frameSource;
  } else if (devices_.cameraPort != nullptr) {
    ownSource_ = std::make_unique<ParallelPortSource>(devices_.cameraPort, devices_.clock, state_);
    source_ = ownSource_.get();
  }
  if (source_ != nullptr) cameraPresent_ = source_->start();
  if (source_ != nullptr) {
    // A source that says when its frame is there has it taken at once, not at the next
    // look kPendingPollPeriodMs later.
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

std::int32_t CameraView::elapsed() {
  return elapsedTicks(devices_.clock.GetTickCount(), exposureStart_);
}

void CameraView::onTick() {
  if (firstTick_) {
    firstTick_ = false;  // ticks under the box skip it
    // Qt does not deliver a timer again while its own tick is being handled; armed anew,
    // timer 1 keeps ticking in the box's loop.
    armTimer(timerPeriod_);
    showStartUpBox();
  }
  waitForExposure();
  if (cameraPresent_) acquisitionStep();
}

void CameraView::showStartUpBox() {
  if (!cameraPresent_) {
    devices_.messages.show(kNoCamera, kErrorCaption);
  } else if (const std::optional<StartUpBox> box = source_->startUpBox()) {
    devices_.messages.show(box->text, box->caption);
  }
}

void CameraView::waitForExposure() {
  // Only the forward steps of the clock count toward the bound, so a clock set back does
  // not stretch the wait.
  std::uint32_t last = devices_.clock.GetTickCount();
  double waited = 0.0;
  while (static_cast<double>(elapsedTicks(last, exposureStart_)) <= exposureTime_) {
    if (waited > exposureTime_ + kWaitSlackMs) {
      // Count the exposure as over from here on, so that the step reads its frame.
      exposureStart_ = last - static_cast<std::uint32_t>(std::ceil(exposureTime_)) - 1u;
      return;
    }
    devices_.clock.idle();
    const std::uint32_t now = devices_.clock.GetTickCount();
    const std::int32_t step = elapsedTicks(now, last);
    if (step > 0) waited += step;
    last = now;
  }
}

void CameraView::acquisitionStep() {
  if (!cameraPresent_) return;
  const double exposureMs = exposureTimeOf(state_.camera.exposureValue);
  if (source_->prepare(state_.camera, exposureMs) == LinkResult::Lost) {
    cameraLost();
    return;
  }
  const std::uint16_t value = state_.camera.exposureValue;
  if (value > kShortExposureLimit) {
    exposureTime_ = exposureTimeOf(value);
    armTimer(longExposurePeriod(exposureTime_));
    if (static_cast<double>(elapsed()) > exposureTime_) {
      state_.camera.brightness = kLongExposureBrightness;
      if (!readFrame()) return;
      source_->frameTaken();
      exposureStart_ = devices_.clock.GetTickCount();  // the next exposure starts now
      showFrame();
    }
  } else {
    state_.camera.brightness = value;
    armTimer(kShortExposurePeriodMs);
    if (!readFrame()) return;
    source_->frameTaken();
    showFrame();
  }
}

bool CameraView::readFrame() {
  const FrameTake read = source_->takeFrame(liveFrame_, darkFrame_, darkRequested_);
  if (read.status == FrameStatus::Lost) {
    cameraLost();
    return false;
  }
  if (read.status == FrameStatus::Pending) {
    // The exposure is over but the frame is still on its way: look again soon rather than
    // a whole exposure later, so that frames keep the exposure's cadence.
    framePending_ = true;
    armTimer(kPendingPollPeriodMs);
    return false;
  }
  framePending_ = false;
  if (read.darkServed) darkButton_->SetText(QStringLiteral("Acq Noir"));
  return true;
}

void CameraView::cameraLost() {
  // From here on the camera is absent: no step touches the port, no frame guides the
  // mount. The flag drops before the box, whose loop keeps the ticks coming.
  cameraPresent_ = false;
  if (trackWaiting_) {
    trackWaiting_ = false;
    trackButton_->SetText(QStringLiteral("Track"));
    if (energyWindow_) energyWindow_->hide();
    std::fprintf(stderr, "astreval: tracking does not start: the camera was lost\n");
  }
  for (FrameObserver* o : devices_.observers) o->cameraLost(devices_.clock.GetTickCount());
  if (cameraLostShown_) return;
  cameraLostShown_ = true;
  devices_.messages.show(kCameraLost, kErrorCaption);
}

void CameraView::showFrame() {
  const MeasureFlags flags{useDark_, tracking_, autoWhiteBalance_};
  const MeasureResult result = measureStar(liveFrame_, darkFrame_, flags, state_, counters_);
  starSeen_ = result.starFound ? StarSeen::Star : StarSeen::NoStar;
  if (result.whiteBalanceStepped && drawPanel_) drawPanel_();
  if (histogramWindow_) histogramWindow_->Plot();
  if (guideWindow_) guideWindow_->updateGuide(tracking_);
  if (tracking_ && energyWindow_) energyWindow_->PlotStep();
  drawImage();
  if (!devices_.observers.empty()) {
    const GuideCorrection* sent = nullptr;
    if (tracking_ && guideWindow_ && guideWindow_->lastCorrection())
      sent = &*guideWindow_->lastCorrection();
    const ShownFrame shown = shownFrame(sent, result.starLost);
    for (FrameObserver* o : devices_.observers) o->frameShown(shown);
  }
  // As if "Track" were pressed now: this frame gives the reference, the next one is the
  // first guided.
  if (trackWaiting_ && starSeen_ == StarSeen::Star) {
    trackWaiting_ = false;
    startTracking();
  }
}

ShownFrame CameraView::shownFrame(const GuideCorrection* correction, bool starLost) const {
  return ShownFrame{liveFrame_,
                    devices_.clock.GetTickCount(),
                    exposureTimeOf(state_.camera.exposureValue),
                    state_.camera,
                    guideParams_,
                    state_.windowLeft,
                    state_.windowTop,
                    state_.starX,
                    state_.starY,
                    state_.referenceX,
                    state_.referenceY,
                    state_.starPixels,
                    counters_.threshold,
                    state_.maxLevel,
                    counters_.histogram,
                    state_.invertRa != 0,
                    state_.invertDec != 0,
                    useDark_,
                    tracking_,
                    starLost,
                    correction};
}

void CameraView::drawImage() {
  for (int y = 0; y < kImageHeight; ++y) {
    memoryDc_.SetDIBitsToDevice(0, y, kImageWidth, liveFrame_.row(y));
  }
  memoryDc_.StretchBlt(kZoomLeft, kZoomTop, kZoomSize, kZoomSize, frameBitmap_, state_.windowLeft,
                       state_.windowTop, kWindowSize, kWindowSize);

  DeviceContext dc = GetDC();
  dc.BitBlt(0, 0, kImageWidth, kImageHeight, frameBitmap_, 0, 0);

  const int starX = state_.starX;
  const int starY = state_.starY;
  if (tracking_) {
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
  if (cameraPresent_ && static_cast<double>(elapsed()) >= exposureTime_) acquisitionStep();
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
  if (tracking_) {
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
  if (left != state_.windowLeft || top != state_.windowTop) starSeen_ = StarSeen::WindowMoved;
  state_.windowLeft = static_cast<std::int16_t>(left);
  state_.windowTop = static_cast<std::int16_t>(top);
  drawZoom();
}

void CameraView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint p = event->position().toPoint();
    leftButtonDown(p.x(), p.y());
  }
}

void CameraView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // Qt keeps sending moves to the view while the button pressed in it is held, wherever
  // the pointer goes; the view does not capture the mouse, so leaving it ends the drag.
  if (!rect().contains(p)) return;
  mouseMoved(p.x(), p.y(), (event->buttons() & Qt::LeftButton) != 0);
}

void CameraView::toggleTracking() {
  if (tracking_) {
    trackButton_->SetText(QStringLiteral("Track"));
    if (energyWindow_) energyWindow_->hide();
    for (FrameObserver* o : devices_.observers) o->trackingStopped(devices_.clock.GetTickCount());
    tracking_ = false;
    return;
  }
  if (trackWaiting_) {  // pressed again before the star came: no tracking after all
    trackWaiting_ = false;
    trackButton_->SetText(QStringLiteral("Track"));
    if (energyWindow_) energyWindow_->hide();
    return;
  }
  // A reference taken from a position nobody measured (the window's corner before the
  // first star, or the last star's offset in a window moved since) would send full
  // corrections for ever. Without a camera no frame comes and nothing is ever sent: the
  // switch then works at once, as it always has. The energy window shows from the press,
  // as it always did; it counts nothing until tracking is on.
  if (cameraPresent_ && starSeen_ != StarSeen::Star) {
    trackWaiting_ = true;
    trackButton_->SetText(QString::fromUtf8(kTrackWaiting));
    if (energyWindow_) {
      energyWindow_->show();
      energyWindow_->ResetPlot();
    }
    std::string why = "no frame was measured yet";
    if (starSeen_ == StarSeen::WindowMoved) why = "the window moved since the last frame";
    if (starSeen_ == StarSeen::NoStar)
      why = "the last frame had " + std::to_string(state_.starPixels) + " star pixels there";
    std::fprintf(stderr,
                 "astreval: tracking starts with the next frame that has a star in the tracking "
                 "window (%s)\n",
                 why.c_str());
    return;
  }
  startTracking();
}

void CameraView::startTracking() {
  trackButton_->SetText(QStringLiteral("Track ON"));
  if (energyWindow_) {
    energyWindow_->show();
    energyWindow_->ResetPlot();
  }
  state_.referenceX = static_cast<std::int16_t>(state_.windowLeft + state_.starX);
  state_.referenceY = static_cast<std::int16_t>(state_.windowTop + state_.starY);
  tracking_ = true;
  const ShownFrame last = shownFrame(nullptr, false);
  for (FrameObserver* o : devices_.observers) o->trackingStarted(last);
}

void CameraView::requestDark() {
  darkRequested_ = true;
  darkButton_->SetText(QStringLiteral("En cours"));
}

void CameraView::darkCheckBoxClicked() {
  QApplication::beep();
  useDark_ = darkCheckBox_->isChecked();
}

void CameraView::runParams() {
  // Ticks go on while the dialog is open; its result is not needed here.
  ParamsDialog dialog(this, state_, guideParams_, serialLink_);
  dialog.exec();
}

void CameraView::externalByte(std::uint8_t value) {
  serialLink_.writeUart(value);
}

}  // namespace astreval
