// SPDX-License-Identifier: GPL-3.0-or-later
#include "indi/indi_camera_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace astreval {

// A BLOB of the camera's image as the network thread decoded it: the sensor's image, kept
// until the frame is taken in case the panel's levels changed meanwhile, and the frame
// fitted with the levels of the time.
struct IndiDecodedFrame : IndiBlobResult {
  FitsDecode decode;
  SensorImage image;
  FrameBuffer frame;
  FrameGeometry geometry;
  std::uint32_t levels = 0;  // contrast << 16 | whiteBalance, as fitted
};

namespace {

const char* const kExposure = "CCD_EXPOSURE";
const char* const kExposureValue = "CCD_EXPOSURE_VALUE";
const char* const kBinning = "CCD_BINNING";
const char* const kInfo = "CCD_INFO";
const char* const kPrimaryBlob = "CCD1";  // the main chip's image; CCD2 is a guide head's

std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

std::string minutes(std::uint32_t ms) {
  char text[64];
  if (ms < 60000) {
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%g min", ms / 60000.0);
  }
  return text;
}

std::string seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g s", value);
  return text;
}

std::uint32_t levelsOf(std::uint16_t contrast, std::uint16_t whiteBalance) {
  return static_cast<std::uint32_t>(contrast) << 16 | whiteBalance;
}

// The BLOB's bytes become the image: a camera's 16-bit image is decoded where it lies in
// them, and any other is decoded from them and they are freed before the fit. So a frame
// is held once, beside whatever image is kept from the frame before.
std::shared_ptr<const IndiDecodedFrame> decodeFrame(std::vector<std::uint8_t> bytes,
                                                    std::uint32_t levels, FrameFitter& fitter) {
  auto frame = std::make_shared<IndiDecodedFrame>();
  frame->decode = decodeFits(std::move(bytes), frame->image);
  if (!frame->decode.ok) return frame;
  frame->levels = levels;
  fitter.fit(frame->image, static_cast<std::uint16_t>(levels >> 16),
             static_cast<std::uint16_t>(levels & 0xFFFF), frame->frame);
  frame->geometry = fitter.geometry();
  return frame;
}

}  // namespace

std::string noServerLine(const IndiClient& client, const std::string& what,
                         const std::string& nothing, const std::string& simulators,
                         const std::string& real) {
  // One server takes every driver: two started on one port cannot both run.
  const std::string port =
      client.port() == IndiClient::kDefaultPort ? "" : "-p " + std::to_string(client.port()) + " ";
  return "no INDI server answers at " + client.host() + ":" + std::to_string(client.port()) +
         "; start one with the " + what + ", for instance: indiserver " + port + simulators +
         " (with real devices, their own drivers in their place, such as " + real + "); no " +
         nothing + " until then, retrying every " +
         std::to_string(client.retryPeriod().count() / 1000) + " s";
}

