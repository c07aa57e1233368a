// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "camera/frame_source.h"
#include "guiding/acquisition_cycle.h"
#include "guiding/guide_params.h"
#include "guiding/guider.h"
#include "guiding/param_record.h"
#include "guiding/serial_link.h"
#include "guiding/serial_mount_output.h"
#include "measure/frame_buffer.h"
#include "measure/measure_star.h"
#include "ui/device_context.h"
#include "ui/surface_widget.h"
#include "view/devices.h"

class QAction;
class QCheckBox;
class QMenu;
class QPushButton;

namespace astreval {

struct ProgramState;
class EnergyWindow;
class GuideWindow;
class HistogramWindow;
class LabelButton;
class ParallelPortSource;

// The live image, the zoom of the tracking window and the four controls under the image,
// at the left of the main window. It owns the frames, the measurement counters, the
// off-screen picture, campar.dat's record, the serial link and timer 1, and runs the
// acquisition cycle: every tick (and every mouse move once the exposure has run out) calls
// a step of it, which may read a frame, measure the star and guide the mount; the view
// draws what the step measured.
class CameraView : public SurfaceWidget, private CycleDisplay {
  Q_OBJECT

 public:
  static constexpr int kLeft = 2;  // in the main window's client area
  static constexpr int kTop = 2;
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 460;

  static constexpr int kTrackButtonId = 450;
  static constexpr int kDarkButtonId = 452;
  static constexpr int kDarkCheckBoxId = 453;
  static constexpr int kParamButtonId = 454;

  static constexpr int kFirstTickPeriodMs = 500;
  static constexpr double kFirstExposureMs = AcquisitionCycle::kFirstExposureMs;

  // The monitor windows are created with mainWindow as their parent. drawPanel redraws
  // the main window's panel after the automatic white balance stepped. The devices
  // outlive the view.
  CameraView(QWidget* mainWindow, ProgramState& state, Devices& devices,
             std::function<void()> drawPanel);
  ~CameraView() override;

  // The handler of timer 1; tests that drive the ticks themselves call it directly.
  void onTick();
  virtual void acquisitionStep();
  // Measures (and while tracking guides) the live frame as a step does, and draws it.
  virtual void showFrame();
  // The drawing half of showFrame: the frame through the grey palette, the zoom, the
  // reference marks while tracking, the cross-hair and the outline.
  void drawImage();
  // Flips the tracking-window outline at the current place and refreshes the zoom.
  virtual void drawZoom();

  // Mouse behaviour in client coordinates: a left click, and a move (with or without the
  // left button held).
  void leftButtonDown(int x, int y);
  void mouseMoved(int x, int y, bool leftButtonHeld);

  // While tracking: the reference moves to (x, y), frame pixels, and the tracking window
  // follows as little as it must to keep it 4..96 pixels inside (an imaging program's
  // dither or lock position). A click afterwards still moves the window as the user wants.
  void moveReference(int x, int y);

  // The four controls' commands.
  void toggleTracking();
  void requestDark();
  void darkCheckBoxClicked();
  void runParams();

  // The right-button menu's calibration commands: "Calibrer" (offered with a star in the
  // tracking window, not while tracking or calibrating) and "Effacer la calibration"
  // (with a calibration in use). A run that cannot start, or that fails, says why in a box.
  void startCalibration();
  void clearCalibration();
  QAction& calibrateAction() const { return *calibrateAction_; }
  QAction& clearCalibrationAction() const { return *clearCalibrationAction_; }
  // One byte to the mount on request from outside the program ('*' or '+').
  void externalByte(std::uint8_t value);

  // Copies the three camera settings into the guiding parameters and writes campar.dat;
  // false, with the reason, when it could not be written. Touches nothing but the record
  // and the file, so it may run while the program is being torn down. The one way the
  // record is saved.
  bool saveSettings(std::string* reason);
  // The program is closing: the timer stops for good, so nothing changes the settings any
  // more, and campar.dat is written now instead of by the destructor. A failure is said
  // on standard error; false then, with the reason.
  bool saveOnClose(std::string* reason);
  // The program ends without its window being closed (Qt's exit() when the display goes
  // away) or the view is destroyed: campar.dat is written unless the close wrote it, or
  // tried and said why it could not, already. A failure is said on standard error, once.
  void saveOnExit();

  bool cameraPresent() const { return cycle_.cameraPresent(); }
  // The parallel-port camera's port mode, as its probe found it; false with another camera
  // or none.
  bool bidirectional() const;
  bool firstTick() const { return firstTick_; }
  bool tracking() const { return cycle_.tracking(); }
  // "Track" was pressed before a star was measured where the tracking window is now:
  // tracking starts with the first frame that measures one.
  bool trackWaiting() const { return cycle_.trackWaiting(); }
  bool useDark() const { return cycle_.useDark(); }
  bool darkRequested() const { return cycle_.darkRequested(); }
  bool autoWhiteBalance() const { return cycle_.autoWhiteBalance(); }
  void setAutoWhiteBalance(bool on) { cycle_.setAutoWhiteBalance(on); }

