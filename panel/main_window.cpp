// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QPushButton>
#include <QScreen>
#include <string>

#include "monitors/energy_window.h"
#include "state/program_state.h"
#include "ui/fonts.h"
#include "view/camera_view.h"
#include "view/exposure.h"
#include "view/screen_placement.h"

namespace astreval {

namespace {
// Shows the camera-settings panel and turns clicks on it into changes of the shared ProgramState.
// A click reaches command() with the control's id, which changes the state and, where a shown
// value depends on it, redraws through ShowExposure() or DrawPanel(). The constructor's order
// matters: start values, font and pens must be in the state before the camera view is built, and
// the exposure is shown after it. Moves are passed on to the energy window, and an accepted close
// saves through the camera view.
constexpr std::uint16_t kPreset1sCode = 232;
constexpr std::uint16_t kPreset2sCode = 248;
constexpr std::uint16_t kPreset4sCode = 264;
constexpr std::uint16_t kMaxRegister = 255;  // contrast and white balance, by the panel
constexpr std::int8_t kMaxThreshold = 63;

const Pen kBlackPen{RGB(0, 0, 0), 1};

const char* const kSaveFailed = "Impossible d'enregistrer campar.dat";
const char* const kErrorCaption = "Erreur";
}  // namespace

MainWindow::MainWindow(ProgramState& state, Devices& devices)
    : SurfaceWidget(nullptr, kClientWidth, kClientHeight),
      state_(state),
      messages_(devices.messages) {
  setWindowTitle(QStringLiteral("Astreval ver 1.10"));
  // Caption and system menu, no sizing border, no minimise or maximise box.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(kClientWidth, kClientHeight);

  // Stands in when Qt reports no primary screen, so the placement still has a size to work from.
  QSize screen(640, 480);
  if (const QScreen* primary = QGuiApplication::primaryScreen()) screen = primary->size();
  const ScreenPlacement placement = mainWindowPlacement(screen.width(), screen.height());
  // The start place is kept in the state because moveEvent() compares against it.
  state_.mainStartX = placement.left;
  state_.mainStartY = placement.top;
  move(placement.left, placement.top);

  // Start values for the camera view to build on. Set after it is built, they would overwrite what
  // it loads from campar.dat.
  state_.camera = CameraSettings{};
  state_.camera.exposureCode = 170;
  state_.camera.contrast = 255;
  state_.camera.whiteBalance = 170;
  state_.camera.top = 2;
  state_.camera.left = 8;
  state_.camera.pixelsPerLine = 80;
  state_.camera.lines = 240;
  state_.camera.brightness = state_.camera.exposureCode;
  state_.manualThreshold = 32;

  panelFont_ = LoadNamedFont(6, QStringLiteral("MS Sans Serif"));
  // Points into this window's own member, so the destructor has to clear it.
  state_.panelFont = panelFont_ ? &*panelFont_ : nullptr;

  addButton(kExposurePlus, QStringLiteral("+"), 340, 10, 25, 16);
  addButton(kExposureMinus, QStringLiteral("-"), 340, 28, 25, 16);
  addButton(kPreset1s, QStringLiteral("1s"), 440, 28, 25, 16);
  addButton(kPreset2s, QStringLiteral("2s"), 470, 28, 25, 16);
  addButton(kPreset4s, QStringLiteral("4s"), 500, 28, 25, 16);
  addButton(kContrastPlus, QStringLiteral("+"), 340, 60, 25, 16);
  addButton(kContrastMinus, QStringLiteral("-"), 340, 78, 25, 16);
  addButton(kContrastMax, QStringLiteral("Max"), 450, 78, 35, 16);
  addButton(kWhiteBalancePlus, QStringLiteral("+"), 340, 110, 25, 16);
  addButton(kWhiteBalanceMinus, QStringLiteral("-"), 340, 128, 25, 16);
  autoCheckBox_ = addCheckBox(kAutoWhiteBalance, 450, 128);
  addButton(kThresholdPlus, QStringLiteral("+"), 340, 172, 25, 16);
  addButton(kThresholdMinus, QStringLiteral("-"), 340, 192, 25, 16);
  manualCheckBox_ = addCheckBox(kManualThreshold, 450, 192);

  // Must come before the first drawing, which selects the panel brush from here.
  state_.pens = SharedPens{};

  // Set-up: the client area in the panel colour, the camera view, the exposure.
  {
    DeviceContext dc = GetDC();
    dc.SelectBrush(&state_.pens.panelBrush);
    dc.SelectPen(nullptr);
    // Without a pen, Rectangle leaves out the last column and row, hence the + 1: a right edge of
    // 540 fills columns 0..538, the full client width of 539.
    dc.Rectangle(0, 0, kClientWidth + 1, kClientHeight + 1);
  }
  // The callback may run while cameraView_ is still null; DrawPanel() doesn't use that pointer.
  cameraView_ = new CameraView(this, state_, devices, [this] { DrawPanel(); });
  // Comes after the camera view, since loading the settings can change the exposure code.
  ShowExposure();
}

MainWindow::~MainWindow() {
  // The camera view writes campar.dat from the state; it goes before the font does.
  delete cameraView_;
  cameraView_ = nullptr;
  // The state outlives this window and would otherwise keep a pointer to a destroyed font.
  state_.panelFont = nullptr;
}

// The window owns the button as its Qt parent. The id becomes the object name, which control()
// searches for, and is captured by value for the click.
void MainWindow::addButton(int id, const QString& caption, int left, int top, int width,
                           int height) {
  auto* button = new QPushButton(caption, this);
  button->setObjectName(QString::number(id));
  button->setGeometry(left, top, width, height);
  button->setAutoDefault(false);
  button->setDefault(false);
  connect(button, &QPushButton::clicked, this, [this, id] { command(id); });
}

QCheckBox* MainWindow::addCheckBox(int id, int left, int top) {
  auto* box = new QCheckBox(this);
  box->setObjectName(QString::number(id));
  box->setGeometry(left, top, 13, 13);
  // clicked, unlike toggled, isn't sent by setChecked(), so code can change the box without
  // running command(). The box already holds its new state when the click arrives.
  connect(box, &QCheckBox::clicked, this, [this, id] { command(id); });
  return box;
}

QAbstractButton* MainWindow::control(int id) const {
  return findChild<QAbstractButton*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// Steps stop at their limits instead of wrapping: contrast 255 stays 255 on "+", and 0 stays 0 on
// "-". The texts are redrawn even then. Unknown ids do nothing.
void MainWindow::command(int id) {
  CameraSettings& camera = state_.camera;
  switch (id) {
    case kPreset1s:
      camera.exposureCode = kPreset1sCode;
      ShowExposure();
      break;
    case kPreset2s:
      camera.exposureCode = kPreset2sCode;
      ShowExposure();
      break;
    case kPreset4s:
      camera.exposureCode = kPreset4sCode;
      ShowExposure();
      break;
    case kExposurePlus:
      if (camera.exposureCode < kMaxExposureCode) ++camera.exposureCode;
      ShowExposure();
      break;
    case kExposureMinus:
      if (camera.exposureCode > kMinExposureCode) --camera.exposureCode;
      ShowExposure();
      break;
    case kContrastPlus:
      if (camera.contrast < kMaxRegister) ++camera.contrast;
      DrawPanel();
      break;
    case kContrastMinus:
      if (camera.contrast > 0) --camera.contrast;
      DrawPanel();
      break;
    case kContrastMax:
      camera.contrast = kMaxRegister;
      DrawPanel();
      break;
    case kWhiteBalancePlus:
    case kWhiteBalanceMinus:
      // Both buttons share this case for the steps below; the id picks the direction. At a limit
      // the value stays, but automatic balance still ends.
      if (id == kWhiteBalancePlus && camera.whiteBalance < kMaxRegister) ++camera.whiteBalance;
      if (id == kWhiteBalanceMinus && camera.whiteBalance > 0) --camera.whiteBalance;
      // A hand-set balance ends the automatic one; setChecked sends no click.
      autoCheckBox_->setChecked(false);
      // Needed beside the unchecked box, because no click means the kAutoWhiteBalance case doesn't
      // run.
      cameraView_->setAutoWhiteBalance(false);
      DrawPanel();
      break;
    case kThresholdPlus:
      if (state_.manualThreshold < kMaxThreshold) ++state_.manualThreshold;
      DrawPanel();
      break;
    case kThresholdMinus:
      if (state_.manualThreshold > 0) --state_.manualThreshold;
      DrawPanel();
      break;
    case kAutoWhiteBalance:
      QApplication::beep();
      cameraView_->setAutoWhiteBalance(autoCheckBox_->isChecked());
      break;
    case kManualThreshold:
      QApplication::beep();
      state_.manualThresholdOn = manualCheckBox_->isChecked();
      break;
    default:
      break;
  }
}

// Call after each change of exposureCode: the value and its text are derived from the code here,
// and DrawPanel() alone would show the old text.
void MainWindow::ShowExposure() {
  state_.camera.exposureValue = exposureValueOf(state_.camera.exposureCode);
  // The namespace is spelled out because the member exposureText() hides the free function of that
  // name.
  exposureText_ = astreval::exposureText(state_.camera.exposureValue);
  DrawPanel();
}

void MainWindow::DrawPanel() {
  whiteBalanceText_ = QString::number(state_.camera.whiteBalance);
  contrastText_ = QString::number(state_.camera.contrast);
  thresholdText_ = QString::number(state_.manualThreshold);
  DrawTextBox(QStringLiteral("Exposition"), 380, 10, 50);
  DrawTextBox(QStringLiteral("Contraste"), 380, 61, 50);
  DrawTextBox(QStringLiteral("White Bal."), 380, 111, 50);
  DrawTextBox(QStringLiteral("Seuil manuel"), 375, 172, 50);
  DrawTextBox(QStringLiteral("Auto"), 470, 128, 50);
  DrawTextBox(QStringLiteral("Manuel"), 470, 192, 50);
  DrawTextBox(exposureText_, 385, 30, 50);
  DrawTextBox(contrastText_, 393, 80, 50);
  DrawTextBox(whiteBalanceText_, 393, 130, 50);
  DrawTextBox(thresholdText_, 400, 192, 20);
}

// Erases before writing, since transparent text would otherwise pile up on the old digits. With
// left 380, top 10 and width 50, the pen-less box covers columns 380..428 and rows 9..22.
void MainWindow::DrawTextBox(const QString& text, int left, int top, int width) {
  DeviceContext dc = GetDC();
  dc.SelectFont(state_.panelFont);
  dc.SetTextColor(kPanelTextColor);
  dc.SetBkMode(BkMode::Transparent);
  dc.SelectBrush(&state_.pens.panelBrush);
  dc.SelectPen(nullptr);
  dc.Rectangle(left, top - 1, left + width, top + 14);
  dc.TextOut(left, top, text);
}

void MainWindow::Paint(DeviceContext& dc) {
  dc.SelectBrush(&state_.pens.panelBrush);
  // Reaches past the client area on all sides, so the area is filled whether or not a pen is
  // selected.
  dc.Rectangle(-1, -1, 541, 486);
  dc.SelectPen(&kBlackPen);
  // With no brush the four frames are outlines only and keep the background inside them.
  dc.SelectBrush(nullptr);
  dc.Rectangle(326, 168, 535, 212);  // threshold row
  dc.Rectangle(326, 5, 535, 49);     // exposure row
  dc.Rectangle(326, 55, 535, 99);    // contrast row
  dc.Rectangle(326, 105, 535, 149);  // white-balance row
  // Has to follow the fill, which wiped the texts.
  DrawPanel();
}

void MainWindow::moveEvent(QMoveEvent* event) {
  SurfaceWidget::moveEvent(event);
  // Qt also reports "moves" when the window is first shown (and a window manager frames
  // it), where the window stays at its start place: the energy window keeps the place it
  // was given at start then (left + 541) until the main window really moves.
  if (event->oldPos() == event->pos()) return;
  if (!movedFromStart_ && pos() == QPoint(state_.mainStartX, state_.mainStartY)) return;
  // Stays set from the first real move, so a later return to the start place is still passed on.
  movedFromStart_ = true;
  // The constructor's own move() can arrive here before the camera view exists.
  if (cameraView_ != nullptr && cameraView_->energyWindow() != nullptr) {
    cameraView_->energyWindow()->attachTo(x(), y());
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  SurfaceWidget::closeEvent(event);
  // A refused close leaves the window in use, so nothing is saved then.
  if (!event->isAccepted() || cameraView_ == nullptr) return;
  std::string reason;
  if (!cameraView_->saveOnClose(&reason)) messages_.show(kSaveFailed, kErrorCaption);
}

}  // namespace astreval