IndiCameraSource::IndiCameraSource(IndiClient& client, std::string device, TickClock& clock,
                                   ErrorReport report, std::uint32_t blobTimeoutMs,
                                   std::uint32_t giveUpMs)
    : client_(client),
      device_(std::move(device)),
      clock_(clock),
      report_(std::move(report)),
      life_(client_, device_, "--indi-camera", report_, *this),
      blobTimeoutMs_(blobTimeoutMs),
      giveUpMs_(giveUpMs),
      decodeState_(std::make_shared<DecodeState>()) {
  giveUp_.setSingleShot(true);
  giveUp_.setTimerType(Qt::PreciseTimer);  // never given up before its time
  giveUp_.setInterval(static_cast<int>(giveUpMs_));
  connect(&giveUp_, &QTimer::timeout, this, [this] {
    if (away_) loseCamera(awayWhy_ + ", and it has not come back in " + minutes(giveUpMs_));
  });
  decodeState_->levels = levelsOf(contrast_, whiteBalance_);
  // Decoded where it arrives, on the network thread; the state is shared, so that a BLOB
  // being decoded while this source goes touches nothing freed.
  client_.setBlobHandler(device_, kPrimaryBlob,
                         [state = decodeState_](const std::string&, std::vector<std::uint8_t> bytes)
                             -> std::shared_ptr<const IndiBlobResult> {
                           // An image nobody waits for (a driver streaming on its own) costs no
                           // decoding.
                           if (!state->wanted.exchange(false)) return nullptr;
                           return decodeFrame(std::move(bytes), state->levels.load(),
                                              state->fitter);
                         });
  // A driver defines most of its properties once connected: CCD_EXPOSURE is looked for
  // kSettleMs after the device first shows connected.
  exposureCheck_.setSingleShot(true);
  exposureCheck_.setInterval(kSettleMs);
  connect(&exposureCheck_, &QTimer::timeout, this, [this] { checkExposure(); });
  motionWait_.setSingleShot(true);
  motionWait_.setTimerType(Qt::PreciseTimer);  // never before the motion is over
  connect(&motionWait_, &QTimer::timeout, this, [this] { startAfterMotion(); });
  life_.start();
}

IndiCameraSource::~IndiCameraSource() {
  client_.setBlobHandler(device_, kPrimaryBlob, {});
}

bool IndiCameraSource::start() {
  // The camera is expected; whether it is there is only known once the server answers,
  // which happens in the background.
  return true;
}

bool IndiCameraSource::ready() const {
  const IndiProperty* exposure = client_.property(device_, kExposure);
  return !lost_ && client_.isServerConnected() && client_.deviceConnected(device_) &&
         exposure != nullptr && exposure->type == IndiProperty::Type::Number;
}

LinkResult IndiCameraSource::prepare(const CameraSettings& settings, double exposureMs) {
  if (lost_) return LinkResult::Lost;
  contrast_ = settings.contrast;
  whiteBalance_ = settings.whiteBalance;
  decodeState_->levels = levelsOf(contrast_, whiteBalance_);
  exposureMs_ = exposureMs;
  if (!exposing_ && !frameReady_ && !motionWait_.isActive() && ready()) startExposure();
  return LinkResult::Ok;
}

FrameTake IndiCameraSource::takeFrame(FrameBuffer& live, FrameBuffer& dark, bool& darkRequested) {
  if (lost_) return {FrameStatus::Lost, false};
  if (!frameReady_) {
    if (exposing_ && elapsedTicks(clock_.GetTickCount(), exposureDeadline_) > 0) {
      // The next prepare asks for another exposure: an image that comes brings it back.
      goAway("no image came " + seconds(blobTimeoutMs_ / 1000.0) +
             " after its exposure should have ended");
      return {FrameStatus::Pending, false};
    }
    return {FrameStatus::Pending, false};
  }
  frameReady_ = false;
  const std::shared_ptr<const IndiDecodedFrame> frame = std::move(frame_);
  if (frame->levels == levelsOf(contrast_, whiteBalance_)) {
    live = frame->frame;
    geometry_ = frame->geometry;
  } else {
    // The panel changed the levels (the automatic white balance steps them) after the
    // frame was fitted: fitted again with those the parallel-port camera would use.
    fitter_.fit(frame->image, contrast_, whiteBalance_, live);
    geometry_ = fitter_.geometry();
  }
  bool served = false;
  if (darkRequested) {
    dark = live;
    darkRequested = false;
    served = true;
  }
  // Its image stays for the fine measurement until the next frame is taken.
  kept_ = SensorImage{};
  if (fine_) taken_ = frame;
  // The exposure this frame really had (the camera's longest when the panel's is longer),
  // for the guide log and the recorded frames' EXPTIME; the next one is asked for only once
  // this frame has been taken.
  return {FrameStatus::Ready, served, lastExposureSeconds_ * 1000.0};
}

