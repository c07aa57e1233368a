// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/fine_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace astreval {

namespace {

constexpr int kMaxMagnitude = 63;     // one second of correction, in 63rds of a second
constexpr std::uint8_t kDecAxis = 2;  // bit 1 of a correction byte: declination
constexpr int kMagnitudeUnit = 4;     // bits 2..7 hold the magnitude: one step is 4
// 63rds of a second: the motor's place in the play is known once known within this.
constexpr double kPlayKnown = 1.0;
constexpr double kLongestPlayMs = 60000.0;  // beyond a minute of pulse no figure is a play
// The frame length right ascension's share and learning are set for, ms.
constexpr double kRaSettingsFrameMs = 2000.0;
// Frames of 0.5 s to 4 s were measured; shorter or longer ones are treated as those.
constexpr double kRaScaledFrom = 0.25;
constexpr double kRaScaledTo = 2.0;
// A declination run's climb is judged over this many frames at least.
constexpr int kLeadAfterFrames = 2;

std::int16_t wholeOffset(double px) {
  const double limit = std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(std::lround(std::clamp(px, -limit, limit)));
}

}  // namespace

int fineLossCode(FineLoss loss) {
  switch (loss) {
    case FineLoss::None:
      return 0;
    case FineLoss::LowSnr:
      return 2;
    case FineLoss::NoStar:
      return 3;
    case FineLoss::MassChange:
      return 101;
    case FineLoss::AtEdge:
      return 102;
  }
  return 0;
}

const char* fineLossText(FineLoss loss) {
  switch (loss) {
    case FineLoss::None:
      return "";
    case FineLoss::NoStar:
      return "Star lost - no star above the background";
    case FineLoss::LowSnr:
      return "Star lost - low SNR";
    case FineLoss::MassChange:
      return "Star lost - mass changed";
    case FineLoss::AtEdge:
      return "Star lost - at the edge of the tracking window";
  }
  return "";
}

FineLoss FineStarWatch::looks(const FineMeasurement& m) const {
  if (!m.found) return FineLoss::NoStar;
  if (!(m.snr >= settings_.lowestSnr)) return FineLoss::LowSnr;
  if (m.atEdge) return FineLoss::AtEdge;
  return FineLoss::None;
}

FineLoss FineStarWatch::judge(const FineMeasurement& m) {
  const FineLoss seen = looks(m);
  if (seen != FineLoss::None) return seen;
  if (count_ > 0) {
    const double mean = meanMass();
    if (!(m.mass <= mean * settings_.massFactor && m.mass * settings_.massFactor >= mean))
      return FineLoss::MassChange;
  }
  masses_[static_cast<std::size_t>(count_ % kMeanFrames)] = m.mass;
  ++count_;
  // Kept below a wrap, and still past the first kMeanFrames.
  if (count_ >= 2 * kMeanFrames) count_ -= kMeanFrames;
  return FineLoss::None;
}

double FineStarWatch::meanMass() const {
  const int n = std::min(count_, kMeanFrames);
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += masses_[static_cast<std::size_t>(i)];
  return sum / n;
}

DriftSpeeds FineControl::speedsFor(const GuideParams& params) const {
  if (calibrated_) return *calibrated_;
  return DriftSpeeds{params.raDriftSpeed, params.decDriftSpeed};
}

void FineControl::reset() {
  ra_ = Axis{};
  dec_ = Axis{};
  decSent_ = -1;
  decWanted_ = -1;
  decOneWay_ = 0.0;
  playLow_ = playHigh_ = -1.0;
  takeUpSign_ = 0;
  holdLeft_ = 0;
  takenUp_ = false;
  runStart_ = 0.0;
}

double FineControl::frameSeconds() const {
  return framePeriodMs_ > 0.0 ? framePeriodMs_ / 1000.0 : 1.0;
}

double FineControl::decPlay() const {
  double ms = settings_.decPlayMs;
  if (!(ms > 0.0) && settings_.useCalibratedPlay) ms = calibratedPlayMs_;
  return ms > 0.0 && ms <= kLongestPlayMs ? ms * kMaxMagnitude / 1000.0 : 0.0;
}

std::optional<double> FineControl::decPlayPosition() const {
  if (decPlay() <= 0.0 || playHigh_ < 0.0 || playHigh_ - playLow_ > kPlayKnown) return std::nullopt;
  return (playLow_ + playHigh_) / 2.0;
}

void FineControl::playSent(double sent) {
  if (sent == 0.0) return;
  double units = std::fabs(sent);
  if (framePeriodMs_ > 0.0) units = std::min(units, framePeriodMs_ * kMaxMagnitude / 1000.0);
  const double step = sent > 0.0 ? units : -units;
  decOneWay_ = decOneWay_ * step > 0.0 ? decOneWay_ + step : step;
  const double length = decPlay();
  if (length <= 0.0) return;
  if (playHigh_ < 0.0) {
    // Where the motor stood when the run began is not known: anywhere in the play. The
    // pulses narrow it down as they press it against either end.
    playLow_ = 0.0;
    playHigh_ = length;
  }
  playLow_ = std::clamp(playLow_ + step, 0.0, length);
  playHigh_ = std::clamp(playHigh_ + step, 0.0, length);
}

