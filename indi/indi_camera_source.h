// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "camera/frame_source.h"
#include "indi/indi_client.h"
#include "indi/indi_device.h"
#include "platform/error_report.h"
#include "platform/tick_clock.h"

namespace astreval {

struct IndiDecodedFrame;

// A camera on an INDI server as a frame source. For each frame it sets CCD_EXPOSURE to
// the panel's exposure time in seconds (clamped into what the driver takes, said once),
// takes the FITS image of the BLOB that follows, and fits it to the frame (camera/
// frame_fit.h) with the panel's contrast and white balance. It asks the driver to bin
// (CCD_BINNING) by as much of the needed factor as the driver can; software bins the
// rest. BLOBs are enabled for the device only.
//
// The camera is away, said once, when the server goes away, the driver disappears or
// restarts, the device is disconnected, or an exposure's BLOB has not come
// kBlobTimeoutMs after the exposure should have ended. While it is away no frame comes, so
// the guide window sends nothing and the position is held. It is back, said once, when
// the device is connected again (a restarted server or driver is connected by this
// source; a device someone else disconnected is waited for) or an image comes: exposures
// resume. Only a camera away for giveUpMs is lost, once. Until the device has first been
// there it is not lost, only waited for, and what keeps it away (no server, no such
// device) is said on standard error.
// The image is decoded and fitted on the client's network thread as its BLOB arrives
// (IndiClient::setBlobHandler), and the frame is there for the cycle as soon as the
// window's thread hears of it; the callback set by setFrameArrived is called then.
// A BLOB that is not a usable FITS image costs one line on standard error and that frame.
// A device without CCD_EXPOSURE once connected (not a camera), and a property of another
// type than INDI gives it, are said once each.
// The line that says no INDI server answers (without the program's name), with one indiserver
// command naming every driver needed: what names them ("camera's driver"), nothing what does not
// come then
// ("frames").
std::string noServerLine(const IndiClient& client, const std::string& what,
                         const std::string& nothing, const std::string& simulators,
                         const std::string& real);

class IndiCameraSource : public QObject, public FrameSource, private IndiDevice::Owner {
  Q_OBJECT

 public:
  // Beyond the exposure: a sensor's read-out and the transfer of a large frame over a slow
  // network (50 MB at 30 Mbit/s is 13 s) stay within it.
  static constexpr std::uint32_t kBlobTimeoutMs = 15000;
  // From a connection to the check that the device has CCD_EXPOSURE.
  static constexpr int kSettleMs = IndiDevice::kSettleMs;
  // How long a camera may be away before it is lost ("Caméra perdue"). indiserver restarts
  // a driver within seconds, and a server restarted by hand or a camera replugged takes a
  // minute or two; ten minutes without frames is a night's guiding really stopped, which
  // whoever watches must be told of.
  static constexpr std::uint32_t kGiveUpMs = 10 * 60 * 1000;

  // Told when the camera goes away (away true, with why) and when it is back.
  using AwayNote = std::function<void(bool away, const std::string& why)>;

  // client and clock outlive the source.
  IndiCameraSource(IndiClient& client, std::string device, TickClock& clock,
                   ErrorReport report = ErrorReport(), std::uint32_t blobTimeoutMs = kBlobTimeoutMs,
                   std::uint32_t giveUpMs = kGiveUpMs);
  ~IndiCameraSource() override;
  IndiCameraSource(const IndiCameraSource&) = delete;
  IndiCameraSource& operator=(const IndiCameraSource&) = delete;

  // For the guide log's INFO lines.
  void setAwayNote(AwayNote note) { awayNote_ = std::move(note); }
  // The drivers the "no server" line's indiserver command names: simulators, and real
  // ones in their place. Empty simulators: the line is left to the mount on the same
  // server, whose command names the camera's driver too.
  void setServerHint(std::string simulators, std::string real) {
    hintSimulators_ = std::move(simulators);
    hintReal_ = std::move(real);
  }

  bool start() override;
  std::optional<StartUpBox> startUpBox() const override { return std::nullopt; }
  LinkResult prepare(const CameraSettings& settings, double exposureMs) override;
  // Within the driver's limits, as sent.
  double exposureTaken(double exposureMs) override {
    return exposureSecondsOf(exposureMs) * 1000.0;
  }
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) override;
  void frameTaken() override;
  // The next exposure begins once the mount stands still again, so that no frame is
  // exposed while the mount is still being corrected and then corrected again for the
  // same offset. Without this word after a frame, the next prepare begins it.
  void nextExposureAfter(std::chrono::milliseconds motion) override;
  void setFrameArrived(std::function<void()> arrived) override {
    frameArrived_ = std::move(arrived);
  }
  // The fine mode: the driver is asked for 1 x 1 binning (the program bins for the screen)
  // and the last frame's image is kept for the fine measurement; once measured, only the
  // part it measured is kept, so that the next frame comes beside that part alone.
  void setFine(bool on) override;
  const SensorImage* sensorImage() const override;
  void sensorMeasured(const PixelRect& rect) override;
  FrameGeometry sensorGeometry() const override { return geometry_; }

