// SPDX-License-Identifier: GPL-3.0-or-later
#include "indi/indi_mount_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "guiding/guide_params.h"
#include "indi/indi_camera_source.h"

namespace astreval {

namespace {

// Turns guide corrections into timed guide pulses for an INDI mount and reports what stands in
// their way. send() checks ready(), has pulsesFor() turn each axis magnitude into milliseconds,
// and hands the requests to the client. The IndiDevice member life_ drives the rest through its
// owner callbacks: connection changes become report lines, and property events lead to checks of
// the pulse answers, the tracking state and the guide rate. The guide rate is compared with the
// parameters' drift speeds at the last declination heard, and the flags and the last rate line
// kept here stop the same news from being repeated.
const char* const kGuideRate = "GUIDE_RATE";
const char* const kRaGuideRate = "RA_GUIDE_RATE";  // the two-property form
const char* const kDecGuideRate = "DE_GUIDE_RATE";
constexpr double kPi = 3.14159265358979323846;
// Declinations nearer the pole than this leave the RA rate uncompared: there cos(dec)
// makes any drift speed "more than 10 % apart".
constexpr double kSmallestCos = 0.1;
// A declination this far from the one the rates were compared at compares them again.
constexpr double kDeclinationStep = 5.0;
const char* const kCoordinates = "EQUATORIAL_EOD_COORD";
const char* const kTrackState = "TELESCOPE_TRACK_STATE";

std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

std::string figure(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

// life_ keeps a reference to the report it is given, so it gets the member report_: the parameter
// of type ErrorReport has been moved from and ends with the constructor.
IndiMountOutput::IndiMountOutput(IndiClient& client, std::string device,
                                 DriftSpeedsSource driftSpeeds, ErrorReport report)
    : client_(client),
      device_(std::move(device)),
      driftSpeeds_(std::move(driftSpeeds)),
      report_(std::move(report)),
      life_(client_, device_, "--indi-mount", report_, *this) {
  timedGuideCheck_.setSingleShot(true);
  timedGuideCheck_.setInterval(kSettleMs);
  connect(&timedGuideCheck_, &QTimer::timeout, this, [this] { checkTimedGuide(); });
  // pulsesFor() adds at most one request per axis, so two places are enough.
  requests_.reserve(2);
  // Comes last because it can call back into this object at once, and deviceUp() then starts the
  // timer set up above.
  life_.start();
}

int IndiMountOutput::pulseMs(int magnitude) {
  // Integer rounding of magnitude x 1000 / 63, halves up: 0..1000 ms, as long as the serial
  // mount moves for it.
  return static_cast<int>(motionOf(magnitude).count());
}

// out is emptied first and ends with zero, one or two requests, RA ahead of Dec.
void IndiMountOutput::pulsesFor(const std::string& device, const GuideCorrection& correction,
                                std::vector<IndiNumberRequest>& out) {
  out.clear();
  const auto pulse = [&](const AxisCorrection& axis, const char* property, const char* one,
                         const char* zero) {
    // An axis with nothing to correct gets no request at all, rather than one with two zeros.
    if (axis.magnitude <= 0) return;
    const double ms = pulseMs(axis.magnitude);
    // Both elements go, so that the other direction is never left at an old value.
    const bool first = axis.direction == 1;
    // For example, an RA magnitude of 63 with direction 1 sends TIMED_GUIDE_W 1000 and
    // TIMED_GUIDE_E 0; a direction other than 1 swaps the two values.
    out.push_back(
        IndiNumberRequest{device, property, {{one, first ? ms : 0.0}, {zero, first ? 0.0 : ms}}});
  };
  pulse(correction.ra, kRaProperty, "TIMED_GUIDE_W", "TIMED_GUIDE_E");
  pulse(correction.dec, kDecProperty, "TIMED_GUIDE_N", "TIMED_GUIDE_S");
}

// Asked again for each correction. Both axes must have their property as numbers, even if the
// correction moves only one of them. The type is tested directly instead of through hasType(),
// which would also report it.
bool IndiMountOutput::ready() const {
  const auto timedGuide = [this](const char* name) {
    const IndiProperty* p = client_.property(device_, name);
    return p != nullptr && p->type == IndiProperty::Type::Number;
  };
  return client_.isServerConnected() && client_.deviceConnected(device_) &&
         timedGuide(kRaProperty) && timedGuide(kDecProperty);
}

bool IndiMountOutput::hasType(const IndiProperty& property, IndiProperty::Type type) {
  return life_.hasType(property, type);
}

// Keeps one alert state for both axes: an Alert on either sets it, and a later acceptance on
// either clears it.
void IndiMountOutput::checkPulseAnswer(const IndiProperty& property) {
  if (property.state == IndiProperty::State::Alert) {
    if (alertReported_) return;
    alertReported_ = true;
    report_("the INDI mount " + quoted(device_) + " answers the guide pulses on " + property.name +
            " with Alert: it does not carry them out (said once; a line follows when it takes "
            "them again)");
  } else if (alertReported_ && property.state != IndiProperty::State::Idle) {
    // Idle does not get here: it is no sign that a pulse was accepted, so the alert stands until
    // another state comes.
    alertReported_ = false;
    report_("the INDI mount " + quoted(device_) + " takes the guide pulses again");
  }
}

// Returns the longest pulse, not the sum: 300 ms in RA and 500 ms in Dec give 500. Zero comes back
// both when the mount is not ready and when there is nothing to correct; framesSkipped_ counts
// only the former.
std::chrono::milliseconds IndiMountOutput::send(const GuideCorrection& correction) {
  if (!ready()) {
    ++framesSkipped_;
    return std::chrono::milliseconds(0);
  }
  pulsesFor(device_, correction, requests_);
  int longest = 0;
  for (IndiNumberRequest& request : requests_) {
    // The durations are read before the request is moved into the client call, since its contents
    // cannot be relied on afterwards.
    for (const auto& [name, ms] : request.values) longest = std::max(longest, static_cast<int>(ms));
    client_.send(std::move(request));
    ++pulsesSent_;
  }
  return std::chrono::milliseconds(longest);
}

void IndiMountOutput::noServer() {
  report_(noServerLine(client_, hintWhat_, "guide pulses", hintSimulators_, hintReal_));
}

void IndiMountOutput::serverConnected(bool again) {
  if (again) {
    report_("the INDI server at " + life_.server() + " is back; guide pulses to " +
            quoted(device_) + " resume once it is connected");
  }
  // Cleared before the replay, which may report a mount that is not tracking. The coordinates are
  // replayed ahead of the guide rates, so that the rates are compared at a known declination.
  trackingReported_ = false;
  // The device's properties may all be known already (an output made after the client
  // connected).
  for (const char* name : {IndiDevice::kConnection, kCoordinates, kGuideRate, kRaGuideRate,
                           kDecGuideRate, kTrackState})
    life_.replay(name);
}

void IndiMountOutput::serverLost(bool /*seen*/) {
  // The check would speak of properties of a connection that is gone; deviceUp() starts it again.
  timedGuideCheck_.stop();
  // The division drops fractions: a period of 2500 ms would read as 2 s.
  report_("lost the INDI server at " + life_.server() +
          " (did indiserver stop?); no guide pulses until it is back, retrying every " +
          std::to_string(client_.retryPeriod().count() / 1000) + " s");
  emit sessionEnded();
}

void IndiMountOutput::deviceEvent(const IndiProperty& property, bool /*defined*/) {
  if (property.name == IndiDevice::kConnection) {
    return;  // followed by the device's life
  } else if (property.name == kRaProperty || property.name == kDecProperty) {
    // The type is tested first, so a wrong one is reported even before any pulse. The state counts
    // as an answer only after a pulse was sent from here.
    if (hasType(property, IndiProperty::Type::Number) && pulsesSent_ > 0) {
      checkPulseAnswer(property);
    }
  } else if (property.name == kGuideRate || property.name == kRaGuideRate ||
             property.name == kDecGuideRate) {
    checkGuideRate();
  } else if (property.name == kCoordinates && hasType(property, IndiProperty::Type::Number)) {
    const IndiElement* ra = property.element("RA");
    const IndiElement* dec = property.element("DEC");
    if (ra != nullptr && dec != nullptr) {
      const bool first = !declinationKnown_;
      declinationKnown_ = true;
      declination_ = dec->number;
      // The distance is measured from the last comparison, not from the last update. After a
      // comparison at 20 degrees, 24 does nothing and 25.5 compares again. declination_ is already
      // the new value, as checkGuideRate() reads it.
      if (first || std::abs(declination_ - rateDeclination_) > kDeclinationStep)
        checkGuideRate(true);
      emit coordinatesChanged(ra->number, dec->number);
    }
  } else if (property.name == kTrackState && !trackingReported_) {
    const IndiElement* off = property.element("TRACK_OFF");
    if (off != nullptr && off->on) {
      // Not cleared when tracking starts, so the line comes at most once per server connection,
      // even if tracking is later stopped again.
      trackingReported_ = true;
      report_("the INDI mount " + quoted(device_) +
              " is not tracking; guide pulses only correct small errors: start its tracking");
    }
  }
}

void IndiMountOutput::checkTimedGuide() {
  // deviceDown() leaves the timer running, so it can fire for a device that is no longer
  // connected.
  if (!client_.deviceConnected(device_)) return;
  // One property of the two-property form is not enough: without GUIDE_RATE, both must be there.
  if (!noRateReported_ && client_.property(device_, kGuideRate) == nullptr &&
      (client_.property(device_, kRaGuideRate) == nullptr ||
       client_.property(device_, kDecGuideRate) == nullptr)) {
    noRateReported_ = true;
    report_("the INDI mount " + quoted(device_) +
            " gives no guide rate (neither GUIDE_RATE nor RA_GUIDE_RATE and DE_GUIDE_RATE): the "
            "parameters' drift speeds cannot be checked against it");
  }
  // The result is not needed, since ready() makes its own test before each send; the call is for
  // the line it reports.
  life_.has({kRaProperty, kDecProperty}, "timed guide pulses",
            "nothing is sent to it (is it a mount?)");
}

void IndiMountOutput::deviceUp(bool /*first*/, bool again) {
  // The properties come one by one after the connection, so the check waits. A repeated call while
  // the device is up starts the wait afresh.
  timedGuideCheck_.start();
  if (again) {
    report_("the INDI mount " + quoted(device_) + " is connected again; guide pulses go to it");
  }
}

void IndiMountOutput::deviceDown(IndiDevice::Down why, bool /*seen*/, const std::string& detail) {
  const std::string what = IndiDevice::downReason(
      why, detail, "it was disconnected (by another INDI client, or its driver)");
  report_("the INDI mount " + quoted(device_) + " is not connected: " + what +
          "; no guide pulses go to it until it is connected (a line follows then)");
}

// Finds the mount's rate in one of several forms, converts it to arcsec/s and compares it with the
// drift speeds. With no speeds or no usable rate it returns and leaves the earlier verdict as it
// was. With declinationChanged set, it speaks only when a mismatch newly appears.
void IndiMountOutput::checkGuideRate(bool declinationChanged) {
  if (!driftSpeeds_) return;
  const std::optional<DriftSpeeds> speeds = driftSpeeds_();
  if (!speeds) return;
  // Drivers give the rate, in multiples of the sidereal rate, in one of these forms:
  // GUIDE_RATE with GUIDE_RATE_WE and GUIDE_RATE_NS; RA_GUIDE_RATE and DE_GUIDE_RATE; a
  // GUIDE_RATE of one number for both axes; a GUIDE_RATE switch whose element on names the
  // rate ("0.5x").
  const auto number = [this](const char* name) -> const IndiProperty* {
    // An empty property is refused here because the callers take elements.front(), which is
    // undefined on an empty vector.
    const IndiProperty* p = client_.property(device_, name);
    return p != nullptr && p->type == IndiProperty::Type::Number && !p->elements.empty() ? p
                                                                                         : nullptr;
  };
  double ra = 0.0;
  double dec = 0.0;
  std::string from;
  const IndiProperty* one = client_.property(device_, kGuideRate);
  if (one != nullptr && one->type == IndiProperty::Type::Number && one->element("GUIDE_RATE_WE") &&
      one->element("GUIDE_RATE_NS")) {
    ra = one->element("GUIDE_RATE_WE")->number;
    dec = one->element("GUIDE_RATE_NS")->number;
    from = "GUIDE_RATE";
  } else if (number(kRaGuideRate) != nullptr && number(kDecGuideRate) != nullptr) {
    // This form is tried ahead of a GUIDE_RATE of one number, so separate rates for the axes win
    // over a shared one.
    ra = number(kRaGuideRate)->elements.front().number;
    dec = number(kDecGuideRate)->elements.front().number;
    from = "RA_GUIDE_RATE and DE_GUIDE_RATE";
  } else if (one != nullptr && one->type == IndiProperty::Type::Number &&
             one->elements.size() == 1) {
    ra = dec = one->elements.front().number;
    from = "GUIDE_RATE";
  } else if (one != nullptr && one->type == IndiProperty::Type::Switch) {
    for (const IndiElement& e : one->elements) {
      if (!e.on) continue;
      // The first figure of the name, "_" standing for the decimal point between digits.
      std::string figures;
      // Characters ahead of the first digit are skipped, and the first one that cannot continue
      // the number ends it. "0.5x" gives 0.5, "RATE_0_25X" gives 0.25, and "1_2_3" gives 1.2
      // because a second point is not taken.
      for (std::size_t i = 0; i < e.name.size(); ++i) {
        const char c = e.name[i];
        const bool digit = c >= '0' && c <= '9';
        if (digit) {
          figures += c;
        } else if (!figures.empty() && (c == '.' || c == '_') && i + 1 < e.name.size() &&
                   e.name[i + 1] >= '0' && e.name[i + 1] <= '9' &&
                   figures.find('.') == std::string::npos) {
          figures += '.';
        } else if (!figures.empty()) {
          break;
        }
      }
      if (!figures.empty()) {
        ra = dec = std::strtod(figures.c_str(), nullptr);
        from = "GUIDE_RATE switch " + e.name;
      }
    }
  }
  // A rate of 0 is one the driver has not filled in yet: it is read again when it does.
  if (from.empty() || !(ra > 0.0) || !(dec > 0.0)) return;
  // Recorded only once a usable rate was found; until then deviceEvent() goes on measuring from
  // the earlier value.
  rateDeclination_ = declination_;
  // With no declination heard yet, the factor 1 compares RA as if at the equator.
  const double cosDec = declinationKnown_ ? std::cos(declination_ * kPi / 180.0) : 1.0;
  // The limit of 0.1 is reached at about 84.3 degrees on either side of the equator. Beyond it Dec
  // is still compared.
  const bool compareRa = std::abs(cosDec) >= kSmallestCos;
  // With a sidereal rate of about 15.04 arcsec/s, 0.5x is 7.52 at the mount; at declination 60,
  // where the cosine is 0.5, the star moves 3.76 in RA.
  const double mountRa = ra * kSiderealArcsecPerSecond;
  const double mountDec = dec * kSiderealArcsecPerSecond;
  // What a pulse moves the star on the sky: the RA rate shrinks with cos(declination).
  const double skyRa = mountRa * std::abs(cosDec);
  const double dialogRa = speeds->ra;
  const double dialogDec = speeds->dec;
  // The tolerance is a share of the mount's rate, not of the parameter's. The negated test makes a
  // speed that is not a number count as different.
  const auto differs = [](double dialog, double mount) {
    return !(std::abs(dialog - mount) <= kRateTolerance * std::abs(mount));
  };
  const bool raDiffers = compareRa && differs(dialogRa, skyRa);
  const bool verdict = raDiffers || differs(dialogDec, mountDec);
  // Has to be worked out before rateDiffers_ takes the new verdict.
  const bool changed = verdict != rateDiffers_;
  rateDiffers_ = verdict;
  if (!verdict) {
    // Forgetting the line lets the same mismatch be told again if it returns after a time of
    // agreement.
    rateReported_.clear();
    return;
  }
  // The line holds the declination, so without this a slew would produce a new text, and a new
  // report, at each comparison along the way.
  if (declinationChanged && !changed) return;
  std::string where;
  if (declinationKnown_) {
    where = compareRa ? ", which at declination " + figure(declination_, 1) + " moves the star " +
                            figure(skyRa, 2) + " arcsec/s in RA"
                      : "; near the pole (declination " + figure(declination_, 1) +
                            ") its RA rate is not compared";
  }
  const std::string line =
      "the INDI mount " + quoted(device_) + " guides at RA " + figure(mountRa, 2) + " and Dec " +
      figure(mountDec, 2) + " arcsec/s (" + from + " " + figure(ra, 2) + "x and " + figure(dec, 2) +
      "x sidereal)" + where + ", but the parameters' drift speeds are RA " + figure(dialogRa, 2) +
      " and Dec " + figure(dialogDec, 2) +
      " arcsec/s: more than 10 % apart, so corrections will be too long or too short; set the "
      "drift speeds in Param to the mount's rates";
  // The finished text is the key: events that repeat the same rates, speeds and declination, as
  // rounded in the line, stay silent, while a change in a printed figure is told.
  if (line == rateReported_) return;
  rateReported_ = line;
  report_(line);
}

}  // namespace astreval
