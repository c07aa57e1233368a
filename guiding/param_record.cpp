// SPDX-License-Identifier: GPL-3.0-or-later
#include "guiding/param_record.h"

namespace astreval {

// Carries the record between memory and its file, passing the reversal bytes along with the
// parameters.
ParamSource ParamRecord::load() {
  return loadParams(params, invertDec, invertRa, fileName_);
}

bool ParamRecord::save(const CameraSettings& camera, std::string* reason) {
  // Camera settings flow one way: load() hands none back to a CameraSettings.
  params.exposureCode = camera.exposureCode;
  params.contrast = camera.contrast;
  params.whiteBalance = camera.whiteBalance;
  return saveParams(params, invertDec, invertRa, fileName_, reason);
}

}  // namespace astreval