void IndiCameraSource::setFine(bool on) {
  if (on == fine_) return;
  fine_ = on;
  if (!on) {
    taken_.reset();
    kept_ = SensorImage{};
  }
  binningAsked_ = false;  // the next exposure asks for the binning of the new mode
}

const SensorImage* IndiCameraSource::sensorImage() const {
  if (!fine_) return nullptr;
  if (taken_) return taken_->decode.ok ? &taken_->image : nullptr;
  return kept_.width > 0 ? &kept_ : nullptr;
}

void IndiCameraSource::sensorMeasured(const PixelRect& rect) {
  // Measured: nothing reads the rest of the image before the next frame replaces it, save
  // the same frame measured again, whose window is where it was unless it was moved.
  if (!fine_ || !taken_ || !taken_->decode.ok) return;
  kept_ = partOf(taken_->image, rect);
  taken_.reset();
}

void IndiCameraSource::frameTaken() {
  if (away_) comeBack("an image came; exposures go on");
}

void IndiCameraSource::nextExposureAfter(std::chrono::milliseconds motion) {
  if (motion.count() > 0) {
    motionWait_.start(motion);
    return;
  }
  motionWait_.stop();
  startAfterMotion();
}

void IndiCameraSource::startAfterMotion() {
  if (!exposing_ && !frameReady_ && ready()) startExposure();
}

double IndiCameraSource::exposureSecondsOf(double exposureMs) {
  double s = exposureMs / 1000.0;
  const IndiProperty* exposure = client_.property(device_, kExposure);
  const IndiElement* value = exposure ? exposure->element(kExposureValue) : nullptr;
  if (value == nullptr || !(value->max > value->min)) return s;
  const double clamped = std::clamp(s, value->min, value->max);
  if (clamped != s && !clampReported_) {
    clampReported_ = true;
    report_("the INDI camera " + quoted(device_) + " takes exposures of " + seconds(value->min) +
            " to " + seconds(value->max) + "; the panel's " + seconds(s) + " is sent as " +
            seconds(clamped) + " (and so on for any time out of that range)");
  }
  return clamped;
}

void IndiCameraSource::startExposure() {
  if (!binningAsked_) askBinning();
  lastExposureSeconds_ = exposureSecondsOf(exposureMs_);
  // Wanted before it is asked for: the network thread may have the image at once.
  decodeState_->wanted = true;
  client_.sendNumbers(device_, kExposure, {{kExposureValue, lastExposureSeconds_}});
  exposing_ = true;
  const auto exposureTicks = static_cast<std::uint32_t>(std::ceil(lastExposureSeconds_ * 1000.0));
  exposureDeadline_ = clock_.GetTickCount() + exposureTicks + blobTimeoutMs_;
  ++exposuresStarted_;
}

void IndiCameraSource::askBinning() {
  const IndiProperty* binning = client_.property(device_, kBinning);
  const IndiProperty* info = client_.property(device_, kInfo);
  if (binning == nullptr || info == nullptr) return;  // the driver cannot bin: software does
  const IndiElement* hor = binning->element("HOR_BIN");
  const IndiElement* ver = binning->element("VER_BIN");
  const IndiElement* width = info->element("CCD_MAX_X");
  const IndiElement* height = info->element("CCD_MAX_Y");
  if (hor == nullptr || ver == nullptr || width == nullptr || height == nullptr) return;
  // A driver may define CCD_INFO before it knows its sensor and fill it in a moment later:
  // until the size is known, ask again at the next exposure.
  if (width->number < 1 || height->number < 1) return;
  binningAsked_ = true;
  binnedWidth_ = static_cast<int>(width->number);
  binnedHeight_ = static_cast<int>(height->number);
  // The fine mode measures on the sensor's own pixels: the driver bins nothing.
  const int needed =
      fine_ ? 1
            : frameGeometryOf(static_cast<int>(width->number), static_cast<int>(height->number))
                  .factor;
  const int most = static_cast<int>(std::min(hor->max, ver->max));
  driverBinning_ = std::max(1, std::min(needed, most));
  if (hor->number != driverBinning_ || ver->number != driverBinning_) {
    client_.sendNumbers(device_, kBinning,
                        {{"HOR_BIN", driverBinning_}, {"VER_BIN", driverBinning_}});
  }
}

