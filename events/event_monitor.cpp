// SPDX-License-Identifier: GPL-3.0-or-later
#include "events/event_monitor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "guiding/calibration.h"
#include "guiding/exposure.h"
#include "measure/frame_buffer.h"

namespace astreval {

namespace {

constexpr int kMsgVersion = 1;
constexpr int kWindowSize = 100;   // the tracking window, frame pixels
constexpr int kMaxMagnitude = 63;  // a correction's magnitude, 63rds of a second
// The weight of the newest frame in the running mean of the guide distance.
constexpr double kAverageWeight = 0.3;
// get_star_image: the smallest square the protocol accepts, and its default.
constexpr int kMinStarImage = 15;
// How the profile is known: there is one, named after the settings folder.
constexpr int kProfileId = 1;

double systemSeconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

double secondsBetween(std::uint32_t from, std::uint32_t to) {
  return static_cast<double>(static_cast<std::int32_t>(to - from)) / 1000.0;
}

int durationMs(const AxisCorrection& axis) {
  return (axis.magnitude * 1000 + kMaxMagnitude / 2) / kMaxMagnitude;
}

// The star's mass and signal-to-noise ratio in the tracking window: the levels at or above
// the threshold less the background (the mean of the others), and the brightest pixel's
// height over the background's spread (at least half a level, the quantisation's).
struct StarSignal {
  double mass = 0.0;
  double snr = 0.0;
};
StarSignal starSignal(const ShownFrame& f) {
  double sumBack = 0.0, sumBack2 = 0.0, sumStar = 0.0;
  int nBack = 0, nStar = 0;
  for (int y = f.windowTop; y < f.windowTop + kWindowSize; ++y) {
    if (y < 0 || y >= FrameBuffer::kRows) continue;
    const std::uint8_t* row = f.frame.row(y);
    for (int x = f.windowLeft; x < f.windowLeft + kWindowSize; ++x) {
      if (x < 0 || x >= FrameBuffer::kColumns) continue;
      const double v = row[x];
      if (row[x] >= f.threshold) {
        sumStar += v;
        ++nStar;
      } else {
        sumBack += v;
        sumBack2 += v * v;
        ++nBack;
      }
    }
  }
  StarSignal s;
  if (nStar == 0) return s;
  const double back = nBack > 0 ? sumBack / nBack : 0.0;
  const double variance = nBack > 1 ? sumBack2 / nBack - back * back : 0.0;
  const double sigma = std::max(0.5, std::sqrt(std::max(0.0, variance)));
  s.mass = std::max(0.0, sumStar - back * nStar);
  s.snr = std::max(0.0, (f.maxLevel - back) / sigma);
  return s;
}

double round3(double v) {
  return std::round(v * 1000.0) / 1000.0;
}

// The star's offset from the lock (dx, dy: frame pixels, star less lock) on the mount's
// axes, pixels. With a calibration, the offset written as moves along the measured West
// and North axes (the same decomposition the guider's pulses are made of, whatever the
// camera's angle): ra is the length along West, positive where a West pulse moves the
// star, dec the same along North. Without one (or with axes that are parallel, where the
// guider moves nothing), the camera's columns are right ascension and its rows
// declination, as the uncalibrated correction takes them.
struct AxisDistances {
  double ra = 0.0;
  double dec = 0.0;
};
AxisDistances axisDistances(const ShownFrame& f, double dx, double dy) {
  if (f.calibration == nullptr) return {dx, dy};
  const auto seconds = f.calibration->secondsFor(dx, dy);
  if (!seconds) return {dx, dy};
  return {round3(seconds->ra * f.calibration->raRate()),
          round3(seconds->dec * f.calibration->decRate())};
}

// The star's offset from the lock, frame pixels, star less lock: in the fine mode the
// sub-pixel offset the fine control was given (its reference less the star, negated), so
// that what a client sees and how its settle is judged are what the guider works on;
// otherwise the whole-pixel offset the correction is made of.
struct LockOffset {
  double dx = 0.0;
  double dy = 0.0;
};
LockOffset lockOffset(const ShownFrame& f) {
  if (f.fine != nullptr) return {-f.fine->dX, -f.fine->dY};
  return {static_cast<double>(f.windowLeft + f.starX - f.referenceX),
          static_cast<double>(f.windowTop + f.starY - f.referenceY)};
}

}  // namespace

EventMonitor::EventMonitor(GuiderControl& control, TickClock& clock, Identity identity, Emit out)
    : control_(control),
      clock_(clock),
      identity_(std::move(identity)),
      emit_(std::move(out)),
      wallClock_(systemSeconds) {
  looping_ = control_.cameraPresent();
  lastAppState_ = appState();
}

QByteArray EventMonitor::event(const char* name, QJsonObject attributes) const {
  attributes.insert("Event", name);
  attributes.insert("Timestamp", round3(wallClock_()));
  attributes.insert("Host", QString::fromStdString(identity_.host));
  attributes.insert("Inst", identity_.instance);
  return QJsonDocument(attributes).toJson(QJsonDocument::Compact);
}

void EventMonitor::emitEvent(const char* name, QJsonObject attributes) {
  if (emit_) emit_(event(name, std::move(attributes)));
}

QString EventMonitor::appState() const {
  if (!control_.cameraPresent()) return "Stopped";
  if (paused_) return "Paused";
  if (control_.calibrating()) return "Calibrating";
  if (control_.tracking()) return starLost_ ? "LostLock" : "Guiding";
  return "Looping";
}

void EventMonitor::emitAppStateIfChanged() {
  const QString now = appState();
  if (now == lastAppState_) return;
  lastAppState_ = now;
  emitEvent("AppState", {{"State", now}});
}

std::vector<QByteArray> EventMonitor::greeting() const {
  std::vector<QByteArray> lines;
  lines.push_back(event("Version", {{"PHDVersion", QString::fromStdString(identity_.version)},
                                    {"PHDSubver", ""},
                                    {"MsgVersion", kMsgVersion},
                                    {"OverlapSupport", true}}));
  if (control_.tracking()) {
    const FramePoint lock = control_.lockPosition();
    lines.push_back(event("LockPositionSet", {{"X", lock.x}, {"Y", lock.y}}));
  }
  if (lastStar_) lines.push_back(event("StarSelected", {{"X", lastStar_->x}, {"Y", lastStar_->y}}));
  if (control_.tracking()) lines.push_back(event("StartGuiding"));
  if (paused_) lines.push_back(event("Paused"));
  lines.push_back(event("AppState", {{"State", appState()}}));
  return lines;
}

// ---- the cycle's frames ----

void EventMonitor::trackingStarted(const ShownFrame& last) {
  // "Track" pressed during a run stops it (the cycle says so on standard error); the
  // client hears it as a calibration that failed. A guide request that waited for the run
  // guides now all the same: the user started what it asked for.
  if (calibrationRunning_) {
    const std::optional<SettleRule> waiting = guideAfterCal_;
    guideAfterCal_.reset();
    calibrationFailed("the calibration was stopped: tracking was switched on");
    if (waiting && settle_) settle_->startTick = last.tick;
  }
  guideStartTick_ = last.tick;
  starLost_ = false;
  averageDistance_ = 0.0;
  emitEvent("LockPositionSet", {{"X", last.referenceX}, {"Y", last.referenceY}});
  emitEvent("StartGuiding");
  emitAppStateIfChanged();
}

QJsonObject EventMonitor::guideStep(const ShownFrame& f, std::uint64_t number, double seconds,
                                    const std::string& mount, double averageDistance) {
  const LockOffset offset = lockOffset(f);
  // To a thousandth of a pixel, as the guide log writes them; whole pixels stay as they are.
  const double dx = round3(offset.dx);
  const double dy = round3(offset.dy);
  const AxisDistances axes = axisDistances(f, dx, dy);
  const StarSignal signal = starSignal(f);
  QJsonObject o{{"Frame", static_cast<qint64>(number)},
                {"Time", round3(seconds)},
                {"Mount", QString::fromStdString(mount)},
                {"dx", dx},
                {"dy", dy},
                {"RADistanceRaw", axes.ra},
                {"DECDistanceRaw", axes.dec},
                // No guide algorithm changes the distances: the correction is made of them.
                {"RADistanceGuide", axes.ra},
                {"DECDistanceGuide", axes.dec},
                {"StarMass", std::round(signal.mass)},
                {"SNR", std::round(signal.snr * 100.0) / 100.0},
                {"AvgDist", round3(averageDistance)},
                {"ErrorCode", 0}};
  if (const GuideCorrection* c = f.correction) {
    // Direction bit 1 is a west (north) pulse, as the INDI output sends it.
    if (c->ra.magnitude > 0) {
      o.insert("RADuration", durationMs(c->ra));
      o.insert("RADirection", c->ra.direction == 1 ? "West" : "East");
    }
    if (c->dec.magnitude > 0) {
      o.insert("DECDuration", durationMs(c->dec));
      o.insert("DECDirection", c->dec.direction == 1 ? "North" : "South");
    }
    o.insert("RALimited", c->ra.magnitude >= kMaxMagnitude);
    o.insert("DecLimited", c->dec.magnitude >= kMaxMagnitude);
  }
  return o;
}

void EventMonitor::frameShown(const ShownFrame& f) {
  ++frame_;
  if (!looping_) looping_ = true;
  // A star is selected when one is found after none was, or in a window that moved.
  const bool windowMoved = f.windowLeft != lastWindow_.x || f.windowTop != lastWindow_.y;
  lastWindow_ = {f.windowLeft, f.windowTop};
  const std::optional<FramePoint> star = control_.starPosition();
  if (!star || windowMoved) lastStar_.reset();
  if (!f.tracking) {
    emitEvent("LoopingExposures", {{"Frame", static_cast<qint64>(frame_)}});
    if (star && !lastStar_) emitEvent("StarSelected", {{"X", star->x}, {"Y", star->y}});
    if (star) lastStar_ = star;
    emitAppStateIfChanged();
    return;
  }
  if (star) lastStar_ = star;
  const LockOffset offset = lockOffset(f);
  const double distance = std::hypot(offset.dx, offset.dy);
  const double seconds = secondsBetween(guideStartTick_, f.tick);
  if (f.starLost) {
    starLost_ = true;
    const StarSignal signal = starSignal(f);
    emitEvent("StarLost", {{"Frame", static_cast<qint64>(frame_)},
                           {"Time", round3(seconds)},
                           {"StarMass", std::round(signal.mass)},
                           {"SNR", std::round(signal.snr * 100.0) / 100.0},
                           {"AvgDist", round3(averageDistance_)},
                           {"ErrorCode", 1},
                           {"Status", "Star lost: too few or too many star pixels in the window"}});
  } else {
    starLost_ = false;
    averageDistance_ = averageDistance_ + kAverageWeight * (distance - averageDistance_);
    if (!paused_) {
      QJsonObject step = guideStep(f, frame_, seconds, control_.mountName(), averageDistance_);
      emitEvent("GuideStep", step);
    }
  }
  emitAppStateIfChanged();
  if (settle_ && !paused_) settleStep(f, distance, f.starLost);
}

void EventMonitor::trackingStopped(std::uint32_t) {
  if (settle_) endSettle(1, "guiding stopped");
  starLost_ = false;
  emitEvent("GuidingStopped");
  emitEvent("LockPositionLost");
  emitAppStateIfChanged();
}

void EventMonitor::cameraLost(std::uint32_t) {
  if (settle_) endSettle(1, "the camera was lost");
  emitEvent("Alert", {{"Msg", "Caméra perdue"}, {"Type", "error"}});
  if (looping_) emitEvent("LoopingExposuresStopped");
  looping_ = false;
  emitAppStateIfChanged();
}

// ---- calibration ----

namespace {

QJsonObject calibratingAttributes(const CalibrationRow& row, const std::string& mount) {
  const char* direction = directionName(row.direction);
  // What the run is doing, as a client shows it.
  const QString state =
      row.clearing ? QString("Clearing backlash") : QString("%1 calibration").arg(direction);
  return QJsonObject{{"Mount", QString::fromStdString(mount)},
                     {"dir", direction},
                     {"dist", round3(row.distance)},
                     {"dx", round3(row.dx)},
                     {"dy", round3(row.dy)},
                     {"pos", QJsonArray{round3(row.x), round3(row.y)}},
                     {"step", row.step},
                     {"State", state}};
}

}  // namespace

void EventMonitor::calibrationEvent(const CalibrationEvent& e, std::uint32_t) {
  const QString mount = QString::fromStdString(control_.mountName());
  switch (e.kind) {
    case CalibrationEvent::Kind::Started:
      calibrationRunning_ = true;
      emitEvent("StartCalibration", {{"Mount", mount}});
      break;
    case CalibrationEvent::Kind::Step:
      if (e.row) emitEvent("Calibrating", calibratingAttributes(*e.row, control_.mountName()));
      break;
    case CalibrationEvent::Kind::Complete: {
      calibrationRunning_ = false;
      emitEvent("CalibrationComplete", {{"Mount", mount}});
      emitAppStateIfChanged();
      if (guideAfterCal_) {
        const SettleRule rule = *guideAfterCal_;
        guideAfterCal_.reset();
        if (!control_.tracking() && !control_.trackWaiting()) control_.startTracking();
        // The settle's timeout counts from here: a run lasts longer than most timeouts,
        // and the client asked how guiding settles, not how long the run took.
        if (settle_) {
          settle_->startTick = clock_.GetTickCount();
        } else {
          beginSettle(rule);
        }
      }
      break;
    }
    case CalibrationEvent::Kind::Failed:
      calibrationFailed(QString::fromStdString(failureLine(e.failure)));
      break;
  }
  emitAppStateIfChanged();
}

void EventMonitor::calibrationFailed(const QString& reason) {
  calibrationRunning_ = false;
  emitEvent("CalibrationFailed", {{"Reason", reason}});
  if (guideAfterCal_) {
    guideAfterCal_.reset();
    if (settle_) endSettle(1, reason);
  }
}

// ---- settling ----

void EventMonitor::beginSettle(const SettleRule& rule) {
  if (settle_) endSettle(1, "a new settle request replaced it");
  settle_ = Settle{rule, clock_.GetTickCount(), std::nullopt, 0, 0};
  emitEvent("SettleBegin");
}

void EventMonitor::settleStep(const ShownFrame& f, double distance, bool lost) {
  Settle& s = *settle_;
  ++s.frames;
  if (lost) {
    ++s.dropped;
    s.insideSince.reset();
  } else if (distance <= s.rule.pixels) {
    if (!s.insideSince) s.insideSince = f.tick;
  } else {
    s.insideSince.reset();
  }
  const double inside = s.insideSince ? secondsBetween(*s.insideSince, f.tick) : 0.0;
  emitEvent("Settling", {{"Distance", round3(distance)},
                         {"Time", round3(inside)},
                         {"SettleTime", s.rule.seconds},
                         {"StarLocked", !lost}});
  if (s.insideSince && inside >= s.rule.seconds) {
    endSettle(0, {});
  } else if (secondsBetween(s.startTick, f.tick) >= s.rule.timeout) {
    endSettle(1, "timed-out waiting for guider to settle");
  }
}

void EventMonitor::endSettle(int status, const QString& error) {
  const Settle s = *settle_;
  settle_.reset();
  QJsonObject o{{"Status", status}, {"TotalFrames", s.frames}, {"DroppedFrames", s.dropped}};
  if (status != 0) o.insert("Error", error);
  emitEvent("SettleDone", o);
}

void EventMonitor::updateMountSending() {
  control_.setMountSending(outputEnabled_ && !paused_);
}

// ---- requests ----

QByteArray EventMonitor::handle(const QByteArray& line) {
  const rpc::Parsed parsed = rpc::parse(line);
  if (!parsed.request) return rpc::error(parsed.id, parsed.error);
  std::optional<rpc::Error> error;
  const QJsonValue value = dispatch(*parsed.request, error);
  if (parsed.request->id.isUndefined()) return {};  // a notification: no answer
  if (error) return rpc::error(parsed.request->id, *error);
  return rpc::result(parsed.request->id, value);
}

std::optional<EventMonitor::SettleRule> EventMonitor::settleRule(const QJsonObject& o,
                                                                 std::optional<rpc::Error>& error) {
  SettleRule rule;
  const auto take = [&](const char* name, double& into, bool zeroAllowed) {
    const QJsonValue v = o.value(name);
    if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() < 0.0 ||
        (!zeroAllowed && v.toDouble() == 0.0)) {
      if (!error) {
        error = rpc::Error{rpc::kInvalidParams,
                           QString("Invalid params: settle.%1 must be a %2 number")
                               .arg(name, zeroAllowed ? "non-negative" : "positive")};
      }
      return;
    }
    into = v.toDouble();
  };
  take("pixels", rule.pixels, false);
  take("time", rule.seconds, true);
  take("timeout", rule.timeout, false);
  if (error) return std::nullopt;
  return rule;
}

