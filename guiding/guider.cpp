// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/guider.h"

#include <cmath>

namespace astreval {

GuideOffsets guideOffsets(std::int16_t referenceX, std::int16_t referenceY, std::int16_t starX,
                          std::int16_t starY, std::int16_t windowLeft, std::int16_t windowTop) {
  return GuideOffsets{static_cast<std::int16_t>(referenceX - starX - windowLeft),
                      static_cast<std::int16_t>(referenceY - starY - windowTop)};
}

std::chrono::milliseconds Guider::send(const GuideCorrection& correction) {
  return sending_ ? output_.send(correction) : std::chrono::milliseconds(0);
}

GuideCorrection Guider::guide(const GuideOffsets& offsets, const GuideParams& params, bool invertRa,
                              bool invertDec) {
  const GuideCorrection correction =
      calibration_ ? calibratedCorrection(offsets.dX, offsets.dY, *calibration_, params)
                   : computeCorrection(offsets.dX, offsets.dY, params, invertRa, invertDec);
  lastMotion_ = send(correction);
  lastCorrection_ = correction;
  return correction;
}

std::vector<GuideCorrection> Guider::pulse(const CalibrationPulse& pulse, TickClock& clock) {
  const std::vector<GuideCorrection> groups = pulseGroups(pulse);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) {
      // The group before runs for its magnitude in 63rds of a second.
      const int magnitude = groups[i - 1].ra.magnitude + groups[i - 1].dec.magnitude;
      const auto ms = static_cast<std::int32_t>(std::lround(magnitude * 1000.0 / 63.0));
      const std::uint32_t t0 = clock.GetTickCount();
      while (elapsedTicks(clock.GetTickCount(), t0) <= ms) clock.idle();
    }
    lastMotion_ = send(groups[i]);
  }
  return groups;
}

GuideCorrection Guider::guideFine(const FineOffsets& offsets, const GuideParams& params,
                                  bool invertRa, bool invertDec) {
  if (calibration_) {
    // The offset written in the measured axes: pixels along West and North (positive: that
    // pulse is wanted), at the speeds the calibration measured, so that the fine control's
    // pulse lengths come out of the calibration; the reversal switches play no part.
    const double resolution = resolutionOf(params.pixelSize, params.focalLength);
    const auto seconds = calibration_->secondsFor(offsets.dX, offsets.dY);
    const double raRate = calibration_->raRate(), decRate = calibration_->decRate();
    fine_.setCalibratedSpeeds(DriftSpeeds{raRate * resolution, decRate * resolution});
    fine_.setCalibratedPlayMs(calibration_->backlashMs);
    FineOffsets axes =
        seconds ? FineOffsets{seconds->ra * raRate, seconds->dec * decRate} : FineOffsets{};
    axes.held = offsets.held;
    GuideCorrection correction = fine_.correct(axes, params, false, false);
    lastMotion_ = send(correction);
    lastCorrection_ = correction;
    return correction;
  }
  fine_.setCalibratedSpeeds(std::nullopt);
  fine_.setCalibratedPlayMs(0.0);
  const GuideCorrection correction = fine_.correct(offsets, params, invertRa, invertDec);
  lastMotion_ = send(correction);
  lastCorrection_ = correction;
  return correction;
}

}  // namespace astreval
