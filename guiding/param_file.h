// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

#include "guiding/guide_params.h"

namespace astreval {

// campar.dat, opened by its bare name in the working directory.
inline constexpr const char* kParamFileName = "campar.dat";
inline constexpr int kParamFileSize = 38;
inline constexpr std::uint16_t kGuideParamsTypeId = 635;

// The lock that keeps a second Astreval away from this campar.dat: a file beside it, in
// the same folder, so that a program given another folder takes another lock.
inline constexpr const char* kInstanceLockName = "astreval.lock";
std::string instanceLockPath(const std::string& paramFile = kParamFileName);

enum class ParamSource { File, Defaults };

// Fills params (and the two flag bytes) from the file; a missing or unreadable file, or one
// that is not one whole record, gives the defaults.
ParamSource loadParams(GuideParams& params, std::uint8_t& invertDec, std::uint8_t& invertRa,
                       const std::string& fileName = kParamFileName);

// Replaces the file with the record followed by whatever the old file held beyond its
// first 38 bytes. The new file is written beside the old one and renamed over it, so a
// reader sees the old record or the new one, and a link of that name is replaced, never
// written through. False when it could not be saved, with the reason (file and system
// error) in *reason when given.
bool saveParams(const GuideParams& params, std::uint8_t invertDec, std::uint8_t invertRa,
                const std::string& fileName = kParamFileName, std::string* reason = nullptr);

}  // namespace astreval
