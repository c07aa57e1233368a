// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/indi_mount.h"
#include "indi/indi_camera_source.h"
#include "indi/indi_client.h"

namespace astreval {

class GuideLog;
struct CommandLine;
class TickClock;

// What the entry point takes from an INDI server: the camera (--indi-camera), the mount
// (--indi-mount), or both, on one connection to the server.
class IndiDevices {
 public:
  // None when the line names no INDI device. driftSpeeds gives the mount's speeds (see
  // driftSpeedsOf); clock outlives the devices; their lines go to standard error unless
  // report says otherwise.
  static std::unique_ptr<IndiDevices> fromCommandLine(const CommandLine& line,
                                                      DriftSpeedsSource driftSpeeds,
                                                      TickClock& clock,
                                                      const ErrorReport& report = ErrorReport());
  // An empty device name: not that one.
  // cameraGiveUpMs: how long the camera may be away before it is lost.
  IndiDevices(const std::string& host, int port, const std::string& camera,
              const std::string& mount, DriftSpeedsSource driftSpeeds, TickClock& clock,
              const ErrorReport& report = ErrorReport(),
              std::uint32_t cameraGiveUpMs = IndiCameraSource::kGiveUpMs);

  IndiClient& client() { return *client_; }
  IndiCameraSource* camera() { return camera_.get(); }  // the frame source; null without
  IndiMount* mount() { return mount_.get(); }
  // Where the guider sends its corrections (Devices::mountOutput); null without a mount.
  MountOutput* mountOutput() { return mount_ ? &mount_->output() : nullptr; }

  // The guide log's INFO lines say when the camera is away and back, and its header and
  // rows whether the pulses really go out to the mount. log outlives the devices.
  void logTo(GuideLog& log);

  // The first connection attempt starts, in the background.
  void start() { client_->start(); }

 private:
  std::unique_ptr<IndiClient> client_;
  std::unique_ptr<IndiCameraSource> camera_;
  std::unique_ptr<IndiMount> mount_;
};

}  // namespace astreval
