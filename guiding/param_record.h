// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "guiding/guide_params.h"
#include "guiding/param_file.h"
#include "state/camera_settings.h"

namespace astreval {

// campar.dat's values while the program runs: the guiding parameters and the two direction
// reversals stored right behind them, the whole 38-byte record. There is one per run, owned
// by the camera view, loaded once at start and written through save() alone. Everyone else
// borrows it and reads a value when it needs one (the Param dialog edits it; the cycle, the
// guider's corrections, the calibration, the fine control and the INDI mount's drift speeds
// read it), so that no copy of it can go stale.
class ParamRecord {
 public:
  explicit ParamRecord(std::string fileName = kParamFileName) : fileName_(std::move(fileName)) {}

  GuideParams params;
  // Kept as the file's bytes: 0 is false, anything else true, written back as read unless
  // the dialog changes them.
  std::uint8_t invertDec = 0;
  std::uint8_t invertRa = 0;

  bool decReversed() const { return invertDec != 0; }
  bool raReversed() const { return invertRa != 0; }

  // From the file; a missing or unreadable one, or one that is not one whole record, gives
  // the defaults (the protocol and the flags keep their values).
  ParamSource load();
  // The three camera settings of this run go into the record, which then replaces the
  // file's first 38 bytes. False, with the reason in *reason when given, when it could not
  // be saved; the record in memory keeps the values either way.
  bool save(const CameraSettings& camera, std::string* reason = nullptr);

  const std::string& fileName() const { return fileName_; }

 private:
  std::string fileName_;
};

}  // namespace astreval