void IndiCameraSource::serverConnected(bool /*again*/) {
  blobsEnabled_ = false;
  binningAsked_ = false;
  // The device's properties may be known already (a source made after the client
  // connected).
  for (const char* name : {IndiDevice::kConnection, kExposure}) life_.replay(name);
}

void IndiCameraSource::serverLost(bool seen) {
  exposureCheck_.stop();
  exposing_ = false;
  if (seen) {
    goAway("the INDI server at " + life_.server() + " went away (did indiserver stop?)");
  } else {
    report_("lost the INDI server at " + life_.server() + " before the camera " + quoted(device_) +
            " was there; retrying every " + std::to_string(client_.retryPeriod().count() / 1000) +
            " s");
  }
}

void IndiCameraSource::noServer() {
  // Beside a mount on the same server, the mount's line names both drivers.
  if (hintSimulators_.empty()) return;
  report_(noServerLine(client_, "camera's driver", "frames", hintSimulators_, hintReal_));
}

bool IndiCameraSource::hasType(const IndiProperty& property, IndiProperty::Type type) {
  return life_.hasType(
      property, type,
      property.name == kExposure ? std::string(", and no frames come from it") : std::string());
}

void IndiCameraSource::checkExposure() {
  if (lost_ || !client_.deviceConnected(device_)) return;
  life_.has({kExposure}, "exposures",
            "no frames come from it (is it a camera? --indi-camera takes the name of one)");
}

void IndiCameraSource::deviceEvent(const IndiProperty& property, bool defined) {
  if (!blobsEnabled_) {
    // Images of this device only: a mount on the same server sends none anyway.
    blobsEnabled_ = true;
    client_.send(IndiBlobModeRequest{device_, "", true});
  }
  if (property.name == IndiDevice::kConnection) {
    // A driver that starts (again) is asked for its images again.
    if (defined) blobsEnabled_ = false;
    return;
  }
  onProperty(property);
}

void IndiCameraSource::deviceUp(bool first, bool /*again*/) {
  if (first) exposureCheck_.start();
  if (away_) {
    comeBack("it is connected again; exposures resume");
  } else if (notConnectedSaid_) {
    notConnectedSaid_ = false;
    report_("the INDI camera " + quoted(device_) + " is connected; exposures begin");
  }
}

void IndiCameraSource::deviceDown(IndiDevice::Down why, bool seen, const std::string& detail) {
  const std::string what = IndiDevice::downReason(why, detail, "the device was disconnected");
  if (seen) {
    goAway(what);
    return;
  }
  // Never there yet: not away (nor ever lost), only waited for, as with no server.
  notConnectedSaid_ = true;
  report_("the INDI camera " + quoted(device_) + " is not connected: " + what +
          "; no frames until it is connected (a line follows then)");
}

