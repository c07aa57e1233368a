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
// The camera is lost, once, when the server goes away, the driver disappears, the device
// is disconnected, or an exposure's BLOB has not come kBlobTimeoutMs after the exposure
// should have ended. Until the device has first been there it is not lost, only waited
// for, and what keeps it away (no server, no such device) is said on standard error.
// The image is decoded and fitted on the client's network thread as its BLOB arrives
// (IndiClient::setBlobHandler), and the frame is there for the cycle as soon as the
// window's thread hears of it; the callback set by setFrameArrived is called then.
// A BLOB that is not a usable FITS image costs one line on standard error and that frame.
// A device without CCD_EXPOSURE once connected (not a camera), and a property of another
// type than INDI gives it, are said once each.
class IndiCameraSource : public QObject, public FrameSource {
  Q_OBJECT

 public:
  // Beyond the exposure: a sensor's read-out and the transfer of a large frame over a slow
  // network (50 MB at 30 Mbit/s is 13 s) stay within it.
  static constexpr std::uint32_t kBlobTimeoutMs = 15000;
  // From a connection to the check that the server has the device.
  static constexpr int kSettleMs = 3000;

  using Report = std::function<void(const std::string& line)>;  // one line, no newline
  // How long the guide pulses of the frame just shown still run.
  using PulsesRemaining = std::function<std::chrono::milliseconds()>;

  // client and clock outlive the source.
  IndiCameraSource(IndiClient& client, std::string device, TickClock& clock, Report report = {},
                   std::uint32_t blobTimeoutMs = kBlobTimeoutMs);
  ~IndiCameraSource() override;
  IndiCameraSource(const IndiCameraSource&) = delete;
  IndiCameraSource& operator=(const IndiCameraSource&) = delete;

  // With a mount that takes timed pulses: the next exposure begins once the pulses that
  // the frame just taken gave rise to are over, so that no frame is exposed while the
  // mount is still being corrected and then corrected again for the same offset.
  void waitForPulses(PulsesRemaining remaining) { pulsesRemaining_ = std::move(remaining); }

  bool start() override;
  std::optional<StartUpBox> startUpBox() const override { return std::nullopt; }
  LinkResult prepare(const CameraSettings& settings, double exposureMs) override;
  FrameTake takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) override;
  void frameTaken() override;
  void setFrameArrived(std::function<void()> arrived) override {
    frameArrived_ = std::move(arrived);
  }

  const std::string& device() const { return device_; }
  // The device is connected and takes exposures.
  bool ready() const;
  bool lost() const { return lost_; }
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
  void onConnected();
  void onDisconnected();
  void onConnectFailed();
  void onDeviceRemoved(const std::string& device);
  void onProperty(const IndiProperty& property);
  void checkDevice();
  void checkExposure();
  // Said once per property: one of another type than this source reads is not used.
  bool hasType(const IndiProperty& property, IndiProperty::Type type);
  void askBinning();
  void startExposure();
  void startAfterPulses();
  void loseCamera(const std::string& why);
  std::string server() const;  // host:port

  IndiClient& client_;
  std::string device_;
  TickClock& clock_;
  Report report_;
  std::uint32_t blobTimeoutMs_;
  QTimer deviceCheck_;
  QTimer exposureCheck_;

  bool seen_ = false;  // the device was connected once: from then on it can be lost
  bool lost_ = false;
  bool connectRequested_ = false;
  bool blobsEnabled_ = false;
  bool binningAsked_ = false;
  bool downReported_ = false;
  bool deviceMissingReported_ = false;
  bool clampReported_ = false;
  bool exposureReported_ = false;  // the device has no CCD_EXPOSURE, said
  std::vector<std::string> wrongTypeReported_;
  bool exposing_ = false;
  bool waitingForPulses_ = false;  // the next exposure begins when the pulses are over
  PulsesRemaining pulsesRemaining_;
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
  std::chrono::steady_clock::time_point lastBlobReceived_{};
  std::string lastRejection_;
  int reportedWidth_ = 0;  // of the images the last geometry line was about
  int reportedHeight_ = 0;
  std::uint64_t exposuresStarted_ = 0;
  std::uint64_t framesReceived_ = 0;
  std::uint64_t framesRejected_ = 0;
};

}  // namespace astreval
