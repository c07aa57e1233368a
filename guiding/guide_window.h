// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QString>
#include <cstdint>
#include <optional>

#include "guiding/guide_corrections.h"
#include "guiding/mount_output.h"
#include "guiding/serial_mount_output.h"
#include "platform/surface_widget.h"

namespace astreval {

struct ProgramState;
class SerialLink;

// The small black window over the lower-left corner of the camera view: the star's offsets
// from the reference in pixels, and each correction as a share of the largest one. While
// tracking, every update also hands the correction to the mount output: the four bytes on
// the serial link unless another output was set.
class GuideWindow : public SurfaceWidget {
  Q_OBJECT

 public:
  static constexpr int kLeft = 2;  // in the parent's client area
  static constexpr int kTop = 382;
  static constexpr int kWidth = 105;  // outer size, the thin border included
  static constexpr int kHeight = 80;
  static constexpr int kBorder = 1;

  // state and link are borrowed and outlive the window.
  GuideWindow(QWidget* parent, ProgramState& state, SerialLink& link);

  // Where the corrections go from now on; nullptr puts back the serial bytes. The output is
  // borrowed and outlives the window (or is replaced first).
  void setMountOutput(MountOutput* output) { output_ = output ? output : &serialOutput_; }
  MountOutput& mountOutput() const { return *output_; }

  // Clears the window; while tracking, shows the offsets and percentages and sends the
  // correction.
  virtual void updateGuide(bool tracking);

  double resolution() const { return resolution_; }  // arcseconds per pixel, last update
  // The correction of the last update made while tracking; nothing before the first.
  const std::optional<GuideCorrection>& lastCorrection() const { return lastCorrection_; }
  const std::optional<QFont>& font() const { return font_; }

  // A number right-aligned in `width` characters, cut to its first `maxLength`.
  static QString fieldText(int value, int width, int maxLength);

 protected:
  void Paint(DeviceContext& dc) override;

 private:
  ProgramState& state_;
  SerialMountOutput serialOutput_;
  MountOutput* output_;
  std::optional<QFont> font_;  // "MS Sans Serif"; the default font when missing
  double resolution_ = 0.0;
  std::optional<GuideCorrection> lastCorrection_;
};

}  // namespace astreval
