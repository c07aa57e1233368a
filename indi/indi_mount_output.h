// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "guiding/mount_output.h"
#include "indi/indi_client.h"
#include "indi/indi_device.h"
#include "platform/error_report.h"

namespace astreval {

// A mount on an INDI server, guided by timed pulses. Each guided frame sends, per axis
// with a magnitude above 0, one pulse of magnitude x 1000 / 63 ms rounded to the nearest
// ms: right ascension on TELESCOPE_TIMED_GUIDE_WE, declination on
// TELESCOPE_TIMED_GUIDE_NS. Direction bit 1 (the star left of, or above, the reference,
// after the reversals) means West (TIMED_GUIDE_W) and North (TIMED_GUIDE_N); bit 0 East and
// South. "Inv. AD" and "Inv. Dec" flip the bit, so they swap West and East, North and South.
//
// It connects the device when the server has it unconnected, compares the mount's
// GUIDE_RATE with the parameters' drift speeds once, and says on standard error (through
// `report`) what keeps it from guiding: no server, a server gone, a device the server
// does not have, a device without timed guide pulses, a property of another type than
// INDI gives it. While any of these holds it sends nothing; it never changes the user's
// parameters. A mount that answers the pulses with Alert is said once, and once more when
// it takes them again.
class IndiMountOutput : public QObject, public MountOutput, private IndiDevice::Owner {
  Q_OBJECT

 public:
  static constexpr double kSiderealArcsecPerSecond = 15.041;  // a guide rate of 1x sidereal
  static constexpr double kRateTolerance = 0.10;              // drift speed against guide rate
  // From a connection to the checks of what the server and the device have: their
  // properties arrive one by one after it.
  static constexpr int kSettleMs = IndiDevice::kSettleMs;

  static constexpr const char* kRaProperty = "TELESCOPE_TIMED_GUIDE_WE";
  static constexpr const char* kDecProperty = "TELESCOPE_TIMED_GUIDE_NS";

  // client outlives the output; driftSpeeds is asked when the mount's guide rate comes.
  IndiMountOutput(IndiClient& client, std::string device, DriftSpeedsSource driftSpeeds,
                  ErrorReport report = ErrorReport());

  // The longest pulse sent; 0 when none was (the mount not ready, or no magnitude).
  std::chrono::milliseconds send(const GuideCorrection& correction) override;

  // The pulse of a magnitude 0..63, milliseconds.
  static int pulseMs(int magnitude);
  // The requests of one correction, in the order they go: right ascension first.
  static void pulsesFor(const std::string& device, const GuideCorrection& correction,
                        std::vector<IndiNumberRequest>& out);

  const std::string& device() const { return device_; }
  // The server is connected, the device too, and it has both timed-guide properties.
  bool ready() const;
  std::uint64_t pulsesSent() const { return pulsesSent_; }
  std::uint64_t framesSkipped() const { return framesSkipped_; }  // guided while not ready
  // What the "no server" line names: the drivers ("mount's driver", "mount's and the
  // camera's drivers") and the
  // drivers of one indiserver command for them, simulators and real ones.
  void setServerHint(std::string what, std::string simulators, std::string real) {
    hintWhat_ = std::move(what);
    hintSimulators_ = std::move(simulators);
    hintReal_ = std::move(real);
  }

 signals:
  // The device's EQUATORIAL_EOD_COORD, right ascension in hours and declination in degrees.
  void coordinatesChanged(double raHours, double decDegrees);
  // The server went away: the next coordinates may come from a restarted driver.
  void sessionEnded();

 private:
  // IndiDevice::Owner: the device's life in the mount's words.
  void noServer() override;
  void serverConnected(bool again) override;
  void serverLost(bool seen) override;
  void deviceUp(bool first, bool again) override;
  void deviceDown(IndiDevice::Down why, bool seen, const std::string& detail) override;
  void deviceEvent(const IndiProperty& property, bool defined) override;
  void checkTimedGuide();
  // From whichever form the driver gives its guide rate in. After a change of declination
  // alone, said only when the verdict changes (within 10 % or not).
  void checkGuideRate(bool declinationChanged = false);
  // Said once per property: one of another type than this output reads is not used.
  bool hasType(const IndiProperty& property, IndiProperty::Type type);
  // A timed-guide property's state after a pulse: Alert is said once, and again when the
  // mount recovers.
  void checkPulseAnswer(const IndiProperty& property);

  IndiClient& client_;
  std::string device_;
  DriftSpeedsSource driftSpeeds_;
  ErrorReport report_;
  IndiDevice life_;  // connection, server, device: said once each way
  QTimer timedGuideCheck_;
  std::vector<IndiNumberRequest> requests_;  // reused from frame to frame

  // What was said, so that each thing is said once (per connection where it can change).
  bool trackingReported_ = false;
  std::string rateReported_;     // the figures of the last rate line, said once each
  bool noRateReported_ = false;  // the driver gives no guide rate, said
  bool rateDiffers_ = false;     // the last comparison's verdict
  double declination_ = 0.0;     // from EQUATORIAL_EOD_COORD
  bool declinationKnown_ = false;
  double rateDeclination_ = 0.0;  // the declination the rates were last compared at
  std::string hintWhat_ = "mount's driver";
  std::string hintSimulators_ = "indi_simulator_telescope";
  std::string hintReal_ = "indi_eqmod_telescope";

  bool alertReported_ = false;  // the pulses are answered with Alert, said
  std::uint64_t pulsesSent_ = 0;
  std::uint64_t framesSkipped_ = 0;
};

}  // namespace astreval