  double exposureTime() const { return cycle_.exposureTime(); }  // milliseconds
  std::uint32_t exposureStart() const { return cycle_.exposureStart(); }
  int timerPeriod() const { return timerPeriod_; }  // milliseconds, as last armed
  // Stops timer 1 for good; a test then calls onTick() itself.
  void stopTimer();
  bool timerActive() const { return timer_.isActive(); }

  FrameBuffer& liveFrame() { return cycle_.liveFrame(); }
  FrameBuffer& darkFrame() { return cycle_.darkFrame(); }
  const MeasureCounters& counters() const { return cycle_.counters(); }
  const QImage& frameBitmap() const { return frameBitmap_; }
  // campar.dat's values, loaded when the view was made; the parameters dialog edits them.
  ParamRecord& paramRecord() { return record_; }
  const ParamRecord& paramRecord() const { return record_; }
  GuideParams& guideParams() { return record_.params; }
  SerialLink& serialLink() { return serialLink_; }
  Guider& guider() { return guider_; }
  AcquisitionCycle& cycle() { return cycle_; }

  // Null once deleted.
  HistogramWindow* histogramWindow() const;
  EnergyWindow* energyWindow() const;
  GuideWindow* guideWindow() const;
  LabelButton& darkButton() const { return *darkButton_; }
  LabelButton& trackButton() const { return *trackButton_; }
  QCheckBox& darkCheckBox() const { return *darkCheckBox_; }
  QPushButton& paramButton() const { return *paramButton_; }
  // The right-button menu and its checkable "Guidage fin" (the cycle's fine mode).
  QMenu& contextMenu() const { return *contextMenu_; }
  QAction& fineAction() const { return *fineAction_; }

 protected:
  void Paint(DeviceContext& dc) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void updateCalibrationActions();  // before the menu shows

 private:
  void startUp();
  void showStartUpBox();
  void armTimer(int periodMs);
  // What the windows show of a step: the new period, the camera lost.
  void stepDone(const CycleStep& step);
  // The cycle's measurement values copied where the windows draw them from (the monitors,
  // this view's image and zoom): the star, its pixels, the brightest level, the reference.
  void showMeasured();
  void cameraLost(bool trackAbandoned);
  void moveWindowTo(int x, int y);
  void drawOutline(DeviceContext& dc);

  // CycleDisplay: the panel, the monitors and the image redrawn for a measured frame; the
  // button and the energy window when tracking starts.
  void frameMeasured(const StarMeasurement& measurement, const GuideCorrection* correction,
                     bool darkServed) override;
  void trackingStarting() override;

  ProgramState& state_;
  Devices& devices_;
  std::function<void()> drawPanel_;

  ParamRecord record_;  // loaded in startUp, before anything reads it
  SerialLink serialLink_;
  SerialMountOutput serialOutput_;  // the corrections' bytes, unless the devices name another
  Guider guider_;
  AcquisitionCycle cycle_;
  // The camera: the one the devices name, else the parallel port's, owned here; none
  // when no camera device could be opened.
  std::unique_ptr<FrameSource> ownSource_;
  FrameSource* source_ = nullptr;
  ParallelPortSource* portSource_ = nullptr;  // ownSource_, when it is the parallel port's
  QMenu* contextMenu_ = nullptr;  // a child of the view
  QAction* fineAction_ = nullptr;
  QAction* calibrateAction_ = nullptr;
  QAction* clearCalibrationAction_ = nullptr;

  // Created here with the main window as parent; deleted here first, since they borrow
  // this view's counters and serial link.
  QPointer<HistogramWindow> histogramWindow_;
  QPointer<EnergyWindow> energyWindow_;
  QPointer<GuideWindow> guideWindow_;

  LabelButton* darkButton_ = nullptr;
  QCheckBox* darkCheckBox_ = nullptr;
  LabelButton* trackButton_ = nullptr;
  QPushButton* paramButton_ = nullptr;

  bool cameraLostShown_ = false;
  bool firstTick_ = true;

  QTimer timer_;
  int timerPeriod_ = kFirstTickPeriodMs;
  bool timerStopped_ = false;
  bool framePending_ = false;  // the last step found the source's frame still on its way
  bool saved_ = false;         // campar.dat written on the way out already

  // The off-screen picture: the image at (0, 0), the zoom at (100, 250).
  QImage frameBitmap_;
  DeviceContext memoryDc_;
};

}  // namespace astreval
