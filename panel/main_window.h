// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QString>
#include <optional>

#include "ui/device_context.h"
#include "ui/surface_widget.h"
#include "view/devices.h"

class QAbstractButton;
class QCheckBox;

namespace astreval {

struct ProgramState;
class CameraView;

// The program's one top-level window: the camera view at the left, the camera-settings
// panel at the top right (exposure, contrast, white balance and manual threshold, each a
// framed row with "+" and "-"), the histogram window under it, and the energy window kept
// against its right edge.
class MainWindow : public SurfaceWidget {
  Q_OBJECT

 public:
  // A 541 x 486 outer frame of the original left this client area.
  static constexpr int kClientWidth = 539;
  static constexpr int kClientHeight = 464;

  // The panel's control ids.
  enum Command {
    kWhiteBalancePlus = 340,
    kWhiteBalanceMinus = 341,
    kExposurePlus = 342,
    kExposureMinus = 343,
    kContrastPlus = 344,
    kContrastMinus = 345,
    kThresholdPlus = 346,
    kThresholdMinus = 347,
    kPreset1s = 350,
    kPreset2s = 351,
    kPreset4s = 362,
    kContrastMax = 363,
    kAutoWhiteBalance = 364,
    kManualThreshold = 365,
  };

  // Sets the state's start-up values, places itself from the screen size, builds the panel
  // and the camera view (which loads campar.dat and brings up the serial port and camera).
  // The state and the devices outlive the window.
  MainWindow(ProgramState& state, Devices& devices);
  ~MainWindow() override;

  // Rewrites the three decimal texts and draws all ten panel texts.
  void DrawPanel();
  // exposureValue and the exposure text from exposureCode, then DrawPanel.
  void ShowExposure();
  // One text in a freshly erased box of the panel colour; the text is not clipped.
  void DrawTextBox(const QString& text, int left, int top, int width);

  // The click of panel control id.
  void command(int id);

  CameraView& cameraView() const { return *cameraView_; }
  QAbstractButton* control(int id) const;  // nullptr for an unknown id
  const QString& exposureText() const { return exposureText_; }

 protected:
  void Paint(DeviceContext& dc) override;
  void moveEvent(QMoveEvent* event) override;
  // Closing writes campar.dat; a failure is told in a box as well, while the user is
  // there to read it.
  void closeEvent(QCloseEvent* event) override;

 private:
  void addButton(int id, const QString& caption, int left, int top, int width, int height);
  QCheckBox* addCheckBox(int id, int left, int top);

  ProgramState& state_;
  MessageBoxes& messages_;
  std::optional<QFont> panelFont_;  // nothing when "MS Sans Serif" is not installed
  QString exposureText_;
  QString whiteBalanceText_;
  QString contrastText_;
  QString thresholdText_;
  QCheckBox* autoCheckBox_ = nullptr;    // 364
  QCheckBox* manualCheckBox_ = nullptr;  // 365
  CameraView* cameraView_ = nullptr;
  bool movedFromStart_ = false;  // the window has left the place it started at
};

}  // namespace astreval
