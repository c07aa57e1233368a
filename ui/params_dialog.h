// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <array>
#include <memory>

class QKeyEvent;

namespace Ui {
class ParamsDialog;
}

namespace astreval {

struct GuideParams;
class ParamRecord;
class SerialLink;

// "Paramètres": focal length, pixel size, drift speeds, serial port, mount protocol and the
// two direction reversals, with the resolution shown while typing. OK (or Enter) stores
// everything and reopens the serial port; Cancel, Escape or closing the window stores and
// closes nothing.
//
// Run it with exec(): it is modal to the user, and the nested event loop of exec() keeps
// dispatching the camera view's timer, so frames are still taken and guiding goes on with
// the parameters in force until OK. The record (campar.dat's values) and the link are
// borrowed and must outlive the dialog.
class ParamsDialog : public QDialog {
  Q_OBJECT

 public:
  ParamsDialog(QWidget* parent, ParamRecord& record, SerialLink& link);
  ~ParamsDialog() override;

  // Recomputes label 150 from the focal length (edit 181) and pixel size (edit 182).
  virtual void updateResolution();
  // Copies the first 5 characters of the edits 181 to 184 into their buffers.
  virtual void readFields();
  // Closes the old port, stores the controls' values, reopens the port.
  virtual void applyParams();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // A field's text as it is kept: 6 characters and a terminator; readFields puts at most
  // 5 characters in it.
  using FieldBuffer = std::array<char, 7>;
  static constexpr std::size_t kCharsRead = 5;

  void fillControls();
  void applyAndAccept();

  std::unique_ptr<Ui::ParamsDialog> ui_;
  ParamRecord& record_;
  GuideParams& params_;  // record_'s
  SerialLink& link_;
  FieldBuffer focalText_{};       // edit 181
  FieldBuffer pixelText_{};       // edit 182
  FieldBuffer raSpeedText_{};     // edit 183
  FieldBuffer decSpeedText_{};    // edit 184
  FieldBuffer resolutionText_{};  // label 150
};

}  // namespace astreval
