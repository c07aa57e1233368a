// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/exposure.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace astreval {

namespace {
// Turns exposure codes into register values, then those values into milliseconds on an exponential
// scale, once for the timer and once for the panel's text.
constexpr double kBase = 1.044274;
constexpr double kDivisor = 23.4375;
constexpr double kTimingOffsetMs = 0.34;
constexpr double kShownOffsetMs = 0.35;
constexpr std::array<std::uint16_t, 16> kLowCodeValues = {1,  48, 64,  72,  80,  84,  88,  92,
                                                          96, 98, 100, 102, 104, 106, 108, 110};
constexpr std::uint16_t kFirstIdentityCode = 112;
}  // namespace

double power(double base, double exponent) {
  return std::exp(std::log(base) * exponent);
}

std::uint16_t exposureValueOf(std::uint16_t code) {
  if (code >= kFirstIdentityCode) return code;
  if (code < kMinExposureCode) return kLowCodeValues.front();
  // The returns above keep the index within 0..15: code 97 reads entry 1, which is 48.
  return kLowCodeValues[code - kMinExposureCode];
}

double exposureTimeOf(std::uint16_t exposureValue) {
  return power(kBase, exposureValue) / kDivisor + kTimingOffsetMs;
}

int longExposurePeriod(double exposureTimeMs) {
  const long rounded = std::lround(exposureTimeMs);  // halves away from zero
  // A time of 10 ms or less would leave no positive period, hence the floor of 1; 381.5 ms gives
  // 382 - 10 = 372.
  return static_cast<int>(std::clamp<long>(rounded - kLongExposureLeadMs, 1, 0xFFFF));
}

QString exposureText(std::uint16_t exposureValue) {
  const double x = exposureValue == 0 ? 1.0 : static_cast<double>(exposureValue);
  const double t = power(kBase, x) / kDivisor + kShownOffsetMs;  // milliseconds
  // Below 200 ms a fraction, from there on seconds: 67.6 ms reads 1/14.8s, 210 ms reads 0.21s.
  if (t < 200.0) return QStringLiteral("1/") + QString::number(1000.0 / t, 'f', 1) + 's';
  return QString::number(t / 1000.0, 'f', 2) + 's';
}

std::uint16_t clampExposureCode(std::uint16_t code) {
  // Code 0 comes back as 96, 400 as 328.
  return std::clamp(code, kMinExposureCode, kMaxExposureCode);
}

}  // namespace astreval
