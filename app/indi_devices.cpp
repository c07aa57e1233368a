// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/indi_devices.h"

#include <utility>

#include "app/command_line.h"
#include "record/guide_log.h"

namespace astreval {

// Builds an INDI camera, a mount or both on one shared client, choosing by which device names are
// non-empty, and ties them to the guide log. A command line that names neither device gives null,
// so no client is made for it. Connecting is left to start(), which leaves room to call logTo
// first.
std::unique_ptr<IndiDevices> IndiDevices::fromCommandLine(const CommandLine& line,
                                                          DriftSpeedsSource driftSpeeds,
                                                          TickClock& clock,
                                                          const ErrorReport& report) {
  if (line.indiCamera.empty() && line.indiMount.empty()) return nullptr;
  return std::make_unique<IndiDevices>(line.indiHost, line.indiPort, line.indiCamera,
                                       line.indiMount, std::move(driftSpeeds), clock, report);
}

IndiDevices::IndiDevices(const std::string& host, int port, const std::string& camera,
                         const std::string& mount, DriftSpeedsSource driftSpeeds, TickClock& clock,
                         const ErrorReport& report, std::uint32_t cameraGiveUpMs)
    : client_(std::make_unique<IndiClient>(host, port)) {
  if (!camera.empty()) {
    camera_ = std::make_unique<IndiCameraSource>(*client_, camera, clock, report,
                                                 IndiCameraSource::kBlobTimeoutMs, cameraGiveUpMs);
  }
  // The mount keeps a reference to the client. Since client_ is declared before camera_ and
  // mount_, it is destroyed after both; keep that member order.
  if (!mount.empty())
    mount_ = std::make_unique<IndiMount>(*client_, mount, std::move(driftSpeeds), report);
  if (camera_ && mount_) {
    IndiMountOutput& output = mount_->output();
    // One server runs both drivers: the mount's "no server" line names them all, in one
    // indiserver command, and the camera says nothing more.
    output.setServerHint("mount's and the camera's drivers",
                         "indi_simulator_telescope indi_simulator_ccd",
                         "indi_eqmod_telescope and indi_v4l2_ccd");
    camera_->setServerHint("", "");
  }
}

void IndiDevices::logTo(GuideLog& log) {
  if (camera_) {
    camera_->setAwayNote([&log](bool away, const std::string& why) {
      log.info(away ? "Camera away: " + why + "; no guide pulses until it is back"
                    : "Camera back: " + why);
    });
  }
  if (mount_) {
    IndiMountOutput& output = mount_->output();
    // Readiness is asked for at each call, not fixed here, so the answer follows the output's
    // current state. The callback refers to the output that mount_ owns and may run only while
    // that exists.
    log.setMountReady([&output] { return output.ready(); });
  }
}

}  // namespace astreval