QJsonValue EventMonitor::dispatch(const rpc::Request& r, std::optional<rpc::Error>& error) {
  const QString& m = r.method;
  const auto fail = [&](const QString& message) {
    error = rpc::Error{rpc::kFailed, message};
    return QJsonValue(QJsonValue::Null);
  };
  const auto bad = [&](const rpc::Params& p) {
    error = *p.error();
    return QJsonValue(QJsonValue::Null);
  };
  const auto noParams = [&](std::initializer_list<const char*> names) {
    rpc::Params p(r.params, names);
    if (p.error()) error = *p.error();
    return !error;
  };

  if (m == "get_app_state") {
    if (!noParams({})) return {};
    return appState();
  }
  if (m == "get_connected") {
    if (!noParams({})) return {};
    return control_.cameraPresent();
  }
  if (m == "set_connected") {
    rpc::Params p(r.params, {"connected"});
    p.required("connected");
    const auto on = p.boolean("connected");
    if (p.error()) return bad(p);
    if (!*on) return fail("the camera and the mount stay connected while the program runs");
    if (!control_.cameraPresent())
      return fail("no camera: the camera is chosen when the program starts");
    return 0;
  }
  if (m == "get_profiles") {
    if (!noParams({})) return {};
    return QJsonArray{QJsonObject{{"id", kProfileId},
                                  {"name", QString::fromStdString(control_.profileName())},
                                  {"selected", true}}};
  }
  if (m == "get_profile") {
    if (!noParams({})) return {};
    return QJsonObject{{"id", kProfileId},
                       {"name", QString::fromStdString(control_.profileName())}};
  }
  if (m == "set_profile") {
    rpc::Params p(r.params, {"id"});
    p.required("id");
    const auto id = p.number("id");
    if (p.error()) return bad(p);
    if (*id != kProfileId)
      return fail(QString("no profile with id %1: there is one, id 1").arg(*id));
    return 0;
  }
  if (m == "get_current_equipment") {
    if (!noParams({})) return {};
    return QJsonObject{
        {"camera", QJsonObject{{"name", QString::fromStdString(control_.cameraName())},
                               {"connected", control_.cameraPresent()}}},
        {"mount", QJsonObject{{"name", QString::fromStdString(control_.mountName())},
                              {"connected", control_.mountConnected()}}}};
  }
  if (m == "get_exposure") {
    if (!noParams({})) return {};
    const auto code = static_cast<std::uint16_t>(control_.exposureCode());
    return static_cast<int>(std::lround(exposureTimeOf(exposureValueOf(code))));
  }
  if (m == "get_exposure_durations") {
    if (!noParams({})) return {};
    QJsonArray list;
    int last = -1;
    for (int code = kMinExposureCode; code <= kMaxExposureCode; ++code) {
      const int ms = static_cast<int>(
          std::lround(exposureTimeOf(exposureValueOf(static_cast<std::uint16_t>(code)))));
      if (ms != last) list.append(ms);
      last = ms;
    }
    return list;
  }
  if (m == "set_exposure") {
    rpc::Params p(r.params, {"exposure"});
    p.required("exposure");
    const auto ms = p.number("exposure");
    if (p.error()) return bad(p);
    if (!(*ms > 0.0)) return fail("the exposure must be a positive number of milliseconds");
    // The panel's code whose exposure is nearest.
    int best = kMinExposureCode;
    double bestGap = -1.0;
    for (int code = kMinExposureCode; code <= kMaxExposureCode; ++code) {
      const double gap =
          std::fabs(exposureTimeOf(exposureValueOf(static_cast<std::uint16_t>(code))) - *ms);
      if (bestGap < 0.0 || gap < bestGap) {
        best = code;
        bestGap = gap;
      }
    }
    control_.setExposureCode(best);
    emitEvent("ConfigurationChange");
    return 0;
  }
  if (m == "loop") {
    if (!noParams({})) return {};
    if (!control_.cameraPresent()) return fail("no camera: there are no frames to loop");
    return 0;  // the frames loop from the start to the end
  }
  if (m == "stop_capture") {
    if (!noParams({})) return {};
    // The frames go on (the window shows the live image); guiding and a calibration run
    // stop.
    if (control_.calibrating()) {
      control_.abortCalibration();
      calibrationFailed("the calibration was stopped: stop_capture");
      emitAppStateIfChanged();
    }
    if (control_.tracking() || control_.trackWaiting()) control_.stopTracking();
    return 0;
  }
  if (m == "find_star") {
    rpc::Params p(r.params, {"roi"});
    if (p.error()) return bad(p);
    if (!p.value("roi").isUndefined()) {
      error = rpc::Error{rpc::kInvalidParams,
                         "Invalid params: roi is not taken; the star is found in the 100 x 100 "
                         "tracking window"};
      return {};
    }
    const auto star = control_.starPosition();
    if (!star) return fail("no star found in the tracking window");
    return QJsonArray{star->x, star->y};
  }
  if (m == "get_lock_position") {
    if (!noParams({})) return {};
    if (!control_.tracking()) return QJsonValue(QJsonValue::Null);
    const FramePoint lock = control_.lockPosition();
    return QJsonArray{lock.x, lock.y};
  }
  if (m == "set_lock_position") {
    rpc::Params p(r.params, {"X", "Y", "EXACT"});
    p.required("X");
    p.required("Y");
    const auto x = p.number("X");
    const auto y = p.number("Y");
    const auto exact = p.boolean("EXACT");
    if (p.error()) return bad(p);
    const FramePoint at{static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y))};
    if (at.x < 0 || at.y < 0 || at.x >= FrameBuffer::kColumns || at.y >= FrameBuffer::kRows) {
      error = rpc::Error{rpc::kInvalidParams,
                         "Invalid params: the position is outside the 320 x 240 frame"};
      return {};
    }
    if (control_.tracking()) {
      control_.moveLockPosition(at);
      emitEvent("LockPositionSet", {{"X", at.x}, {"Y", at.y}});
      return 0;
    }
    if (exact.value_or(true))
      return fail(
          "the lock position is taken from the star when guiding starts; with EXACT "
          "false the tracking window goes there");
    control_.centreWindowOn(at);
    return 0;
  }
  if (m == "guide") {
    rpc::Params p(r.params, {"settle", "recalibrate", "roi"});
    p.required("settle");
    const auto settleObject = p.object("settle");
    const auto recalibrate = p.boolean("recalibrate");
    if (p.error()) return bad(p);
    if (!p.value("roi").isUndefined()) {
      error = rpc::Error{rpc::kInvalidParams,
                         "Invalid params: roi is not taken; the star is found in the 100 x 100 "
                         "tracking window"};
      return {};
    }
    const auto rule = settleRule(*settleObject, error);
    if (!rule) return {};
    if (!control_.cameraPresent()) return fail("no camera: cannot guide");
    // Without recalibrate the guider guides with what it has: the calibration in use, or
    // the parameters' drift speeds when there is none (this guider guides without one, so
    // it does not calibrate unasked). With it, a run from the star in the tracking window,
    // then guiding; the settle is judged once guiding starts.
    if (recalibrate.value_or(false)) {
      if (control_.tracking() || control_.trackWaiting()) control_.stopTracking();
      switch (control_.startCalibration()) {
        case GuiderControl::CalibrationStart::Started:
        case GuiderControl::CalibrationStart::Running:
          break;
        case GuiderControl::CalibrationStart::NoStar:
          return fail("cannot calibrate: no star in the tracking window");
        case GuiderControl::CalibrationStart::NoCamera:
          return fail("no camera: cannot guide");
        case GuiderControl::CalibrationStart::Tracking:
          return fail("cannot calibrate while guiding");
      }
      if (!control_.calibrating()) {
        // The run ended at once (its end was heard, and a failure answered through the
        // events); nothing waits.
        if (!control_.calibrated()) return fail("the calibration failed");
        if (!control_.tracking() && !control_.trackWaiting()) control_.startTracking();
        beginSettle(*rule);
        return 0;
      }
      guideAfterCal_ = *rule;
      beginSettle(*rule);
      return 0;
    }
    if (!control_.tracking() && !control_.trackWaiting()) control_.startTracking();
    beginSettle(*rule);
    return 0;
  }
  if (m == "dither") {
    rpc::Params p(r.params, {"amount", "raOnly", "settle"});
    p.required("amount");
    p.required("settle");
    const auto amount = p.number("amount");
    const auto raOnly = p.boolean("raOnly");
    const auto settleObject = p.object("settle");
    if (p.error()) return bad(p);
    if (!std::isfinite(*amount) || *amount < 0.0) {
      error =
          rpc::Error{rpc::kInvalidParams, "Invalid params: amount must be a non-negative number"};
      return {};
    }
    const auto rule = settleRule(*settleObject, error);
    if (!rule) return {};
    if (!control_.tracking()) return fail("cannot dither when not guiding");
    // The reference is whole pixels: the offset is cut toward zero, so it never passes the
    // amount.
    std::uniform_real_distribution<double> within(-*amount, *amount);
    const FramePoint lock = control_.lockPosition();
    int ddx = static_cast<int>(std::trunc(within(random_)));
    int ddy = raOnly.value_or(false) ? 0 : static_cast<int>(std::trunc(within(random_)));
    // The lock stays on the frame.
    const FramePoint to{std::clamp(lock.x + ddx, 0, FrameBuffer::kColumns - 1),
                        std::clamp(lock.y + ddy, 0, FrameBuffer::kRows - 1)};
    ddx = to.x - lock.x;
    ddy = to.y - lock.y;
    control_.moveLockPosition(to);
    emitEvent("GuidingDithered", {{"dx", ddx}, {"dy", ddy}});
    emitEvent("LockPositionSet", {{"X", to.x}, {"Y", to.y}});
    beginSettle(*rule);
    return 0;
  }
  if (m == "get_settling") {
    if (!noParams({})) return {};
    return settling();
  }
  if (m == "set_paused") {
    rpc::Params p(r.params, {"paused", "type"});
    p.required("paused");
    const auto on = p.boolean("paused");
    const auto type = p.string("type");
    if (p.error()) return bad(p);
    (void)type;  // "full" or not: either way frames go on and nothing is sent
    if (*on != paused_) {
      paused_ = *on;
      updateMountSending();
      emitEvent(paused_ ? "Paused" : "Resumed");
      emitAppStateIfChanged();
    }
    return 0;
  }
  if (m == "get_paused") {
    if (!noParams({})) return {};
    return paused_;
  }
  if (m == "get_pixel_scale") {
    if (!noParams({})) return {};
    const double scale = control_.pixelScale();
    if (!(scale > 0.0)) return QJsonValue(QJsonValue::Null);
    return scale;
  }
  if (m == "get_calibrated") {
    if (!noParams({})) return {};
    return control_.calibrated();
  }
  if (m == "clear_calibration") {
    rpc::Params p(r.params, {"which"});
    const auto which = p.string("which");
    if (p.error()) return bad(p);
    // The mount's calibration is the one there is; there is no adaptive optics.
    if (which && *which != "mount" && *which != "ao" && *which != "both") {
      error = rpc::Error{rpc::kInvalidParams,
                         "Invalid params: which must be \"mount\", \"ao\" or \"both\""};
      return {};
    }
    if (which.value_or("mount") != "ao") control_.clearCalibration();
    return 0;
  }
  if (m == "get_guide_output_enabled") {
    if (!noParams({})) return {};
    return outputEnabled_;
  }
  if (m == "set_guide_output_enabled") {
    rpc::Params p(r.params, {"enabled"});
    p.required("enabled");
    const auto on = p.boolean("enabled");
    if (p.error()) return bad(p);
    if (*on != outputEnabled_) {
      outputEnabled_ = *on;
      updateMountSending();
      emitEvent("ConfigurationChange");
    }
    return 0;
  }
  if (m == "get_star_image") {
    rpc::Params p(r.params, {"size"});
    const auto size = p.number("size");
    if (p.error()) return bad(p);
    const int side = size ? static_cast<int>(*size) : kMinStarImage;
    if (side < kMinStarImage) {
      error = rpc::Error{rpc::kInvalidParams, "Invalid params: size must be at least 15"};
      return {};
    }
    const auto star = control_.starPosition();
    if (!star) return fail("no star selected");
    const int w = std::min(side, static_cast<int>(FrameBuffer::kColumns));
    const int h = std::min(side, static_cast<int>(FrameBuffer::kRows));
    const int left = std::clamp(star->x - w / 2, 0, FrameBuffer::kColumns - w);
    const int top = std::clamp(star->y - h / 2, 0, FrameBuffer::kRows - h);
    QByteArray pixels;
    pixels.reserve(2 * w * h);
    const FrameBuffer& frame = control_.liveFrame();
    for (int y = top; y < top + h; ++y) {
      for (int x = left; x < left + w; ++x) {
        const std::uint8_t v = frame.row(y)[x];
        pixels.append(static_cast<char>(v));  // 16-bit little-endian
        pixels.append('\0');
      }
    }
    return QJsonObject{{"frame", static_cast<qint64>(frame_)},
                       {"width", w},
                       {"height", h},
                       {"star_pos", QJsonArray{star->x - left, star->y - top}},
                       {"pixels", QString::fromLatin1(pixels.toBase64())}};
  }
  if (m == "save_image") {
    if (!noParams({})) return {};
    return fail("save_image is not available: --record=DIR writes every frame as a FITS file");
  }
  if (m == "capture_single_frame") {
    rpc::Params p(r.params, {"exposure", "binning", "gain", "subframe", "path", "save"});
    if (p.error()) return bad(p);
    return fail(
        "cannot capture single frame when capture is currently active: the frames "
        "loop from start to end");
  }
  if (m == "shutdown") {
    if (!noParams({})) return {};
    if (!shutdownAsked_) {
      shutdownAsked_ = true;
      control_.shutdown();
    }
    return 0;
  }
  error = rpc::Error{rpc::kMethodNotFound, "Method not found: " + m};
  return {};
}

}  // namespace astreval
