// SPDX-License-Identifier: GPL-3.0-or-later
#include "indi/indi_mount_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "guiding/guide_params.h"

namespace astreval {

namespace {

constexpr int kMaxMagnitude = 63;  // one second

const char* const kGuideRate = "GUIDE_RATE";
const char* const kCoordinates = "EQUATORIAL_EOD_COORD";
const char* const kTrackState = "TELESCOPE_TRACK_STATE";

void toStderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

const char* typeName(IndiProperty::Type type) {
  switch (type) {
    case IndiProperty::Type::Number:
      return "number";
    case IndiProperty::Type::Switch:
      return "switch";
    case IndiProperty::Type::Text:
      return "text";
    case IndiProperty::Type::Light:
      return "light";
    case IndiProperty::Type::Blob:
      return "BLOB";
    case IndiProperty::Type::Unknown:
      break;
  }
  return "unknown";
}

std::string figure(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

IndiMountOutput::IndiMountOutput(IndiClient& client, std::string device,
                                 DriftSpeedsSource driftSpeeds, Report report)
    : client_(client),
      device_(std::move(device)),
      driftSpeeds_(std::move(driftSpeeds)),
      report_(report ? std::move(report) : Report(toStderr)) {
  deviceCheck_.setSingleShot(true);
  deviceCheck_.setInterval(kSettleMs);
  timedGuideCheck_.setSingleShot(true);
  timedGuideCheck_.setInterval(kSettleMs);
  connect(&deviceCheck_, &QTimer::timeout, this, [this] { checkDevice(); });
  connect(&timedGuideCheck_, &QTimer::timeout, this, [this] { checkTimedGuide(); });
  connect(&client_, &IndiClient::serverConnected, this, [this] { onConnected(); });
  connect(&client_, &IndiClient::serverDisconnected, this, [this] { onDisconnected(); });
  connect(&client_, &IndiClient::connectFailed, this, [this] { onConnectFailed(); });
  connect(&client_, &IndiClient::propertyDefined, this,
          [this](const IndiProperty& p) { onProperty(p); });
  connect(&client_, &IndiClient::propertyUpdated, this,
          [this](const IndiProperty& p) { onProperty(p); });
  requests_.reserve(2);
  if (client_.isServerConnected()) onConnected();
}

std::string IndiMountOutput::server() const {
  return client_.host() + ":" + std::to_string(client_.port());
}

int IndiMountOutput::pulseMs(int magnitude) {
  // Integer rounding of magnitude x 1000 / 63, halves up: 0..1000 ms.
  return (magnitude * 1000 + kMaxMagnitude / 2) / kMaxMagnitude;
}

void IndiMountOutput::pulsesFor(const std::string& device, const GuideCorrection& correction,
                                std::vector<IndiNumberRequest>& out) {
  out.clear();
  const auto pulse = [&](const AxisCorrection& axis, const char* property, const char* one,
                         const char* zero) {
    if (axis.magnitude <= 0) return;
    const double ms = pulseMs(axis.magnitude);
    // Both elements go, so that the other direction is never left at an old value.
    const bool first = axis.direction == 1;
    out.push_back(
        IndiNumberRequest{device, property, {{one, first ? ms : 0.0}, {zero, first ? 0.0 : ms}}});
  };
  pulse(correction.ra, kRaProperty, "TIMED_GUIDE_W", "TIMED_GUIDE_E");
  pulse(correction.dec, kDecProperty, "TIMED_GUIDE_N", "TIMED_GUIDE_S");
}

bool IndiMountOutput::ready() const {
  const auto timedGuide = [this](const char* name) {
    const IndiProperty* p = client_.property(device_, name);
    return p != nullptr && p->type == IndiProperty::Type::Number;
  };
  return client_.isServerConnected() && client_.deviceConnected(device_) &&
         timedGuide(kRaProperty) && timedGuide(kDecProperty);
}

bool IndiMountOutput::hasType(const IndiProperty& property, IndiProperty::Type type) {
  if (property.type == type) return true;
  if (std::find(wrongTypeReported_.begin(), wrongTypeReported_.end(), property.name) ==
      wrongTypeReported_.end()) {
    wrongTypeReported_.push_back(property.name);
    report_("astreval: the INDI device " + quoted(device_) + " defines " + property.name +
            " as a " + typeName(property.type) + " property, not a " + typeName(type) +
            " one: it is not used");
  }
  return false;
}

void IndiMountOutput::checkPulseAnswer(const IndiProperty& property) {
  if (property.state == IndiProperty::State::Alert) {
    if (alertReported_) return;
    alertReported_ = true;
    report_("astreval: the INDI mount " + quoted(device_) + " answers the guide pulses on " +
            property.name +
            " with Alert: it does not carry them out (said once; a line follows when it takes "
            "them again)");
  } else if (alertReported_ && property.state != IndiProperty::State::Idle) {
    alertReported_ = false;
    report_("astreval: the INDI mount " + quoted(device_) + " takes the guide pulses again");
  }
}

void IndiMountOutput::send(const GuideCorrection& correction) {
  if (!ready()) {
    ++framesSkipped_;
    return;
  }
  pulsesFor(device_, correction, requests_);
  int longest = 0;
  for (IndiNumberRequest& request : requests_) {
    for (const auto& [name, ms] : request.values) longest = std::max(longest, static_cast<int>(ms));
    client_.send(std::move(request));
    ++pulsesSent_;
  }
  if (longest > 0)
    pulsesEnd_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(longest);
}

std::chrono::milliseconds IndiMountOutput::pulsesRemaining() const {
  const auto left = pulsesEnd_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

void IndiMountOutput::onConnectFailed() {
  if (downReported_) return;
  downReported_ = true;
  if (lost_) return;  // the loss was said already
  const std::string port = client_.port() == IndiClient::kDefaultPort
                               ? ""
                               : "-p " + std::to_string(client_.port()) + " ";
  report_("astreval: no INDI server answers at " + server() +
          "; start one with the mount's driver, for instance: indiserver " + port +
          "indi_simulator_telescope (for a real mount its own driver, such as indiserver " + port +
          "indi_eqmod_telescope); "
          "no guide pulses until then, retrying every " +
          std::to_string(client_.retryPeriod().count() / 1000) + " s");
}

void IndiMountOutput::onConnected() {
  downReported_ = false;
  if (lost_) {
    report_("astreval: the INDI server at " + server() + " is back; guide pulses to " +
            quoted(device_) + " resume once it is connected");
  }
  lost_ = false;
  connectRequested_ = false;
  deviceMissingReported_ = false;
  timedGuideMissingReported_ = false;
  trackingReported_ = false;
  deviceCheck_.start();
  // The device's properties may all be known already (an output made after the client
  // connected).
  for (const char* name : {"CONNECTION", kGuideRate, kCoordinates, kTrackState}) {
    if (const IndiProperty* p = client_.property(device_, name)) onProperty(*p);
  }
}

void IndiMountOutput::onDisconnected() {
  deviceCheck_.stop();
  timedGuideCheck_.stop();
  lost_ = true;
  downReported_ = false;
  report_("astreval: lost the INDI server at " + server() +
          " (did indiserver stop?); no guide pulses until it is back, retrying every " +
          std::to_string(client_.retryPeriod().count() / 1000) + " s");
  emit sessionEnded();
}

void IndiMountOutput::onProperty(const IndiProperty& property) {
  if (property.device != device_) return;
  if (property.name == "CONNECTION") {
    if (!hasType(property, IndiProperty::Type::Switch)) return;
    const IndiElement* connect = property.element("CONNECT");
    if (connect != nullptr && connect->on) {
      timedGuideCheck_.start();
    } else if (!connectRequested_) {
      connectRequested_ = true;
      report_("astreval: connecting the INDI device " + quoted(device_) + " on " + server());
      client_.connectDevice(device_);
    }
  } else if (property.name == kRaProperty || property.name == kDecProperty) {
    if (hasType(property, IndiProperty::Type::Number) && pulsesSent_ > 0) {
      checkPulseAnswer(property);
    }
  } else if (property.name == kGuideRate) {
    if (hasType(property, IndiProperty::Type::Number)) checkGuideRate(property);
  } else if (property.name == kCoordinates && hasType(property, IndiProperty::Type::Number)) {
    const IndiElement* ra = property.element("RA");
    const IndiElement* dec = property.element("DEC");
    if (ra != nullptr && dec != nullptr) emit coordinatesChanged(ra->number, dec->number);
  } else if (property.name == kTrackState && !trackingReported_) {
    const IndiElement* off = property.element("TRACK_OFF");
    if (off != nullptr && off->on) {
      trackingReported_ = true;
      report_("astreval: the INDI mount " + quoted(device_) +
              " is not tracking; guide pulses only correct small errors: start its tracking");
    }
  }
}

void IndiMountOutput::checkDevice() {
  if (!client_.isServerConnected() || client_.hasDevice(device_) || deviceMissingReported_) return;
  deviceMissingReported_ = true;
  report_(client_.missingDeviceReport(device_, "--indi-mount"));
}

void IndiMountOutput::checkTimedGuide() {
  if (!client_.deviceConnected(device_) || timedGuideMissingReported_) return;
  std::string missing;
  for (const char* name : {kRaProperty, kDecProperty}) {
    if (client_.property(device_, name) == nullptr) {
      missing += (missing.empty() ? "" : " and ") + std::string(name);
    }
  }
  if (missing.empty()) return;
  timedGuideMissingReported_ = true;
  report_("astreval: the INDI device " + quoted(device_) + " has no " + missing +
          ": it takes no timed guide pulses, so nothing is sent to it (is it a mount?)");
}

void IndiMountOutput::checkGuideRate(const IndiProperty& rate) {
  if (guideRateReported_ || !driftSpeeds_) return;
  const std::optional<DriftSpeeds> speeds = driftSpeeds_();
  if (!speeds) return;
  const IndiElement* we = rate.element("GUIDE_RATE_WE");
  const IndiElement* ns = rate.element("GUIDE_RATE_NS");
  if (we == nullptr || ns == nullptr) return;
  const double mountRa = we->number * kSiderealArcsecPerSecond;
  const double mountDec = ns->number * kSiderealArcsecPerSecond;
  const double dialogRa = speeds->ra;
  const double dialogDec = speeds->dec;
  const auto differs = [](double dialog, double mount) {
    return !(std::abs(dialog - mount) <= kRateTolerance * std::abs(mount));
  };
  if (!differs(dialogRa, mountRa) && !differs(dialogDec, mountDec)) return;
  guideRateReported_ = true;
  report_("astreval: the INDI mount " + quoted(device_) + " guides at RA " + figure(mountRa, 2) +
          " and Dec " + figure(mountDec, 2) + " arcsec/s (GUIDE_RATE " + figure(we->number, 2) +
          "x and " + figure(ns->number, 2) +
          "x sidereal), but the parameters' drift speeds are RA " + figure(dialogRa, 2) +
          " and Dec " + figure(dialogDec, 2) +
          " arcsec/s: more than 10 % apart, so corrections will be too long or too short; set "
          "the drift speeds in Param to the mount's rates");
}

}  // namespace astreval
