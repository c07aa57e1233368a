// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/indi_mount.h"

#include "guiding/guide_params.h"
#include "panel/main_window.h"
#include "sim/followed_mount.h"
#include "view/camera_view.h"

namespace astreval {

// Joins one telescope's pulse output to the INDI client it runs on, and passes on what the
// telescope reports. Drift speeds come through a callable that looks at the window pointer on each
// call, so it gives none until the window exists and the current parameters after that. followWith
// seeds the simulated sky once and then lets the output's signals drive it, while pointing() reads
// the client's properties afresh each time.
DriftSpeedsSource driftSpeedsOf(const std::unique_ptr<MainWindow>& window) {
  return [&window]() -> std::optional<DriftSpeeds> {
    if (!window) return std::nullopt;
    const GuideParams& params = window->cameraView().paramRecord().params;
    return DriftSpeeds{params.raDriftSpeed, params.decDriftSpeed};
  };
}

// Members initialise in declaration order: ownClient_ must exist before client_ binds to it, and
// client_ before output_ uses it.
IndiMount::IndiMount(const std::string& host, int port, const std::string& device,
                     DriftSpeedsSource driftSpeeds, ErrorReport report)
    : ownClient_(std::make_unique<IndiClient>(host, port)),
      client_(*ownClient_),
      output_(std::make_unique<IndiMountOutput>(client_, device, std::move(driftSpeeds),
                                                std::move(report))) {}

// ownClient_ stays null here, so destroying the mount leaves the shared client alone.
IndiMount::IndiMount(IndiClient& client, const std::string& device, DriftSpeedsSource driftSpeeds,
                     ErrorReport report)
    : client_(client),
      output_(std::make_unique<IndiMountOutput>(client, device, std::move(driftSpeeds),
                                                std::move(report))) {}

void IndiMount::followWith(FollowedMount& followed) {
  // A telescope standing still sends no new coordinates: start from those known now.
  if (const IndiProperty* p = client_.property(output_->device(), "EQUATORIAL_EOD_COORD")) {
    const IndiElement* ra = p->element("RA");
    const IndiElement* dec = p->element("DEC");
    if (ra != nullptr && dec != nullptr) followed.setCoordinates(ra->number, dec->number);
  }
  // The output is also the context object, so both connections end with it and followed is not
  // called afterwards.
  QObject::connect(output_.get(), &IndiMountOutput::coordinatesChanged, output_.get(),
                   [&followed](double ra, double dec) { followed.setCoordinates(ra, dec); });
  QObject::connect(output_.get(), &IndiMountOutput::sessionEnded, output_.get(),
                   [&followed] { followed.restart(); });
}

MountPointing IndiMount::pointing() const {
  MountPointing where;
  if (const IndiProperty* p = client_.property(output_->device(), "EQUATORIAL_EOD_COORD")) {
    if (const IndiElement* dec = p->element("DEC")) where.declination = dec->number;
  }
  if (const IndiProperty* p = client_.property(output_->device(), "TELESCOPE_PIER_SIDE")) {
    const IndiElement* east = p->element("PIER_EAST");
    const IndiElement* west = p->element("PIER_WEST");
    // East gives 0 and west 1. With neither switch on, pierSide keeps its initial value; if both
    // were on, west would win, being tested last.
    if (east != nullptr && east->on) where.pierSide = 0;
    if (west != nullptr && west->on) where.pierSide = 1;
  }
  return where;
}

}  // namespace astreval
