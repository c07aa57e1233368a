// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>

#include "guiding/calibration_event.h"
#include "indi/indi_client.h"
#include "indi/indi_mount_output.h"

namespace astreval {

class FollowedMount;
class MainWindow;

// The mount on an INDI server, as the entry point sets it up: the timed-pulse output that
// the guider is made with (through Devices), on a connection of its own or on one shared
// with an INDI camera, and, with the simulator, the built-in sky following the
// telescope's coordinates.
// The drift speeds of campar.dat's record, as they are when asked: the camera view's, while
// window holds the main window (the mount is made before it and outlives it), none
// otherwise. window outlives the source.
DriftSpeedsSource driftSpeedsOf(const std::unique_ptr<MainWindow>& window);

class IndiMount {
 public:
  // On a connection of its own. driftSpeeds gives the parameters' speeds; lines go to standard
  // error unless report says otherwise.
  IndiMount(const std::string& host, int port, const std::string& device,
            DriftSpeedsSource driftSpeeds, ErrorReport report = ErrorReport());
  // On a connection shared with an INDI camera; client outlives this, and whoever owns it
  // starts it.
  IndiMount(IndiClient& client, const std::string& device, DriftSpeedsSource driftSpeeds,
            ErrorReport report = ErrorReport());

  // The sky follows the telescope from its first reported coordinates on; followed
  // outlives this.
  void followWith(FollowedMount& followed);
  // The first connection attempt starts now, in the background.
  void start() { client_.start(); }

  // Where the telescope points as its driver last said: declination from
  // EQUATORIAL_EOD_COORD, the pier side from TELESCOPE_PIER_SIDE; none of what it has not
  // said. For the calibration, which follows the declination and the meridian flip.
  MountPointing pointing() const;

  IndiClient& client() { return client_; }
  IndiMountOutput& output() { return *output_; }

 private:
  std::unique_ptr<IndiClient> ownClient_;  // none on a shared connection
  IndiClient& client_;
  std::unique_ptr<IndiMountOutput> output_;
};

}  // namespace astreval