// One axis: the offset, pixels, before any reversal; the scale, 63rds of a second per
// pixel; usable: the optics and the speed describe a mount that can be moved.
AxisCorrection FineControl::axis(Axis& state, double offset, double aggressiveness, double growth,
                                 int growAfter, double learning, double scale, bool usable,
                                 bool invert, int maximumPulse, double aheadPx) {
  AxisCorrection a;
  const bool finite = std::isfinite(offset);
  a.offset = finite ? wholeOffset(offset) : 0;
  a.direction = (invert ? -offset : offset) >= 0.0 || !finite ? 1 : 0;
  if (!usable || !finite) {
    a.flagged = true;
    return a;
  }
  const double before = state.drift;
  // The frames running whose offsets kept this one's sign; beyond growAfter of them the
  // share grows.
  const int sign = offset >= 0.0 ? 1 : -1;
  state.run = state.run * sign > 0 ? state.run + sign : sign;
  const int beyond = std::abs(state.run) - growAfter;
  if (growth > 0.0 && beyond > 0)
    aggressiveness = std::max(aggressiveness, std::min(1.0, aggressiveness + growth * beyond));
  // No drift beyond what the longest pulse corrects in a frame.
  const double limit = maximumPulse / scale;
  state.drift = std::clamp(state.drift + learning * offset, -limit, limit);
  const double size = std::fabs(offset);
  // Beyond fullBeyondPx in full only when the last frame was beyond it on the same side.
  const bool confirmed =
      std::fabs(state.last) > settings_.fullBeyondPx && state.last * offset > 0.0;
  state.last = offset;
  const double outside = std::max(size - settings_.fullBeyondPx, 0.0);
  const double shared =
      aggressiveness * std::min(size, settings_.fullBeyondPx) +
      (confirmed || !settings_.fullOnSecondFrame ? outside : aggressiveness * outside);
  const double proportional =
      size >= settings_.minimumMovePx ? (shared + std::max(aheadPx, 0.0)) * scale : 0.0;
  // The learned drift goes out to a 63rd of a second over the frames: what rounding keeps
  // back from one frame is sent with the next.
  const double due = state.drift * scale + state.carry;
  const double dueSent = std::round(due);
  const double sent = std::copysign(std::round(proportional), offset) + dueSent;
  if (!(std::fabs(sent) < maximumPulse + 0.5)) {
    // Beyond the longest pulse: that pulse, and nothing learned from this frame, since the
    // mount could not be given what the drift asked.
    a.magnitude = maximumPulse;
    a.flagged = true;
    state.drift = before;
    state.carry = 0.0;
  } else {
    a.magnitude = static_cast<int>(std::fabs(sent));
    state.carry = due - dueSent;
  }
  if (sent != 0.0 && std::isfinite(sent)) a.direction = (invert ? -sent : sent) >= 0.0 ? 1 : 0;
  a.percent =
      static_cast<int>(std::round(static_cast<double>(a.magnitude) / kMaxMagnitude * 100.0));
  return a;
}