  const std::string& device() const { return device_; }
  // The device is connected and takes exposures.
  bool ready() const;
  bool lost() const { return lost_; }
  bool away() const { return away_; }  // gone for now, and not yet given up
  std::uint64_t exposuresStarted() const { return exposuresStarted_; }
  std::uint64_t framesReceived() const { return framesReceived_; }
  std::uint64_t framesRejected() const { return framesRejected_; }
  double lastExposureSeconds() const { return lastExposureSeconds_; }  // as sent
  int driverBinning() const { return driverBinning_; }         // as asked of the driver; 1 without
  const FrameGeometry& geometry() const { return geometry_; }  // of the last frame taken
  // When the last byte of the last frame's BLOB had been read (steady clock).
  std::chrono::steady_clock::time_point lastBlobReceived() const { return lastBlobReceived_; }
  // The exposure of the panel's exposureMs as sent: seconds, within the driver's limits.
  double exposureSecondsOf(double exposureMs);

 private:
  // IndiDevice::Owner: the device's life in the camera's words.
  void noServer() override;
  void serverConnected(bool again) override;
  void serverLost(bool seen) override;
  void deviceUp(bool first, bool again) override;
  void deviceDown(IndiDevice::Down why, bool seen, const std::string& detail) override;
  // Every property of the device: the others than CONNECTION go to onProperty.
  void deviceEvent(const IndiProperty& property, bool defined) override;
  void onProperty(const IndiProperty& property);
  void checkExposure();
  // Said once per property: one of another type than this source reads is not used.
  bool hasType(const IndiProperty& property, IndiProperty::Type type);
  void askBinning();
  void startExposure();
  void startAfterMotion();
  void loseCamera(const std::string& why);
  void goAway(const std::string& why);
  void comeBack(const std::string& how);

  IndiClient& client_;
  std::string device_;
  TickClock& clock_;
  ErrorReport report_;
  IndiDevice life_;  // connection, server, device: said once each way
  std::uint32_t blobTimeoutMs_;
  std::uint32_t giveUpMs_;
  AwayNote awayNote_;
  std::string hintSimulators_ = "indi_simulator_ccd";
  std::string hintReal_ = "indi_v4l2_ccd";
  int binnedWidth_ = 0;  // the sensor's size the driver's binning was asked for
  int binnedHeight_ = 0;
  QTimer giveUp_;  // from going away to the loss
  QTimer exposureCheck_;
  QTimer motionWait_;  // from a correction sent to the end of the mount's motion

  bool lost_ = false;
  bool away_ = false;
  std::string awayWhy_;
  bool blobsEnabled_ = false;
  bool binningAsked_ = false;
  bool notConnectedSaid_ = false;  // a failed first connection, said; a line follows
  bool clampReported_ = false;
  bool exposing_ = false;
  std::uint32_t exposureDeadline_ = 0;  // tick count, ms
  double exposureMs_ = 0.0;             // the panel's, from the last prepare
  std::uint16_t contrast_ = 200;
  std::uint16_t whiteBalance_ = 150;
  double lastExposureSeconds_ = 0.0;
  int driverBinning_ = 1;

  // What the network thread's decoding shares with this one: the panel's levels to fit
  // with, and whether an image is awaited at all.
  struct DecodeState {
    std::atomic<std::uint32_t> levels{0};  // contrast << 16 | whiteBalance
    std::atomic<bool> wanted{false};
    FrameFitter fitter;  // the network thread's
  };
  std::shared_ptr<DecodeState> decodeState_;
  std::function<void()> frameArrived_;

  bool frameReady_ = false;
  std::shared_ptr<const IndiDecodedFrame> frame_;  // the decoded frame not yet taken
  FrameFitter fitter_;  // for a frame whose panel levels changed after it was fitted
  FrameGeometry geometry_;
  bool fine_ = false;
  std::shared_ptr<const IndiDecodedFrame> taken_;  // the last frame taken, in the fine mode
  SensorImage kept_;  // or, once it was measured, the part of its image measured
  std::chrono::steady_clock::time_point lastBlobReceived_{};
  std::string lastRejection_;
  int reportedWidth_ = 0;  // of the images the last geometry line was about
  int reportedHeight_ = 0;
  std::uint64_t exposuresStarted_ = 0;
  std::uint64_t framesReceived_ = 0;
  std::uint64_t framesRejected_ = 0;
};

}  // namespace astreval
