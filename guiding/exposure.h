// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <cstdint>

namespace astreval {

// exposureValue above this is a long exposure, timed by the program; at or below it the
// camera's own register carries the exposure.
inline constexpr std::uint16_t kShortExposureLimit = 210;
inline constexpr std::uint16_t kMinExposureCode = 96;
// The largest code whose long-exposure timer period (rounded T - 10 ms) still fits the
// 16-bit timer count; "+" stops here and codes read from campar.dat are brought into
// kMinExposureCode..kMaxExposureCode.
inline constexpr std::uint16_t kMaxExposureCode = 328;
inline constexpr int kShortExposurePeriodMs = 50;
inline constexpr int kLongExposureLeadMs = 10;  // the timer fires this long before T ends

// exp(ln(base) * exponent); base > 0.
double power(double base, double exponent);

// The camera register value of an exposure code: a table for 96..111, the code itself
// from 112 on. Codes below 96 never occur; they read as the table's first entry.
std::uint16_t exposureValueOf(std::uint16_t code);

// T(v), the length of a long exposure in milliseconds.
double exposureTimeOf(std::uint16_t exposureValue);

// The timer period of a long exposure: T rounded half away from zero, less the lead,
// kept within the 16-bit millisecond count.
int longExposurePeriod(double exposureTimeMs);

// The exposure as the panel shows it ("1/14.8s", "0.21s"); its offset is 0.35 ms, not the
// 0.34 of the timing, and a value of 0 counts as 1.
QString exposureText(std::uint16_t exposureValue);

// A code from campar.dat, brought into the range the panel keeps.
std::uint16_t clampExposureCode(std::uint16_t code);

}  // namespace astreval