void IndiCameraSource::onProperty(const IndiProperty& property) {
  if (property.name == kExposure || property.name == kBinning || property.name == kInfo) {
    if (hasType(property, IndiProperty::Type::Number) && property.name == kInfo) {
      // Another sensor (or the same one reconfigured) needs its binning asked again.
      const IndiElement* width = property.element("CCD_MAX_X");
      const IndiElement* height = property.element("CCD_MAX_Y");
      if (width != nullptr && height != nullptr &&
          (static_cast<int>(width->number) != binnedWidth_ ||
           static_cast<int>(height->number) != binnedHeight_))
        binningAsked_ = false;
    }
    return;
  }
  if (property.name != kPrimaryBlob || !hasType(property, IndiProperty::Type::Blob)) return;
  const IndiElement* blob = property.element(kPrimaryBlob);
  if (!exposing_ || blob == nullptr || blob->blobSize == 0) return;  // not one we asked for
  std::shared_ptr<const IndiDecodedFrame> frame =
      std::dynamic_pointer_cast<const IndiDecodedFrame>(blob->blobResult);
  if (!frame && !blob->blob.empty()) {
    // Bytes that no handler took: decoded here.
    frame = decodeFrame(blob->blob, levelsOf(contrast_, whiteBalance_), fitter_);
  }
  // An image that came before this exposure was asked for and was not decoded: the one
  // asked for follows.
  if (!frame) return;
  exposing_ = false;
  decodeState_->wanted = false;
  lastBlobReceived_ = blob->blobReceived;
  const FitsDecode& decoded = frame->decode;
  if (!decoded.ok) {
    ++framesRejected_;
    // The same fault frame after frame is said once; the frames go on being skipped.
    if (decoded.error != lastRejection_) {
      report_("frame skipped: the INDI camera " + quoted(device_) + " sent a " +
              (blob->blobFormat.empty() ? std::string("BLOB") : blob->blobFormat) +
              " image that cannot be guided on: " + decoded.error);
    }
    lastRejection_ = decoded.error;
    if (ready()) startExposure();
    return;
  }
  lastRejection_.clear();
  ++framesReceived_;
  frameReady_ = true;
  const SensorImage& image = frame->image;
  frame_ = std::move(frame);
  // What a frame pixel is, said at the first image and whenever the images change size
  // (the driver's binning changed): the pixel size in Param must follow it.
  if (image.width != reportedWidth_ || image.height != reportedHeight_) {
    reportedWidth_ = image.width;
    reportedHeight_ = image.height;
    int driver = 1;
    if (const IndiProperty* binning = client_.property(device_, kBinning)) {
      if (const IndiElement* hor = binning->element("HOR_BIN")) {
        driver = std::max(1, static_cast<int>(hor->number));
      }
    }
    const FrameGeometry g = frameGeometryOf(image.width, image.height);
    const std::string d = std::to_string(driver);
    const std::string k = std::to_string(g.factor);
    report_("the INDI camera " + quoted(device_) + " sends " + std::to_string(image.width) + " x " +
            std::to_string(image.height) + " images (binned " + d + " x " + d +
            " by the driver), binned " + k + " x " + k +
            " here and centred in 320 x 240: a frame pixel is " +
            std::to_string(driver * g.factor) +
            " sensor pixels wide, which is the pixel size Param needs");
  }
  if (frameArrived_) frameArrived_();
}

void IndiCameraSource::goAway(const std::string& why) {
  exposing_ = false;
  frameReady_ = false;
  // A restarted driver starts at 1 x 1.
  binningAsked_ = false;
  if (lost_ || away_) return;
  away_ = true;
  awayWhy_ = why;
  giveUp_.start();
  report_("the INDI camera " + quoted(device_) + " is away: " + why +
          "; no frames and no guide pulses until it is back (given up after " + minutes(giveUpMs_) +
          " away)");
  if (awayNote_) awayNote_(true, why);
}

void IndiCameraSource::comeBack(const std::string& how) {
  if (!away_ || lost_) return;
  away_ = false;
  giveUp_.stop();
  report_("the INDI camera " + quoted(device_) + " is back: " + how);
  if (awayNote_) awayNote_(false, how);
}

void IndiCameraSource::loseCamera(const std::string& why) {
  if (lost_) return;
  giveUp_.stop();
  away_ = false;
  lost_ = true;
  life_.retire();
  exposing_ = false;
  frameReady_ = false;
  frame_.reset();
  report_("the INDI camera " + quoted(device_) + " is lost: " + why + "; no more frames from it");
}

}  // namespace astreval
