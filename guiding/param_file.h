#pragma once

#include <cstdint>
#include <string>

#include "guiding/guide_params.h"

namespace astreval {

// campar.dat, opened by its bare name in the working directory.
inline constexpr const char* kParamFileName = "campar.dat";
inline constexpr int kParamFileSize = 38;
inline constexpr std::uint16_t kGuideParamsTypeId = 635;

enum class ParamSource { File, Defaults };

// Fills params (and the two flag bytes) from the file; a missing or unreadable file, or one
// that is not one whole record, gives the defaults.
ParamSource loadParams(GuideParams& params, std::uint8_t& invertDec, std::uint8_t& invertRa,
                       const std::string& fileName = kParamFileName);

// Rewrites the first 38 bytes of the file (creating it if missing), keeping any tail.
// False when the file could not be written.
bool saveParams(const GuideParams& params, std::uint8_t invertDec, std::uint8_t invertRa,
                const std::string& fileName = kParamFileName);

}  // namespace astreval