GuideCorrection FineControl::correct(const FineOffsets& offsets, const GuideParams& params,
                                     bool invertRa, bool invertDec) {
  GuideCorrection c;
  c.resolution = resolutionOf(params.pixelSize, params.focalLength);
  const DriftSpeeds speeds = speedsFor(params);
  const int maximumPulse = std::clamp(settings_.maximumPulse, 1, kMaxMagnitude);
  const auto usable = [&](double speed) {
    return params.focalLength > 0.0 && c.resolution >= 0.0 && speed > 0.0;
  };
  if (offsets.held) {
    // Nothing moves while the star is lost, not even the learned drift: the rule that set
    // it aside may have been right about a cloud and wrong about the drift.
    // The bytes of a zero offset, as before a drift was learned.
    for (AxisCorrection* a : {&c.ra, &c.dec}) a->direction = 1;
    if (std::isfinite(offsets.dX)) c.ra.offset = wholeOffset(offsets.dX);
    if (std::isfinite(offsets.dY)) c.dec.offset = wholeOffset(offsets.dY);
    decWanted_ = -1;
  } else {
    const double decCarry = dec_.carry;
    // Right ascension's share and learning are the settings' at 2 s frames: the drift is
    // learned by the second, and the share goes with the square root of the frame's length,
    // within the lengths measured.
    const double raFrames =
        framePeriodMs_ > 0.0
            ? std::clamp(framePeriodMs_ / kRaSettingsFrameMs, kRaScaledFrom, kRaScaledTo)
            : 1.0;
    const double raShare = std::min(1.0, settings_.raAggressiveness * std::sqrt(raFrames));
    c.ra =
        axis(ra_, offsets.dX, raShare, 0.0, 0, settings_.raDriftLearning * raFrames,
             c.resolution / speeds.ra * kMaxMagnitude, usable(speeds.ra), invertRa, maximumPulse);
    // Declination's share grows while its gears may be turning in their play.
    const double length = decPlay();
    const bool mayBeInPlay =
        length > 0.0 ? !decPlayPosition().has_value()
                     : std::fabs(decOneWay_) < settings_.decGrowthPlayMs * kMaxMagnitude / 1000.0;
    const double growth =
        mayBeInPlay ? std::max(settings_.decShareGrowth, 0.0) * frameSeconds() : 0.0;
    const int growAfter =
        static_cast<int>(std::lround(std::max(settings_.decGrowthAfterS, 0.0) / frameSeconds()));
    // The run's first take-up of the play: a little ahead of the share while the share
    // grows, then the star left where the drift brings it back.
    const int sign = offsets.dY >= 0.0 ? 1 : -1;
    const int run = dec_.run * sign > 0 ? dec_.run + sign : sign;
    // And how fast the offset has climbed since its sign's run began.
    if (std::abs(run) == 1) runStart_ = offsets.dY;
    double lead = 0.0;
    if (std::abs(run) > kLeadAfterFrames) {
      const double climb = sign * (offsets.dY - runStart_) / (std::abs(run) - 1);
      if (climb > settings_.decLeadClimbPx) lead = std::max(settings_.decLeadFrames, 0.0) * climb;
    }
    double ahead = 0.0;
    bool leftAlone = false;
    const bool takingUp = settings_.decTakeUpPx > 0.0 && growth > 0.0 && std::abs(run) > growAfter;
    const bool leading = lead > 0.0 && mayBeInPlay;
    if (!calibrated_ && !takenUp_ && (takingUp || leading)) {
      ahead = std::max(takingUp ? settings_.decTakeUpPx : 0.0, lead);
      takeUpSign_ = sign;
      holdLeft_ = std::max(settings_.decTakeUpHoldFrames, 0);
    } else if (holdLeft_ > 0) {
      if (sign != takeUpSign_ && std::fabs(offsets.dY) < settings_.decTakeUpHoldPx) {
        --holdLeft_;
        leftAlone = true;
      } else {
        holdLeft_ = 0;
      }
    }
    c.dec = axis(dec_, offsets.dY, settings_.decAggressiveness, growth, growAfter,
                 settings_.decDriftLearning, c.resolution / speeds.dec * kMaxMagnitude,
                 usable(speeds.dec), invertDec, maximumPulse, ahead);
    if (leftAlone) {
      c.dec.magnitude = 0;
      c.dec.percent = 0;
      c.dec.flagged = false;
      dec_.carry = decCarry;
    }

    // Declination: a pulse against the last one waits for a second frame that agrees.
    if (c.dec.magnitude == 0) {
      decWanted_ = -1;
    } else if (decSent_ >= 0 && c.dec.direction != decSent_ && decWanted_ != c.dec.direction) {
      decWanted_ = c.dec.direction;
      c.dec.magnitude = 0;
      c.dec.percent = 0;
      c.dec.flagged = false;
      dec_.carry = decCarry;  // the drift due stays due
    } else {
      decSent_ = c.dec.direction;
      decWanted_ = -1;
    }
    // The pulse's sign as the offsets': positive lowers a positive offset.
    const double toward = (c.dec.direction == 1) != invertDec ? 1.0 : -1.0;
    if (c.dec.magnitude > 0 && length > 0.0 && playHigh_ >= 0.0) {
      // The play this pulse is sure to take up goes out with it, as much of it as the
      // longest pulse and the frame leave room for; the rest with the next frame's. While
      // the motor's place is known only within bounds, the least play it may have ahead.
      const double ahead = toward > 0.0 ? length - playHigh_ : playLow_;
      int longest = maximumPulse;
      if (framePeriodMs_ > 0.0) {
        longest = std::min(longest,
                           static_cast<int>(std::floor(framePeriodMs_ * kMaxMagnitude / 1000.0)));
      }
      const int room = std::max(longest - c.dec.magnitude, 0);
      const int add = std::clamp(static_cast<int>(std::lround(ahead)), 0, room);
      c.dec.magnitude += add;
      c.dec.percent = static_cast<int>(
          std::round(static_cast<double>(c.dec.magnitude) / kMaxMagnitude * 100.0));
    }
    if (c.dec.magnitude > 0) playSent(toward * c.dec.magnitude);
    if (std::fabs(decOneWay_) >= settings_.decGrowthPlayMs * kMaxMagnitude / 1000.0 ||
        (takeUpSign_ != 0 && sign != takeUpSign_)) {
      takenUp_ = true;
    }
  }

  // Each axis is a pair: the correction, then a command of magnitude 0 on the same axis
  // with the opposite direction bit, as the whole-pixel correction sends it.
  c.bytes[0] = static_cast<std::uint8_t>(kMagnitudeUnit * c.ra.magnitude + c.ra.direction);
  c.bytes[1] = static_cast<std::uint8_t>(1 - c.ra.direction);
  c.bytes[2] =
      static_cast<std::uint8_t>(kMagnitudeUnit * c.dec.magnitude + kDecAxis + c.dec.direction);
  c.bytes[3] = static_cast<std::uint8_t>(kDecAxis + (1 - c.dec.direction));
  return c;
}

}  // namespace astreval
