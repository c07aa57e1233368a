// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>

#include "guiding/calibration.h"
#include "platform/error_report.h"

namespace astreval {

// The calibration kept across runs, in its own file beside campar.dat (which stays as it
// is), opened by its bare name in the working directory as campar.dat is. A text file of
// one "key value" line each, so that a person can read what was measured:
//   astreval-calibration 1
//   made 1798250000            seconds since 1970, UTC
//   west 16.4 0.2              pixels per second of West pulse, columns and rows
//   north -0.1 16.5            pixels per second of North pulse
//   backlash 310 1             milliseconds of declination play, North pulses to clear it
//   declination 12.5           degrees, when the mount said (else absent)
//   pier-side west             east or west, when the mount said (else absent)
inline constexpr const char* kCalibrationFileName = "calibration.txt";

std::string calibrationText(const Calibration& calibration);
// Nothing, with the reason in why, when the text is not a whole calibration of this
// format: a line missing, twice, unknown or unreadable, a number not finite, or axes that
// could not guide (no speed, or parallel).
std::optional<Calibration> parseCalibration(const std::string& text, std::string* why);

// The calibration in the file; nothing when it is missing or damaged, said in one line
// ("not calibrated") through report.
std::optional<Calibration> readCalibrationFile(const std::string& path, const ErrorReport& report);
// Writes the whole file anew (a temporary beside it, then renamed over it, so that a
// failed write never leaves half a calibration); false, said in one line, when it could not.
bool writeCalibrationFile(const std::string& path, const Calibration& calibration,
                          const ErrorReport& report);
// The calibration cleared: the file goes. A file that was not there is no failure.
bool removeCalibrationFile(const std::string& path, const ErrorReport& report);

}  // namespace astreval
